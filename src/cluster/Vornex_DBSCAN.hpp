#pragma once

#include <Vornex_Core.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_FDBSCANDenseBox.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_UnifiedPoints.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <optional>
#include <type_traits>

namespace Vornex::DBSCAN
{

// FDBSCAN joins a hierarchy over the points with itself; FDBSCAN-DenseBox
// first merges the dense cells of a grid of diagonal eps without distance
// tests, then queries a hierarchy over those cells and the other points.
enum Implementation : int
{
  FDBSCAN = 0,
  FDBSCAN_DenseBox = 1
};

// Options of one clustering; the caller sets every field (no defaults).
struct Parameters
{
  // Print the dense grid's statistics (FDBSCAN-DenseBox only).
  bool verbose;
  // An Implementation value.
  int implementation;
  // Nonzero selects DBSCAN* semantics (border points are noise) when
  // core_min_size > 2; with core_min_size 2 there are no border points.
  int dbscan_star;
};

} // namespace Vornex::DBSCAN

namespace Vornex::Details
{

// Each entry becomes the root reached from it, walking from the entry (a
// border point holds a core neighbour's root, which may since hang under a
// smaller one); concurrent rewrites only point to ancestors. A point marks
// its root if that is another point, and only an unmarked one: no contention.
template <class Labels, class ClusterSizes>
struct FinalizeLabels
{
  Labels _labels;
  ClusterSizes _cluster_sizes;

  KOKKOS_FUNCTION void operator()(int i) const
  {
    int const start = Kokkos::atomic_load(&_labels(i));
    int cur = start;
    while (true)
    {
      int const next = Kokkos::atomic_load(&_labels(cur));
      if (next >= cur)
        break;
      cur = next;
    }
    if (cur != start)
      Kokkos::atomic_store(&_labels(i), cur);
    if (cur != i && Kokkos::atomic_load(&_cluster_sizes(cur)) == 0)
      Kokkos::atomic_store(&_cluster_sizes(cur), 1);
  }
};

// A point alone (its own root, unmarked) is noise, unless it is a core point
// whose neighbours were all claimed by other clusters (or, under DBSCAN*, are
// all non-core): such a point stays a cluster of its own. With core_min_size
// 2 every point that has a neighbour is in a cluster of at least two.
template <class ClusterSizes, class Labels, class NumNeighbors>
struct MarkNoise
{
  ClusterSizes _cluster_sizes;
  Labels _labels;
  bool _is_core_min_size_two;
  NumNeighbors _num_neigh;
  int _core_min_size;

  KOKKOS_FUNCTION void operator()(int i) const
  {
    if (_labels(i) != i || _cluster_sizes(i) != 0)
      return;
    if (_is_core_min_size_two || _num_neigh(i) < _core_min_size)
      _labels(i) = -1;
  }
};

// The closing kernels of both implementations, from the union-find forest
// in labels to the final labels; a cluster's size only tells one point from
// more. num_neigh is read only when core_min_size > 2.
template <class ExecutionSpace, class Labels, class NumNeighbors>
void finalizeClusters(ExecutionSpace const &space, Labels const &labels,
                      NumNeighbors const &num_neigh, int core_min_size)
{
  using MemorySpace = typename Labels::memory_space;
  int const n = labels.extent(0);

  Kokkos::View<int *, MemorySpace> cluster_sizes(
      Kokkos::view_alloc(space, "Vornex::DBSCAN::cluster_sizes"), n);

  Kokkos::parallel_for(
      "Vornex::DBSCAN::finalize_labels",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      FinalizeLabels<Labels, decltype(cluster_sizes)>{labels, cluster_sizes});
  Kokkos::parallel_for(
      "Vornex::DBSCAN::mark_noise",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      MarkNoise<decltype(cluster_sizes), Labels, NumNeighbors>{
          cluster_sizes, labels, core_min_size == 2, num_neigh,
          core_min_size});
}

// The clustering proper, with the queries that one implementation built
// (they leave a union-find forest in labels), in the regions clusterPoints
// lists. With core_min_size 2 every point is core; otherwise a first query
// counts neighbours into num_neigh, up to core_min_size, for the merging
// query to tell the core points, under DBSCAN or (dbscan_star nonzero)
// DBSCAN*. The queries are reset before the closing kernels allocate.
template <class ExecutionSpace, class Queries, class Labels, class MemorySpace>
void findClusters(ExecutionSpace const &space, std::optional<Queries> &queries,
                  Labels const &labels,
                  Kokkos::View<int *, MemorySpace> &num_neigh,
                  int core_min_size, int dbscan_star)
{
  Kokkos::Profiling::ScopedRegion region("Vornex::DBSCAN::clusters");
  if (core_min_size == 2)
  {
    Kokkos::Profiling::ScopedRegion query("Vornex::DBSCAN::clusters::query");
    queries->merge(space, CCSCorePoints{}, DBSCANTag{});
  }
  else
  {
    {
      Kokkos::Profiling::ScopedRegion count(
          "Vornex::DBSCAN::clusters::num_neigh");
      queries->countNeighbors(space, num_neigh, core_min_size);
    }
    Kokkos::Profiling::ScopedRegion query("Vornex::DBSCAN::clusters::query");
    DBSCANCorePoints<MemorySpace> const is_core{num_neigh, core_min_size};
    if (dbscan_star != 0)
      queries->merge(space, is_core, DBSCANStarTag{});
    else
      queries->merge(space, is_core, DBSCANTag{});
  }
  queries.reset();
  finalizeClusters(space, labels, num_neigh, core_min_size);
}

// Clusters n > 0 points with the chosen implementation: builds its queries,
// then finds the clusters. The regions of one clustering nest in this order:
//
//   Vornex::DBSCAN                           (the entry point's own)
//     Vornex::DBSCAN::dense_cells            FDBSCAN-DenseBox only
//     Vornex::DBSCAN::tree_construction
//     Vornex::DBSCAN::clusters
//       Vornex::DBSCAN::clusters::num_neigh  core_min_size > 2 only
//       Vornex::DBSCAN::clusters::query
//       (the closing kernels)
template <class ExecutionSpace, class Points, class Labels>
void clusterPoints(
    ExecutionSpace const &space, Points const &points,
    GeometryTraits::coordinate_type_t<typename Points::point_type> eps,
    int core_min_size, Labels &labels, DBSCAN::Parameters const &parameters)
{
  Kokkos::View<int *, typename Points::memory_space> num_neigh(
      Kokkos::view_alloc(space, "Vornex::DBSCAN::num_neighbors"), 0);

  if (parameters.implementation == DBSCAN::FDBSCAN)
  {
    std::optional<FDBSCANQueries<ExecutionSpace, Points>> queries;
    queries.emplace(space, points, eps, labels);
    findClusters(space, queries, labels, num_neigh, core_min_size,
                 parameters.dbscan_star);
  }
  else
  {
    std::optional<FDBSCANDenseBoxQueries<ExecutionSpace, Points>> queries;
    queries.emplace(space, points, eps, core_min_size, labels,
                    parameters.verbose);
    findClusters(space, queries, labels, num_neigh, core_min_size,
                 parameters.dbscan_star);
  }
}

} // namespace Vornex::Details

