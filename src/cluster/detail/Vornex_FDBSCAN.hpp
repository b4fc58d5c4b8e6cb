#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_BVH.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_Callbacks.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_HalfTraversal.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_LeafGroupPairs.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_TraversalPolicy.hpp>
#include <Vornex_UnionFind.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <cstddef>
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

// Adds 1 to counts(i) unless it has reached the threshold already; several
// threads may count into one entry at once, and none takes it beyond.
// Returns whether the entry has reached the threshold.
template <class Counts>
KOKKOS_FORCEINLINE_FUNCTION bool incrementUpTo(Counts const &counts, int i, int threshold)
{
  int count = Kokkos::atomic_load(&counts(i));
  while (count < threshold)
  {
    int const seen = Kokkos::atomic_compare_exchange(&counts(i), count,
                                                     count + 1);
    if (seen == count)
      return count + 1 >= threshold;
    count = seen;
  }
  return true;
}

// The rule of the neighbour count over group walks (LeafGroupPairs) of a
// hierarchy of points and their indices: each pair within the radius counts
// for both points, and each point counts itself (a point with a NaN or
// infinite coordinate is not within any finite radius of itself). Counters
// must be zero before the query; afterwards each holds min(points within the
// radius, itself included, threshold).
template <class MemorySpace, class Coordinate>
struct CountNeighborPairs
{
  Kokkos::View<int *, MemorySpace> _counts;
  int _threshold;
  WithinRadius<Coordinate> _within;

  template <class Value>
  KOKKOS_FUNCTION void pair(Value const &a, Value const &b) const
  {
    if (_within(a.value, b.value))
    {
      incrementUpTo(_counts, static_cast<int>(a.index), _threshold);
      incrementUpTo(_counts, static_cast<int>(b.index), _threshold);
    }
  }

  template <class Value>
  KOKKOS_FUNCTION void self(Value const &a) const
  {
    if (_within(a.value, a.value))
      incrementUpTo(_counts, static_cast<int>(a.index), _threshold);
  }
};

// Every point is core: used when core_min_size is 2, since a point that takes
// part in a pair has itself and its partner within eps.
struct CCSCorePoints
{
  KOKKOS_FUNCTION bool operator()(int) const { return true; }
};

// A point is core when its neighbour count reaches core_min_size. The counts
// are exact below core_min_size, so a count below 2 means no neighbour.
template <class MemorySpace>
struct DBSCANCorePoints
{
  Kokkos::View<int *, MemorySpace> _num_neigh;
  int _core_min_size;

  KOKKOS_FUNCTION bool operator()(int i) const
  {
    return _num_neigh(i) >= _core_min_size;
  }

  KOKKOS_FUNCTION bool hasNeighbors(int i) const { return _num_neigh(i) >= 2; }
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
    joinPoints(static_cast<int>(a.index), static_cast<int>(b.index));
  }

  // The rule for points i and j within eps of each other.
  KOKKOS_FUNCTION void joinPoints(int i, int j) const
  {
    bool const is_core_i = _is_core(i);
    bool const is_core_j = _is_core(j);

    if (is_core_i && is_core_j)
      _union_find.unite(i, j);
    else if constexpr (std::is_same_v<Tag, DBSCANTag>)
    {
      if (is_core_i)
        _union_find.attachToRootOf(j, i);
      else if (is_core_j)
        _union_find.attachToRootOf(i, j);
    }
  }
};

// Whether a geometry lies within the radius of a point: what the sphere of
// that radius around the point meets.
template <class Point, class Coordinate>
struct WithinRadiusOf
{
  Point _centre;
  WithinRadius<Coordinate> _within;

  template <class Geometry>
  KOKKOS_FORCEINLINE_FUNCTION bool operator()(Geometry const &other) const
  {
    return _within(_centre, other);
  }
};

// The predicate of a leaf for the merging half traversal: within eps of its
// point, unless no pair of that point can change the forest (it has no
// neighbour, or it is not core under DBSCAN*). Such a point gets a negative
// radius, which matches nothing, so its walk only climbs out of the
// hierarchy. With every point core (CCSCorePoints) no count tells the
// isolated points, and all walk.
template <class Coordinate, class CorePoints, class Tag>
struct MergingRadiusGetter
{
  WithinRadius<Coordinate> _within;
  CorePoints _is_core;

