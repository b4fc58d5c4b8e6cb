#pragma once

#include <Vornex_Algorithms.hpp>
#include <Vornex_BVH.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_DistributedExchange.hpp>
#include <Vornex_Distributor.hpp>
#include <Vornex_FailTogether.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_TreeConstruction.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <mpi.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>

namespace Vornex::Details
{

// The reach within which another rank's points must be present here. With
// core_min_size 2 every point with a neighbour is core, so the neighbours of
// the local points (eps) suffice. Otherwise a ghost within eps of a local
// point must also see all of its own neighbours to know whether it is core,
// hence the smallest value of the coordinate type above 2 eps, computed in
// that type.
template <class Coordinate>
Coordinate ghostRadius(Coordinate eps, int core_min_size)
{
  static_assert(std::is_floating_point_v<Coordinate>);
  if (core_min_size == 2)
    return eps;
  Coordinate const twice = eps + eps;
  Coordinate const ten_times = Coordinate(10) * eps;
  return std::nextafter(twice, ten_times);
}

template <class Points>
using PointsBox =
    Box<GeometryTraits::dimension_v<typename Points::non_const_value_type>,
        GeometryTraits::coordinate_type_t<
            typename Points::non_const_value_type>>;

// Every rank's scene box, entry k from rank k, in device memory. A rank
// without points contributes the empty box. Collective: one in-place
// all-gather of the boxes as raw bytes.
template <class ExecutionSpace, class Points>
auto gatherGlobalBoxes(MPI_Comm comm, ExecutionSpace const &space,
                       Points const &points)
{
  using MemorySpace = typename Points::memory_space;
  using RankBox = PointsBox<Points>;

  int comm_size = 0;
  int comm_rank = 0;
  MPI_Comm_size(comm, &comm_size);
  MPI_Comm_rank(comm, &comm_rank);

  RankBox local_box;
  TreeConstruction::calculateBoundingBoxOfTheScene(space, points, local_box);

  Kokkos::View<RankBox *, MemorySpace> rank_boxes(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::DistributedDBSCAN::rank_boxes"),
      comm_size);
  auto rank_boxes_host = Kokkos::create_mirror_view(
      Kokkos::view_alloc(Kokkos::HostSpace{}, Kokkos::WithoutInitializing),
      rank_boxes);
  rank_boxes_host(comm_rank) = local_box;

  MPI_Allgather(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, rank_boxes_host.data(),
                sizeof(RankBox), MPI_BYTE, comm);

  Kokkos::deep_copy(space, rank_boxes, rank_boxes_host);
  space.fence(
      "Vornex::DistributedDBSCAN (host staging buffer must outlive the copy)");
  return rank_boxes;
}

// Compacts into _near_ranks, in rank order, the box and number of every
// other rank whose box lies within _r of this rank's box. The box distance
// sums its squares by fused multiply-adds. An empty box is infinitely far
// from everything, so a rank without points neither reaches nor is reached.
template <class RankBoxes, class NearRanks>
struct KeepNearRanks
{
  using Coordinate =
      GeometryTraits::coordinate_type_t<typename RankBoxes::value_type>;

  RankBoxes _rank_boxes;
  NearRanks _near_ranks;
  int _comm_rank;
  Coordinate _r;

  KOKKOS_FUNCTION void operator()(int k, int &update, bool final_pass) const
  {
    if (k == _comm_rank)
      return;
    // Written as a rejection so that only a distance known to exceed r
    // drops a rank.
    if (distance(_rank_boxes(k), _rank_boxes(_comm_rank)) > _r)
      return;
    if (final_pass)
      _near_ranks(update) = {_rank_boxes(k), k};
    ++update;
  }
};

// For each local point, the other ranks whose scene box lies within r of it,
// as compressed rows (offsets and ranks_to, both resized here); a row lists
// a rank at most once. Only the ranks whose box lies within r of this
// rank's box are searched. Collective; the search fails on every rank if it
// fails on any.
template <class ExecutionSpace, class Points, class Offsets, class RanksTo>
void computeRanksTo(
    MPI_Comm comm, ExecutionSpace const &space, Points const &points,
    GeometryTraits::coordinate_type_t<typename Points::non_const_value_type> r,
    Offsets &offsets, RanksTo &ranks_to)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedDBSCAN::computeRanksTo");

