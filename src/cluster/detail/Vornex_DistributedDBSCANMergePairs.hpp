#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_BVH.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_Sphere.hpp>
#include <Vornex_UnifiedPoints.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <cstddef>
#include <limits>

namespace Vornex::Details
{

// Says that two global labels name one cluster: first is to be replaced by
// the smaller second. 16 bytes without padding, exchanged between ranks as
// raw bytes; ordered lexicographically (signed).
struct MergePair
{
  long long first;
  long long second;

  friend KOKKOS_FUNCTION constexpr bool operator<(MergePair const &a,
                                                  MergePair const &b)
  {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  }
  friend KOKKOS_FUNCTION constexpr bool operator==(MergePair const &a,
                                                   MergePair const &b)
  {
    return a.first == b.first && a.second == b.second;
  }
};
static_assert(sizeof(MergePair) == 16, "merge pairs travel as 16 bytes");

// One spatial predicate per group of received labels: the sphere of radius
// eps around the group's local point, carrying that point's index so that a
// counting callback counts into its entry. Groups are the runs of equal ids
// that offsets delimits.
template <class Points, class Offsets, class Ids, class Coordinate>
struct PointsRequiringResolution
{
  Points _points;
  Offsets _offsets;
  Ids _ids;
  Coordinate _eps;
};

template <class Points, class Offsets, class Ids, class Coordinate>
PointsRequiringResolution(Points, Offsets, Ids, Coordinate)
    -> PointsRequiringResolution<Points, Offsets, Ids, Coordinate>;

} // namespace Vornex::Details

namespace Vornex
{

template <class Points, class Offsets, class Ids, class Coordinate>
struct AccessTraits<
    Details::PointsRequiringResolution<Points, Offsets, Ids, Coordinate>>
{
  using Self =
      Details::PointsRequiringResolution<Points, Offsets, Ids, Coordinate>;
  using memory_space = typename Points::memory_space;

  KOKKOS_FUNCTION static std::size_t size(Self const &x)
  {
    auto const num_offsets = x._offsets.extent(0);
    return num_offsets > 0 ? num_offsets - 1 : 0;
  }

  KOKKOS_FUNCTION static auto get(Self const &x, std::size_t g)
  {
    using Point = typename Points::non_const_value_type;
    constexpr int dim = GeometryTraits::dimension_v<Point>;
    int const id = x._ids(x._offsets(g));
    return attach(
        Intersects{Sphere<dim, Coordinate>{x._points(id), x._eps}}, id);
  }
};

} // namespace Vornex

namespace Vornex::Details
{

// The neighbour counts, capped at core_min_size, of the local points that
// received labels (the groups of ids that offsets delimits), counted over the
// local points followed by the ghosts, as the local clustering saw them.
// Returns one count per local point, zero for the points not counted.
template <class ExecutionSpace, class Points, class GhostPoints,
          class Offsets, class Ids, class Coordinate>
Kokkos::View<int *, typename Points::memory_space>
countNeighborsOfLabelledPoints(ExecutionSpace const &space,
                               Points const &points,
                               GhostPoints const &ghost_points,
                               Offsets const &offsets, Ids const &ids,
                               Coordinate eps, int core_min_size)
{
  using MemorySpace = typename Points::memory_space;
  Kokkos::View<int *, MemorySpace> num_neighbors(
      Kokkos::view_alloc(space, "Vornex::DistributedDBSCAN::num_neighbors"),
      points.extent(0));
  BoundingVolumeHierarchy const tree(
      space, UnifiedPoints{points, ghost_points},
      Experimental::DefaultIndexableGetter{}, Experimental::Morton64{});
  tree.query(space, PointsRequiringResolution{points, offsets, ids, eps},
             CountUpToN<MemorySpace>{num_neighbors, core_min_size});
  return num_neighbors;
}

// The work of one group of labels received for one local point, in the
// counting and the final pass of a scan: the number of pairs the group emits,
// and in the final pass the pairs themselves, written from position `start`,
// and the point's corrected label.
template <class CorePoints, class Labels, class Offsets, class Ids,
          class GhostLabels, class MergePairs>
struct ProcessReceivedLabels
{
  CorePoints _is_core;
  Labels _labels;
  Offsets _offsets;
  Ids _ids;
  GhostLabels _ghost_labels;
  MergePairs _merge_pairs;

