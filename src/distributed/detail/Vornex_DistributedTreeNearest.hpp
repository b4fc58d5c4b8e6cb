#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_CallbackWithDistance.hpp>
#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_DistributedTreeSpatial.hpp>
#include <Vornex_FailTogether.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_NearestBufferProvider.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_Sphere.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>
#include <Kokkos_StdAlgorithms.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// The k-nearest query of a distributed tree, in two rounds. Phase one asks,
// for each query point, the fewest nearest rank boxes whose values number k
// for their k nearest distances, and keeps the k-th smallest of those as an
// upper bound of the query's k-th nearest distance. Phase two asks every rank
// whose box lies within that bound for its k nearest values, and keeps the k
// nearest of all of them. Each asked rank answers at most k per query, so the
// traffic stays bounded by the ranks that can matter.
//
// A k below 1 counts as 0 throughout, as on one rank: no rank is kept in
// phase one, no box lies within the bound in phase two and every row ends
// empty.

namespace Vornex::Details
{

// The spatial predicates of phase two: element i is Intersects of the sphere
// centred at the point of nearest predicate i with radius distances(i). Both
// members are device handles, so copies share them.
template <class Predicates, class Distances>
struct WithinDistanceFromPredicates
{
  Predicates predicates;
  Distances distances;
};

} // namespace Vornex::Details

namespace Vornex
{

template <class Predicates, class Distances>
struct AccessTraits<
    Details::WithinDistanceFromPredicates<Predicates, Distances>>
{
  using Self = Details::WithinDistanceFromPredicates<Predicates, Distances>;
  using memory_space = Details::AccessMemorySpace<Predicates>;

  KOKKOS_FUNCTION static auto size(Self const &x)
  {
    return Details::accessSize(x.predicates);
  }

  KOKKOS_FUNCTION static auto get(Self const &x, std::size_t i)
  {
    // A copy: the predicate that holds the point is a temporary.
    auto const point = getGeometry(Details::accessGet(x.predicates, i));
    using Point = std::remove_cvref_t<decltype(point)>;
    using Coordinate = GeometryTraits::coordinate_type_t<Point>;
    return Intersects{Sphere<GeometryTraits::dimension_v<Point>, Coordinate>{
        point, static_cast<Coordinate>(x.distances(i))}};
  }
};

} // namespace Vornex

namespace Vornex::Details
{

// The k of the nearest predicates, all of which share it, for query i.
template <class Predicates>
KOKKOS_INLINE_FUNCTION int nearestCountOf(Predicates const &predicates, int i)
{
  return nearestCapacity(getK(accessGet(predicates, i)));
}

// Reorders entries [first, last) of v in place so that entry nth holds the
// value a sort would put there, and returns it: a quickselect with Lomuto
// partitioning around the entry at nth. A NaN is less than nothing, so it
// never moves left of a pivot. Needs first <= nth < last.
template <class View>
KOKKOS_INLINE_FUNCTION typename View::non_const_value_type
selectNthSmallest(View const &v, int first, int last, int nth)
{
  while (first != last)
  {
    Kokkos::kokkos_swap(v(nth), v(last - 1));
    auto const pivot = v(last - 1);
    int store = first;
    for (int j = first; j < last - 1; ++j)
      if (v(j) < pivot)
      {
        Kokkos::kokkos_swap(v(store), v(j));
        ++store;
      }
    Kokkos::kokkos_swap(v(store), v(last - 1));
    if (store == nth)
      break;
    if (store > nth)
      last = store;
    else
      first = store + 1;
  }
  return v(nth);
}

// Phase one's choice of ranks: row i of (offsets, ranks) lists the ranks
// nearest to query point i, nearest first. The leading ranks of the row are
// kept up to and including the one with which their value counts reach k
// (all of them when the row holds fewer values). The scan writes the kept
// ranks, in row order, to their positions in kept_ranks and the end of row
// i to kept_offsets(i + 1). The counts are summed in 64 bits: the values of
// a few ranks can exceed the range of int.
template <class Predicates, class Offsets, class Ranks, class RankSizes>
struct KeepRanksCoveringK
{
  Predicates _predicates;
  Offsets _offsets;
  Ranks _ranks;
  RankSizes _rank_sizes;
  Offsets _kept_offsets;
  Ranks _kept_ranks;

  KOKKOS_FUNCTION int numKept(int i) const
  {
    int const k = nearestCountOf(_predicates, i);
    int const first = _offsets(i);
    int const last = _offsets(i + 1);
    if (k < 1 || first == last)
      return 0;
    std::int64_t values = 0;
    int j = first;
    do
      values += _rank_sizes(_ranks(j++));
    while (j < last && values < k);
    return j - first;
  }

