#pragma once

#include <Vornex_BVH.hpp>
#include <Vornex_CartesianGrid.hpp>
#include <Vornex_DBSCAN.hpp>
#include <Vornex_DistributedDBSCANGhosts.hpp>
#include <Vornex_DistributedDBSCANLabels.hpp>
#include <Vornex_DistributedDBSCANMergePairs.hpp>
#include <Vornex_DistributedDBSCANRelabel.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_KokkosExtSort.hpp>
#include <Vornex_UnifiedPoints.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <mpi.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

namespace Vornex::Experimental
{

// Clusters a point cloud spread over the ranks of a communicator with exact
// DBSCAN; collective, every rank passing its own points. eps is the inclusive
// neighbourhood radius, core_min_size the number of points within eps (the
// point included) that make a point core; parameters go to the local
// clustering unchanged. On return labels (resized, view label kept) holds
// one entry per local point: -1 for noise, else the global index (rank offset
// plus local index) of the smallest core point of its cluster, the same on
// every rank; a border point takes one adjacent cluster's label.
//
// The steps run in the regions "Vornex::DistributedDBSCAN::step_1" to
// "step_7". Throws Vornex::SearchException before any message when eps is not
// positive (NaN included) or core_min_size < 2; the local clustering's and
// the exchange plan's exceptions pass through. All device work is enqueued on
// space; the call returns without waiting for the last kernel.
template <class ExecutionSpace, class Points, class Labels>
void dbscan(
    MPI_Comm comm, ExecutionSpace const &space, Points const &points,
    GeometryTraits::coordinate_type_t<typename Points::non_const_value_type>
        eps,
    int core_min_size, Labels &labels, DBSCAN::Parameters const &parameters)
{
  Kokkos::Profiling::ScopedRegion guard("Vornex::DistributedDBSCAN");

  VORNEX_ASSERT(eps > 0);
  VORNEX_ASSERT(core_min_size >= 2);

  using MemorySpace = typename Points::memory_space;
  using Point = typename Points::non_const_value_type;

  static_assert(Kokkos::is_view_v<Points> && Points::rank() == 1,
                "the points are a view of rank 1");
  static_assert(Kokkos::is_view_v<Labels> && Labels::rank() == 1,
                "the labels are a view of rank 1");
  static_assert(
      std::is_same_v<typename Labels::non_const_value_type, long long>,
      "global labels are long long");
  static_assert(
      std::is_same_v<typename Labels::memory_space, MemorySpace>,
      "the labels live in the points' memory space");
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace, MemorySpace>::accessible,
      "the execution space cannot access the points");

  using Details::MergePair;
  std::string const prefix = "Vornex::DistributedDBSCAN::";
  int const n = points.extent(0);

  std::optional<Kokkos::Profiling::ScopedRegion> step;

  // Ghost exchange.
  step.emplace(prefix + "step_1");
  Kokkos::View<int *, MemorySpace> ghost_ids(prefix + "ghost_ids", 0);
  Kokkos::View<Point *, MemorySpace> ghost_points(prefix + "ghost_points", 0);
  Kokkos::View<int *, MemorySpace> ghost_ranks(prefix + "ghost_ranks", 0);
  Details::forwardNeighbors(comm, space, points,
                            Details::ghostRadius(eps, core_min_size),
                            ghost_points, ghost_ids, ghost_ranks);
  int const g = ghost_points.extent(0);

  // Local clustering of the own points followed by the ghosts.
  step.emplace(prefix + "step_2");
  Kokkos::View<int *, MemorySpace> local_labels(prefix + "local_labels", 0);
  Vornex::dbscan(space, Details::UnifiedPoints{points, ghost_points},
                 static_cast<double>(eps), core_min_size, local_labels,
                 parameters);

  // Global labels of local and ghost points.
  step.emplace(prefix + "step_3");
  Details::convertLocalToGlobal(comm, space, n, ghost_ids, ghost_ranks,
                                local_labels, labels);
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                 local_labels, 0);

  // Return of the ghosts' labels to their owners.
  step.emplace(prefix + "step_4");
  Kokkos::View<long long *, MemorySpace> ghost_labels(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         prefix + "ghost_labels"),
      g);
  Kokkos::deep_copy(space, ghost_labels,
                    Kokkos::subview(labels, Kokkos::make_pair(n, n + g)));
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), labels,
                 n);
  Details::keepLabelledGhosts(space, ghost_labels, ghost_ranks, ghost_ids);
  Details::communicateNeighborDataBack(comm, space, ghost_ranks, ghost_ids,
                                       ghost_labels);
  Details::KokkosExt::sortByKey(space, ghost_ids, ghost_labels);
  Kokkos::View<std::size_t *, MemorySpace> ghost_offsets(
      Kokkos::view_alloc(space, prefix + "ghost_offsets"), 0);
  Details::computeOffsetsInOrderedView(space, ghost_ids, ghost_offsets);
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                 ghost_ranks, 0);

  // Merge pairs of the points that received labels.
  step.emplace(prefix + "step_5");
  Kokkos::View<MergePair *, MemorySpace> local_merge_pairs(
      prefix + "local_merge_pairs", 0);
  if (ghost_offsets.extent(0) > 1)
  {
    if (core_min_size == 2)
    {
      Details::computeMergePairs(space, Details::CCSCorePoints{}, labels,
                                 ghost_offsets, ghost_ids, ghost_labels,
                                 local_merge_pairs);
    }
    else
    {
      // Only the points that received labels are recounted, over the same
      // local and ghost points as the local clustering saw.
      Kokkos::View<int *, MemorySpace> num_neighbors(
          Kokkos::view_alloc(space, prefix + "num_neighbors"), n);
      {
        BoundingVolumeHierarchy const tree(
            space, Details::UnifiedPoints{points, ghost_points},
            Experimental::DefaultIndexableGetter{}, Experimental::Morton64{});
        tree.query(space,
                   Details::PointsRequiringResolution{points, ghost_offsets,
                                                      ghost_ids, eps},
                   Details::CountUpToN<MemorySpace>{num_neighbors,
                                                    core_min_size});
      }
      Details::computeMergePairs(
          space,
          Details::DBSCANCorePoints<MemorySpace>{num_neighbors, core_min_size},
          labels, ghost_offsets, ghost_ids, ghost_labels, local_merge_pairs);
    }
    Details::sortAndFilterMergePairs(space, local_merge_pairs);
  }
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                 ghost_points, 0);
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                 ghost_ids, 0);
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                 ghost_labels, 0);

  // All ranks' merge pairs, reduced to one target per label: the smallest
  // label of its cluster.
  step.emplace(prefix + "step_6");
  Kokkos::View<MergePair *, MemorySpace> global_merge_pairs(
      prefix + "global_merge_pairs", 0);
  Details::communicateMergePairs(comm, space, local_merge_pairs,
                                 global_merge_pairs);
  Details::sortAndFilterMergePairs(space, global_merge_pairs);
  Details::resolveMergePairs(space, global_merge_pairs);

  // Relabelling.
  step.emplace(prefix + "step_7");
  Details::relabel(space, global_merge_pairs, labels);
  step.reset();
}

} // namespace Vornex::Experimental