  KOKKOS_FUNCTION void operator()(int g, int &update, bool final_pass) const
  {
    auto const b = _offsets(g);
    auto const e = _offsets(g + 1);
    int const id = _ids(b);
    long long const own = _labels(id);

    int const num_labels = static_cast<int>(e - b) + (own != -1 ? 1 : 0);
    if (num_labels < 2)
      return;

    // A border point joins no cluster; when it is noise here but several
    // other ranks put it in clusters it takes the first of their labels.
    if (!_is_core(id))
    {
      if (final_pass && own == -1)
        _labels(id) = _ghost_labels(b);
      return;
    }

    long long m = (own != -1) ? own : std::numeric_limits<long long>::max();
    for (auto j = b; j < e; ++j)
      m = Kokkos::min(m, _ghost_labels(j));

    int count = 0;
    auto emit = [&](long long replaced) {
      if (final_pass)
        _merge_pairs(update + count) = MergePair{replaced, m};
      ++count;
    };
    if (own != -1 && own != m)
      emit(own);
    for (auto j = b; j < e; ++j)
      if (_ghost_labels(j) != m)
        emit(_ghost_labels(j));

    if (final_pass && own != -1 && own != m)
      _labels(id) = m;
    update += count;
  }
};

// Reconciles the labels that other ranks gave to this rank's points with the
// points' own labels. For each group (the labels received for one point,
// offsets delimiting the runs of ids) whose point carries at least two
// labels: a core point emits (x, m) for each of its labels x other than the
// smallest, m, and takes m as its own label unless it is noise here; a
// non-core point emits nothing and, when it is noise here, takes the first
// received label. Groups emit in order, each point's own label first, then
// the received labels in stored order (duplicates included). merge_pairs is
// resized to the number of pairs. offsets must have at least one entry; the
// host waits for the scan's total.
template <class ExecutionSpace, class CorePoints, class Labels, class Offsets,
          class Ids, class GhostLabels, class MergePairs>
void computeMergePairs(ExecutionSpace const &space, CorePoints const &is_core,
                       Labels &labels, Offsets const &offsets, Ids const &ids,
                       GhostLabels const &ghost_labels,
                       MergePairs &merge_pairs)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedDBSCAN::computeMergePairs");

  // No group emits more pairs than it received labels.
  KokkosExt::reallocWithoutInitializing(space, merge_pairs,
                                        ghost_labels.extent(0));

  int const num_groups = static_cast<int>(offsets.extent(0)) - 1;
  int num_pairs = 0;
  Kokkos::parallel_scan(
      "Vornex::DistributedDBSCAN::computeMergePairs::process_labels",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, num_groups),
      ProcessReceivedLabels<CorePoints, Labels, Offsets, Ids, GhostLabels,
                            MergePairs>{is_core, labels, offsets, ids,
                                        ghost_labels, merge_pairs},
      num_pairs);

  if (static_cast<std::size_t>(num_pairs) != merge_pairs.extent(0))
    Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                   merge_pairs, num_pairs);
}

// The merge pairs of the local points that received labels, from
// computeMergePairs: with core_min_size 2 every point is core, otherwise the
// points whose neighbours, counted again over the local points and the
// ghosts, reach core_min_size.
template <class ExecutionSpace, class Points, class GhostPoints,
          class Coordinate, class Labels, class Offsets, class Ids,
          class GhostLabels, class MergePairs>
void computeLocalMergePairs(ExecutionSpace const &space, Points const &points,
                            GhostPoints const &ghost_points, Coordinate eps,
                            int core_min_size, Labels &labels,
                            Offsets const &offsets, Ids const &ids,
                            GhostLabels const &ghost_labels,
                            MergePairs &merge_pairs)
{
  using MemorySpace = typename Points::memory_space;
  if (core_min_size == 2)
  {
    computeMergePairs(space, CCSCorePoints{}, labels, offsets, ids,
                      ghost_labels, merge_pairs);
    return;
  }
  DBSCANCorePoints<MemorySpace> const is_core{
      countNeighborsOfLabelledPoints(space, points, ghost_points, offsets, ids,
                                     eps, core_min_size),
      core_min_size};
  computeMergePairs(space, is_core, labels, offsets, ids, ghost_labels,
                    merge_pairs);
}

} // namespace Vornex::Details