  KOKKOS_FUNCTION void operator()(int i, int &update, bool final_pass) const
  {
    int const count = numKept(i);
    if (final_pass)
    {
      int const first = _offsets(i);
      for (int c = 0; c < count; ++c)
        _kept_ranks(update + c) = _ranks(first + c);
      _kept_offsets(i + 1) = update + count;
    }
    update += count;
  }
};

// Phase one's bound of query i: the min(k, row length)-th smallest distance
// of its row, or the lowest finite value when the row is empty, which no
// distance in phase two can reach. The row is left partly reordered.
//
// A search leaves out the values at a NaN or infinite distance, so ranks
// whose sizes reach k can return fewer than k distances, and the largest of
// those is no bound of the k-th nearest distance over all ranks. Such a row
// gets an infinite bound: phase two then asks every rank that can hold a
// neighbour. The kept ranks of query i are row i of (kept_offsets,
// kept_ranks).
template <class Predicates, class Offsets, class Distances, class Farthest,
          class Ranks, class RankSizes>
struct FarthestDistance
{
  Predicates _predicates;
  Offsets _offsets;
  Distances _distances;
  Farthest _farthest;
  Offsets _kept_offsets;
  Ranks _kept_ranks;
  RankSizes _rank_sizes;

  KOKKOS_FUNCTION bool keptRanksReachK(int i, int k) const
  {
    std::int64_t values = 0;
    for (int j = _kept_offsets(i); j < _kept_offsets(i + 1); ++j)
      values += _rank_sizes(_kept_ranks(j));
    return values >= k;
  }

  KOKKOS_FUNCTION void operator()(int i) const
  {
    using Distance = typename Farthest::non_const_value_type;
    int const first = _offsets(i);
    int const last = _offsets(i + 1);
    int const k = nearestCountOf(_predicates, i);
    int const m = Kokkos::min(last - first, k);
    if (m < k && keptRanksReachK(i, k))
      _farthest(i) = Kokkos::Experimental::infinity_v<Distance>;
    else
      _farthest(i) =
          m > 0 ? selectNthSmallest(_distances, first, last, first + m - 1)
                : Kokkos::Experimental::finite_min_v<Distance>;
  }
};

// Splits phase two's (value, distance) pairs into two aligned arrays.
template <class Pairs, class Values, class Distances>
struct SplitValueDistancePairs
{
  Pairs _pairs;
  Values _values;
  Distances _distances;

  KOKKOS_FUNCTION void operator()(int j) const
  {
    _values(j) = _pairs(j).value;
    _distances(j) = _pairs(j).distance;
  }
};

// The length of row q once filtered: min(k, its candidates).
template <class Predicates, class Offsets>
struct CountKeptResults
{
  Predicates _predicates;
  Offsets _offsets;
  Offsets _kept_offsets;

  KOKKOS_FUNCTION void operator()(int q) const
  {
    _kept_offsets(q) = Kokkos::min(nearestCountOf(_predicates, q),
                                   _offsets(q + 1) - _offsets(q));
  }
};

// Keeps the min(k, row length) candidates of smallest distance of row q and
// writes their values, nearest first, to the row's place in kept_values.
// The row's slice of the buffer holds a binary min-heap on the distance
// (entry 0 the root, the children of entry j at 2j + 1 and 2j + 2): every
// candidate is pushed in row order, then the root is popped k times. Each
// comparison is a strict "greater", so a NaN distance never moves an entry,
// and equal distances come out in the order these moves give: c0 to c4 all
// equal come out as c0, c4, c3, c2, c1.
template <class Offsets, class Buffer, class Values, class Distances,
          class Predicates>
struct KeepNearestResults
{
  Offsets _offsets;
  Buffer _buffer;
  Values _values;
  Distances _distances;
  Predicates _predicates;
  Values _kept_values;
  Offsets _kept_offsets;

  using Entry = typename Buffer::non_const_value_type;

  // Entry size of the heap that starts at position base, sifted up from the
  // end. Equal distances do not move it above its parent.
  KOKKOS_FUNCTION void push(int base, int size, Entry const &entry) const
  {
    int position = size;
    while (position > 0)
    {
      int const parent = (position - 1) / 2;
      if (!(_buffer(base + parent).second > entry.second))
        break;
      _buffer(base + position) = _buffer(base + parent);
      position = parent;
    }
    _buffer(base + position) = entry;
  }