  template <class Value>
  KOKKOS_FUNCTION auto operator()(Value const &value) const
  {
    auto const point = Experimental::DefaultIndexableGetter{}(value);
    return WithinRadiusOf<std::remove_cvref_t<decltype(point)>, Coordinate>{
        point, mayChangeForest(static_cast<int>(value.index))
                   ? _within
                   : WithinRadius<Coordinate>(Coordinate(-1))};
  }

private:
  KOKKOS_FUNCTION bool mayChangeForest(int i) const
  {
    if constexpr (std::is_same_v<CorePoints, CCSCorePoints>)
      return true;
    else if constexpr (std::is_same_v<Tag, DBSCANStarTag>)
      return _is_core(i);
    else
      return _is_core.hasNeighbors(i);
  }
};

// The queries of FDBSCAN, over a hierarchy of the points (a sequence with
// point_type and memory_space, such as UnifiedPoints). Construction builds
// the hierarchy in the region "Vornex::DBSCAN::tree_construction", then
// fills labels with 0, 1, ..., n - 1: a forest of single points.
// countNeighbors counts the neighbours of every point, up to core_min_size,
// into num_neigh; merge joins the trees of labels by the half traversal, as
// FDBSCANCallback says.
template <class ExecutionSpace, class Points>
class FDBSCANQueries
{
  using MemorySpace = typename Points::memory_space;
  using Point = typename Points::point_type;
  using Coordinate = GeometryTraits::coordinate_type_t<Point>;
  static constexpr int dim = GeometryTraits::dimension_v<Point>;
  using Tree = BoundingVolumeHierarchy<MemorySpace,
                                       PairValueIndex<Point, unsigned int>,
                                       Experimental::DefaultIndexableGetter,
                                       Box<dim, Coordinate>>;
  // One union-find instance whatever properties the caller's view carries.
  using Forest = UnionFind<Kokkos::View<int *, MemorySpace>>;

public:
  template <class Labels>
  FDBSCANQueries(ExecutionSpace const &space, Points const &points,
                 Coordinate eps, Labels &labels)
      : _points(points)
      , _eps(eps)
      , _tree(buildTree(space, points))
      , _forest(singlePoints(space, labels, points.size()))
  {}

  void countNeighbors(ExecutionSpace const &space,
                      Kokkos::View<int *, MemorySpace> &num_neigh,
                      int core_min_size) const
  {
    Kokkos::realloc(Kokkos::view_alloc(space), num_neigh,
                    static_cast<int>(_points.size()));
    _tree.query(space, LeafGroups<Tree, Coordinate>{_tree, _eps},
                LeafGroupPairs<Tree, CountNeighborPairs<MemorySpace, Coordinate>>{
                    _tree,
                    {num_neigh, core_min_size, WithinRadius<Coordinate>(_eps)}},
                Experimental::TraversalPolicy{0, false});
  }

  template <class CorePoints, class Tag>
  void merge(ExecutionSpace const &space, CorePoints const &is_core,
             Tag) const
  {
    HalfTraversal const half_traversal(
        space, _tree, FDBSCANCallback<Forest, CorePoints, Tag>{_forest, is_core},
        MergingRadiusGetter<Coordinate, CorePoints, Tag>{
            WithinRadius<Coordinate>(_eps), is_core});
  }

private:
  static Tree buildTree(ExecutionSpace const &space, Points const &points)
  {
    Kokkos::Profiling::ScopedRegion region("Vornex::DBSCAN::tree_construction");
    return Tree(space,
                Experimental::AttachIndices{AccessValues<Points>{points}},
                Experimental::DefaultIndexableGetter{},
                Experimental::Morton64{});
  }

  template <class Labels>
  static Labels const &singlePoints(ExecutionSpace const &space,
                                    Labels &labels, int n)
  {
    KokkosExt::reallocWithoutInitializing(space, labels, n);
    KokkosExt::iota(space, labels, 0);
    return labels;
  }

  Points _points;
  Coordinate _eps;
  Tree _tree;
  Forest _forest;
};

} // namespace Vornex::Details

