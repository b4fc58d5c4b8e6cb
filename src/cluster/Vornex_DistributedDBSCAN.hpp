#pragma once

#include <Vornex_CartesianGrid.hpp>
#include <Vornex_DBSCAN.hpp>
#include <Vornex_DistributedDBSCANGhosts.hpp>
#include <Vornex_DistributedDBSCANLabels.hpp>
#include <Vornex_DistributedDBSCANMergePairs.hpp>
#include <Vornex_DistributedDBSCANRelabel.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_FailTogether.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_KokkosExtSort.hpp>
#include <Vornex_UnifiedPoints.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <mpi.h>

#include <cstddef>
#include <string>
#include <type_traits>

namespace Vornex::Experimental
{

// Clusters a point cloud spread over the ranks of a communicator with exact
// DBSCAN; collective, every rank passing its own points. eps is the inclusive
// radius, core_min_size the number of points within eps (the point included)
// that make a point core; parameters go to the local clustering unchanged.
// On return labels (resized, view label kept) holds one entry per local
// point: -1 for noise, else the global index (rank offset plus local index)
// of the smallest core point of its cluster, the same on every rank; a border
// point takes one adjacent cluster's label. The steps run in the regions
// "Vornex::DistributedDBSCAN::step_1" to "step_7", in order, each directly
// inside "Vornex::DistributedDBSCAN". Throws Vornex::SearchException before
// any message when eps is not positive (NaN included) or core_min_size < 2.
// The work between exchanges fails together: what throws on some ranks (the
// local clustering, an allocation) throws on all, the others taking the
// lowest failed rank's text. Returns without waiting for the last kernel.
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
  using Details::runFailingTogether;
  std::string const prefix = "Vornex::DistributedDBSCAN::";
  int const n = points.extent(0);

  // What a step hands on is declared here without storage: each step
  // allocates what it produces inside its own region.
  Kokkos::View<int *, MemorySpace> ghost_ids;
  Kokkos::View<Point *, MemorySpace> ghost_points;
  Kokkos::View<int *, MemorySpace> ghost_ranks;
  Kokkos::View<int *, MemorySpace> local_labels;
  Kokkos::View<long long *, MemorySpace> ghost_labels;
  Kokkos::View<std::size_t *, MemorySpace> ghost_offsets;
  Kokkos::View<MergePair *, MemorySpace> local_merge_pairs;
  Kokkos::View<MergePair *, MemorySpace> global_merge_pairs;
  auto const uninitialized =
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing);

  { // Ghost exchange.
    Kokkos::Profiling::ScopedRegion step(prefix + "step_1");
    ghost_ids = decltype(ghost_ids)(prefix + "ghost_ids", 0);
    ghost_points = decltype(ghost_points)(prefix + "ghost_points", 0);
    ghost_ranks = decltype(ghost_ranks)(prefix + "ghost_ranks", 0);
    Details::forwardNeighbors(comm, space, points,
                              Details::ghostRadius(eps, core_min_size),
                              ghost_points, ghost_ids, ghost_ranks);
  }
  int const g = ghost_points.extent(0);

  { // Local clustering of the own points followed by the ghosts.
    Kokkos::Profiling::ScopedRegion step(prefix + "step_2");
    local_labels = decltype(local_labels)(prefix + "local_labels", 0);
    // Only the ranks whose points trip a check of the local clustering (the
    // dense-cell grid's precision, say) throw here.
    runFailingTogether(comm, [&] {
      Vornex::dbscan(space, Details::UnifiedPoints{points, ghost_points},
                     static_cast<double>(eps), core_min_size, local_labels,
                     parameters);
    });
  }

  { // Global labels of local and ghost points.
    Kokkos::Profiling::ScopedRegion step(prefix + "step_3");
    Details::convertLocalToGlobal(comm, space, n, ghost_ids, ghost_ranks,
                                  local_labels, labels);
    Kokkos::resize(uninitialized, local_labels, 0);
  }

  { // Return of the ghosts' labels to their owners.
    Kokkos::Profiling::ScopedRegion step(prefix + "step_4");
    runFailingTogether(comm, [&] {
      ghost_labels = decltype(ghost_labels)(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                             prefix + "ghost_labels"),
          g);
      Kokkos::deep_copy(space, ghost_labels,
                        Kokkos::subview(labels, Kokkos::make_pair(n, n + g)));
      Kokkos::resize(uninitialized, labels, n);
      Details::keepLabelledGhosts(space, ghost_labels, ghost_ranks, ghost_ids);
    });
    Details::communicateNeighborDataBack(comm, space, ghost_ranks, ghost_ids,
                                         ghost_labels);
    runFailingTogether(comm, [&] {
      Details::KokkosExt::sortByKey(space, ghost_ids, ghost_labels);
      ghost_offsets = decltype(ghost_offsets)(
          Kokkos::view_alloc(space, prefix + "ghost_offsets"), 0);
      Details::computeOffsetsInOrderedView(space, ghost_ids, ghost_offsets);
      Kokkos::resize(uninitialized, ghost_ranks, 0);
    });
  }

  { // Merge pairs of the points that received labels.
    Kokkos::Profiling::ScopedRegion step(prefix + "step_5");
    local_merge_pairs =
        decltype(local_merge_pairs)(prefix + "local_merge_pairs", 0);
    // Ranks differ in whether they run this at all.
    runFailingTogether(comm, [&] {
      if (ghost_offsets.extent(0) > 1)
      {
        Details::computeLocalMergePairs(space, points, ghost_points, eps,
                                        core_min_size, labels, ghost_offsets,
                                        ghost_ids, ghost_labels,
                                        local_merge_pairs);
        Details::sortAndFilterMergePairs(space, local_merge_pairs);
      }
    });
    Kokkos::resize(uninitialized, ghost_points, 0);
    Kokkos::resize(uninitialized, ghost_ids, 0);
    Kokkos::resize(uninitialized, ghost_labels, 0);
  }

  { // All ranks' merge pairs, reduced to one target per label: the smallest
    // label of its cluster.
    Kokkos::Profiling::ScopedRegion step(prefix + "step_6");
    global_merge_pairs =
        decltype(global_merge_pairs)(prefix + "global_merge_pairs", 0);
    Details::communicateMergePairs(comm, space, local_merge_pairs,
                                   global_merge_pairs);
    runFailingTogether(comm, [&] {
      Details::sortAndFilterMergePairs(space, global_merge_pairs);
      Details::resolveMergePairs(space, global_merge_pairs);
    });
  }

  { // Relabelling.
    Kokkos::Profiling::ScopedRegion step(prefix + "step_7");
    // Even the last step: a rank that throws here would leave the others
    // waiting in the caller's next collective call.
    runFailingTogether(comm, [&] {
      Details::relabel(space, global_merge_pairs, labels);
    });
  }
}

} // namespace Vornex::Experimental