  // The child of hole j to compare with, in a heap of size entries whose
  // last entry is being sifted down: the left one, or the right one when it
  // lies before the last entry and the left one is strictly farther.
  KOKKOS_FUNCTION int childToFollow(int base, int size, int j) const
  {
    int const left = 2 * j + 1;
    int const right = left + 1;
    return (right < size - 1 &&
            _buffer(base + left).second > _buffer(base + right).second)
               ? right
               : left;
  }

  // Removes the root of a heap of size > 1 entries: the last entry fills the
  // hole the root leaves, sifted down, and the root takes the last place.
  KOKKOS_FUNCTION void popRoot(int base, int size) const
  {
    Entry const root = _buffer(base);
    Entry const last = _buffer(base + size - 1);
    int hole = 0;
    int child = childToFollow(base, size, hole);
    while (child < size - 1 && last.second > _buffer(base + child).second)
    {
      _buffer(base + hole) = _buffer(base + child);
      hole = child;
      child = childToFollow(base, size, hole);
    }
    _buffer(base + hole) = last;
    _buffer(base + size - 1) = root;
  }

  KOKKOS_FUNCTION void operator()(int q) const
  {
    int const first = _offsets(q);
    int const last = _offsets(q + 1);
    if (first == last)
      return;

    int size = 0;
    for (int i = first; i < last; ++i)
      push(first, size++, Entry{_values(i), _distances(i)});

    int const k = nearestCountOf(_predicates, q);
    int const out = _kept_offsets(q);
    for (int c = 0; size > 0 && c < k; ++c)
    {
      _kept_values(out + c) = _buffer(first).first;
      if (size > 1)
        popRoot(first, size);
      --size;
    }
  }
};

namespace DistributedTree
{

// Keeps, for each query, the k candidates of smallest distance of its row
// (rows delimited by offsets over values, each value's distance aligned in
// distances) and lists them nearest first: values and offsets are replaced
// by new views under their labels, row q holding min(k, row length)
// values. distances is left as it is, so it no longer lines up with the
// rows. Ties are resolved as KeepNearestResults describes.
template <class ExecutionSpace, class Predicates, class Distances, class Values,
          class Offsets>
void filterResults(ExecutionSpace const &space, Predicates const &predicates,
                   Distances const &distances, Values &values, Offsets &offsets)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedTree::filterResults");

  using MemorySpace = typename Values::memory_space;
  using Value = typename Values::non_const_value_type;
  using Distance = typename Distances::non_const_value_type;
  using AccessPredicates = AccessValues<Predicates>;
  AccessPredicates const access{predicates};
  int const n = accessSize(access);

  Offsets kept_offsets(Kokkos::view_alloc(space, offsets.label()), n + 1);
  Kokkos::parallel_for("Vornex::DistributedTree::query::discard_results",
                       Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
                       CountKeptResults<AccessPredicates, Offsets>{
                           access, offsets, kept_offsets});
  Kokkos::Experimental::exclusive_scan(space, kept_offsets, kept_offsets, 0);

  Values kept_values(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing, values.label()),
      KokkosExt::lastElement(space, kept_offsets));

  using Buffer = Kokkos::View<Kokkos::pair<Value, Distance> *, MemorySpace>;
  Buffer buffer(Kokkos::view_alloc(
                    space, Kokkos::WithoutInitializing,
                    "Vornex::DistributedTree::query::filterResults::buffer"),
                KokkosExt::lastElement(space, offsets));
  Kokkos::parallel_for(
      "Vornex::DistributedTree::query::truncate_results",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      KeepNearestResults<Offsets, Buffer, Values, Distances, AccessPredicates>{
          offsets, buffer, values, distances, access, kept_values,
          kept_offsets});

  values = kept_values;
  offsets = kept_offsets;
}

} // namespace DistributedTree