namespace Vornex
{

// Clusters the points of one process with exact DBSCAN.
//
// points: the rank's own points followed by its ghost points (either view
// may be empty); the labels index this sequence. user_eps: the neighbourhood
// radius, inclusive: two points at a distance of exactly eps are neighbours.
// Float points narrow it to float (round to nearest) and every distance test
// runs in float. core_min_size: a point is core when at least that many
// points, itself included, lie within eps of it. A point with a NaN
// coordinate is nobody's neighbour and ends as noise.
//
// On return labels has one entry per point (none without points): the
// smallest index of a core point of the point's cluster, or -1 for noise. A
// border point carries the label of a cluster with a core point within eps
// of it (DBSCAN; which one depends on thread timing) or -1 (DBSCAN*).
//
// Throws Vornex::SearchException, before any device work, when user_eps is
// not positive (NaN included), when core_min_size < 2 and when
// parameters.implementation is neither FDBSCAN nor FDBSCAN_DenseBox; the
// DenseBox grid adds its own failures (Details::computeDenseCells). Device
// work is enqueued on space; the call does not wait for the closing kernels.
template <class ExecutionSpace, class FirstPoints, class SecondPoints,
          class... LabelsProperties>
void dbscan(ExecutionSpace const &space,
            Details::UnifiedPoints<FirstPoints, SecondPoints> const &points,
            double user_eps, int core_min_size,
            Kokkos::View<int *, LabelsProperties...> &labels,
            DBSCAN::Parameters const &parameters)
{
  using Points = Details::UnifiedPoints<FirstPoints, SecondPoints>;
  using MemorySpace = typename Points::memory_space;
  using Coordinate =
      GeometryTraits::coordinate_type_t<typename Points::point_type>;
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace, MemorySpace>::accessible,
      "the execution space cannot access the points");
  static_assert(std::is_same_v<MemorySpace, typename std::remove_cvref_t<
                                                decltype(labels)>::memory_space>,
                "the labels live in the points' memory space");

  Kokkos::Profiling::ScopedRegion guard("Vornex::DBSCAN");

  VORNEX_ASSERT(user_eps > 0);
  VORNEX_ASSERT(core_min_size >= 2);
  VORNEX_ASSERT(parameters.implementation == DBSCAN::FDBSCAN ||
                parameters.implementation == DBSCAN::FDBSCAN_DenseBox);

  auto const eps = static_cast<Coordinate>(user_eps);
  Points const unified = points;
  int const n = static_cast<int>(unified.size());

  if (n == 0)
  {
    Details::KokkosExt::reallocWithoutInitializing(space, labels, 0);
    return;
  }

  Details::clusterPoints(space, unified, eps, core_min_size, labels,
                         parameters);
}

} // namespace Vornex
