#pragma once

#include <Vornex_Callbacks.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_UnionFind.hpp>

#include <Kokkos_Core.hpp>

#include <type_traits>

namespace Vornex::Details
{

// Counts the neighbours of the point that a predicate stands for and ends
// that predicate's walk once the count reaches the threshold. The query point
// lies in its own sphere (unless a coordinate is NaN: then nothing matches),
// so after a query with one predicate per index the counter holds
// min(points within eps, itself included, threshold). Counters must be zero
// before the query.
template <class MemorySpace>
struct CountUpToN
{
  Kokkos::View<int *, MemorySpace> _counts;
  int _threshold;

  template <class Predicate, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Predicate const &predicate,
                                               Value const &) const
  {
    int const i = static_cast<int>(Vornex::getData(predicate));
    int const count = Kokkos::atomic_fetch_add(&_counts(i), 1);
    return (count + 1 >= _threshold) ? TraversalDecision::Stop
                                     : TraversalDecision::Proceed;
  }
};

// Every point is core: used when core_min_size is 2, since a point that takes
// part in a pair has itself and its partner within eps.
struct CCSCorePoints
{
  KOKKOS_FUNCTION bool operator()(int) const { return true; }
};

// A point is core when its capped neighbour count reaches core_min_size.
template <class MemorySpace>
struct DBSCANCorePoints
{
  Kokkos::View<int *, MemorySpace> _num_neigh;
  int _core_min_size;

  KOKKOS_FUNCTION bool operator()(int i) const
  {
    return _num_neigh(i) >= _core_min_size;
  }
};

// DBSCAN: border points join the cluster of a core point within eps.
struct DBSCANTag
{};
// DBSCAN*: only core points form clusters; border points end as noise.
struct DBSCANStarTag
{};

// Pair callback of the half traversal: merges two core points within eps of
// each other and, with DBSCAN semantics, points a border point at the root of
// a core neighbour's tree. A border point claimed by core points of several
// clusters keeps the root stored last; no walk passes through a border
// point's entry, so that store never breaks the forest.
template <class UnionFind, class CorePoints, class Tag>
struct FDBSCANCallback
{
  static_assert(std::is_same_v<Tag, DBSCANTag> ||
                    std::is_same_v<Tag, DBSCANStarTag>,
                "the tag selects DBSCAN or DBSCAN* semantics");

  UnionFind _union_find;
  CorePoints _is_core;

  template <class Value>
  KOKKOS_FUNCTION void operator()(Value const &a, Value const &b) const
  {
    int const i = static_cast<int>(a.index);
    int const j = static_cast<int>(b.index);
    bool const is_core_i = _is_core(i);
    bool const is_core_j = _is_core(j);

    if (is_core_i && is_core_j)
      _union_find.unite(i, j);
    else if constexpr (std::is_same_v<Tag, DBSCANTag>)
    {
      if (is_core_i)
        Kokkos::atomic_store(&_union_find._labels(j),
                             _union_find.findRoot(i));
      else if (is_core_j)
        Kokkos::atomic_store(&_union_find._labels(i),
                             _union_find.findRoot(j));
    }
  }
};

} // namespace Vornex::Details