  using MemorySpace = typename Points::memory_space;
  using RankBox = PointsBox<Points>;
  using TopValue = PairValueIndex<RankBox, int>;

  int comm_size = 0;
  int comm_rank = 0;
  MPI_Comm_size(comm, &comm_size);
  MPI_Comm_rank(comm, &comm_rank);

  auto rank_boxes = gatherGlobalBoxes(comm, space, points);

  runFailingTogether(comm, [&] {
    Kokkos::View<TopValue *, MemorySpace> primitives(
        Kokkos::view_alloc(
            space, Kokkos::WithoutInitializing,
            "Vornex::DistributedDBSCAN::computeRanksTo::primitives"),
        comm_size);
    int num_near_ranks = 0;
    Kokkos::parallel_scan(
        "Vornex::DistributedDBSCAN::computeRanksTo::filter_out_global_boxes",
        Kokkos::RangePolicy<ExecutionSpace>(space, 0, comm_size),
        KeepNearRanks<decltype(rank_boxes), decltype(primitives)>{
            rank_boxes, primitives, comm_rank, r},
        num_near_ranks);
    Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                   primitives, num_near_ranks);
    Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                   rank_boxes, 0);

    BoundingVolumeHierarchy<MemorySpace, TopValue,
                            Experimental::DefaultIndexableGetter, RankBox> const
        top_tree(space, primitives, Experimental::DefaultIndexableGetter{},
                 Experimental::Morton64{});
    top_tree.queryCrs(space, Experimental::PrimitivesWithRadius(points, r),
                      Experimental::ExtractPairIndexCallback{}, ranks_to,
                      offsets);
  });
}

// Sends every local point to each other rank whose box lies within r of it
// and replaces ghost_points, ghost_ids (the point's index on its owner) and
// ghost_ranks (the owner) with what the other ranks send here: grouped by
// owner in ascending rank order, each owner's points in ascending index
// order. Collective: the rank-box all-gather, then one exchange plan
// carrying points, ids and ranks.
template <class ExecutionSpace, class Points, class GhostPoints, class GhostIds,
          class GhostRanks>
void forwardNeighbors(
    MPI_Comm comm, ExecutionSpace space, Points const &points,
    GeometryTraits::coordinate_type_t<typename Points::non_const_value_type> r,
    GhostPoints &ghost_points, GhostIds &ghost_ids, GhostRanks &ghost_ranks)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedDBSCAN::forwardNeighbors");

  using MemorySpace = typename Points::memory_space;
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace, MemorySpace>::accessible,
      "the execution space cannot access the points");

  Kokkos::View<std::size_t *, MemorySpace> offsets(
      "Vornex::DistributedDBSCAN::forwardNeighbors::offsets", 0);
  Kokkos::View<int *, MemorySpace> ranks_to(
      "Vornex::DistributedDBSCAN::forwardNeighbors::ranks_to", 0);
  computeRanksTo(comm, space, points, r, offsets, ranks_to);

  Distributor<MemorySpace> distributor(comm);
  distributor.createFromSends(space, ranks_to);

  std::string const prefix = "Vornex::DistributedDBSCAN::forwardNeighbors::";
  exchangeRowRecords(
      space, distributor,
      {prefix + "::export_points", prefix + "fill_export_points"}, offsets,
      points, ghost_points);
  exchangeRowRecords(space, distributor,
                     {prefix + "export_ids", prefix + "fill_export_ids"},
                     offsets, RowIndex{}, ghost_ids);
  int comm_rank = 0;
  MPI_Comm_rank(comm, &comm_rank);
  exchangeSameRecord(space, distributor, prefix + "export_ranks", comm_rank,
                     ghost_ranks);
}

} // namespace Vornex::Details