// The two rounds of the k-nearest query of a distributed tree. Both are
// collective over the tree's communicator and read the tree only.
namespace DistributedTreeImpl
{

// Writes into farthest(i) an upper bound of the distance from query point i
// to its k-th nearest value over all ranks: the k-th smallest of the
// distances that the nearest ranks covering k report (infinite when they
// report fewer), or the lowest finite value when no rank was asked (k below
// 1).
template <class ExecutionSpace, class Tree, class Predicates, class Farthest>
void phaseI(ExecutionSpace const &space, Tree const &tree,
            Predicates const &predicates, Farthest const &farthest)
{
  std::string const prefix = "Vornex::DistributedTree::query::nearest::phaseI";
  Kokkos::Profiling::ScopedRegion guard(prefix);

  using MemorySpace = typename Tree::memory_space;
  using Distance = typename Farthest::non_const_value_type;
  using AccessPredicates = AccessValues<Predicates>;
  AccessPredicates const access{predicates};
  int const n = accessSize(access);

  Kokkos::View<int *, MemorySpace> offsets(prefix + "::offset", 0);
  Kokkos::View<int *, MemorySpace> nearest_ranks(prefix + "::nearest_ranks", 0);
  runFailingTogether(tree.getComm(), [&] {
    tree.getTopTree().queryCrs(space, access,
                               Experimental::ExtractPairIndexCallback{},
                               nearest_ranks, offsets);
  });

  Kokkos::View<int *, MemorySpace> kept_offsets(
      Kokkos::view_alloc(space, offsets.label()), n + 1);
  auto kept_ranks =
      KokkosExt::cloneWithoutInitializingNorCopying(space, nearest_ranks);
  using RankSizes = std::remove_cvref_t<decltype(tree.getRankSizes())>;
  int num_kept = 0;
  Kokkos::parallel_scan(
      prefix + "::bottom_trees_with_required_accumulated_leaves_count",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      KeepRanksCoveringK<AccessPredicates, decltype(offsets),
                         decltype(nearest_ranks), RankSizes>{
          access, offsets, nearest_ranks, tree.getRankSizes(), kept_offsets,
          kept_ranks},
      num_kept);
  Kokkos::resize(space, kept_ranks, num_kept);
  // The exchange turns the offsets into those of the returned distances,
  // possibly in the same storage; the bound still reads the kept ranks.
  Kokkos::deep_copy(space, offsets, kept_offsets);

  Kokkos::View<Distance *, MemorySpace> distances(prefix + "::distances", 0);
  {
    using BottomTree = std::remove_cvref_t<decltype(tree.getBottomTree())>;
    CallbackWithDistance<BottomTree, DefaultCallback, Distance, false> const
        callback(tree.getBottomTree());
    DistributedTree::forwardQueriesAndCommunicateResults(
        tree.getComm(), space, tree.getBottomTree(), access, callback,
        kept_ranks, offsets, distances);
  }

  Kokkos::parallel_for(
      prefix + "::compute_farthest_distances",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      FarthestDistance<AccessPredicates, decltype(offsets), decltype(distances),
                       Farthest, decltype(kept_ranks), RankSizes>{
          access, offsets, distances, farthest, kept_offsets, kept_ranks,
          tree.getRankSizes()});
}

// Asks every rank whose box lies within distances(i) of query point i for
// its k nearest values, and keeps the k nearest of all of them in (values,
// offsets), row i nearest first. On return distances holds the distances of
// all candidates, unfiltered.
template <class ExecutionSpace, class Tree, class Predicates, class Callback,
          class Distances, class Offsets, class Values>
void phaseII(ExecutionSpace const &space, Tree const &tree,
             Predicates const &predicates, Callback const &callback,
             Distances &distances, Offsets &offsets, Values &values)
{
  std::string const prefix = "Vornex::DistributedTree::query::nearest::phaseII";
  Kokkos::Profiling::ScopedRegion guard(prefix);

  using MemorySpace = typename Tree::memory_space;
  using BottomTree = std::remove_cvref_t<decltype(tree.getBottomTree())>;
  using Value = typename BottomTree::value_type;
  using Distance = typename Distances::non_const_value_type;
  using AccessPredicates = AccessValues<Predicates>;
  AccessPredicates const access{predicates};

  Kokkos::View<int *, MemorySpace> nearest_ranks(prefix + "::nearest_ranks", 0);
  runFailingTogether(tree.getComm(), [&] {
    tree.getTopTree().queryCrs(
        space,
        WithinDistanceFromPredicates<AccessPredicates, Distances>{access,
                                                                  distances},
        Experimental::ExtractPairIndexCallback{}, nearest_ranks, offsets);
  });

  Kokkos::View<PairValueDistance<Value, Distance> *, MemorySpace> pairs(
      prefix + "::pairs_value_distance", 0);
  {
    CallbackWithDistance<BottomTree, Callback, Value, true> const pair_callback(
        tree.getBottomTree(), callback);
    DistributedTree::forwardQueriesAndCommunicateResults(
        tree.getComm(), space, tree.getBottomTree(), access, pair_callback,
        nearest_ranks, offsets, pairs);
  }

  int const num_pairs = pairs.extent(0);
  KokkosExt::reallocWithoutInitializing(space, values, num_pairs);
  KokkosExt::reallocWithoutInitializing(space, distances, num_pairs);
  Kokkos::parallel_for(
      prefix + "::split_index_distance_pairs",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, num_pairs),
      SplitValueDistancePairs<decltype(pairs), Values, Distances>{pairs, values,
                                                                  distances});

  DistributedTree::filterResults(space, access, distances, values, offsets);
}

} // namespace DistributedTreeImpl

} // namespace Vornex::Details
