#pragma once

#include <Vornex_DistributedExchange.hpp>
#include <Vornex_Distributor.hpp>
#include <Vornex_FailTogether.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Vornex::Details
{

static_assert(sizeof(unsigned long) == sizeof(std::uint64_t),
              "rank counts travel as MPI_UINT64_T");

// Gathers one count per rank: counts[k] is rank k's count and offsets its
// exclusive prefix sums followed by the total (size + 1 entries). Every rank
// ends with the same vectors. Collective: one in-place all-gather.
inline void computeCountsAndOffsets(MPI_Comm comm, unsigned long count,
                                    std::vector<unsigned long> &counts,
                                    std::vector<unsigned long> &offsets)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedDBSCAN::computeRankOffset");

  int comm_size = 0;
  int comm_rank = 0;
  MPI_Comm_size(comm, &comm_size);
  MPI_Comm_rank(comm, &comm_rank);

  counts.resize(comm_size);
  counts[comm_rank] = count;
  MPI_Allgather(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, counts.data(), 1,
                MPI_UINT64_T, comm);

  offsets.resize(comm_size + 1);
  offsets[0] = 0;
  for (int k = 0; k < comm_size; ++k)
    offsets[k + 1] = offsets[k] + counts[k];
}

// Label i over the unified index space (the local points below _num_local,
// then the ghosts) as a global point index.
template <class Labels, class LocalLabels, class RankOffsets, class GhostIds,
          class GhostRanks>
struct ConvertLocalToGlobal
{
  Labels _labels;
  LocalLabels _local_labels;
  RankOffsets _rank_offsets;
  GhostIds _ghost_ids;
  GhostRanks _ghost_ranks;
  long long _num_local;
  int _comm_rank;

  KOKKOS_FUNCTION void operator()(int i) const
  {
    long long const l = _local_labels(i);
    if (l == -1)
      _labels(i) = -1;
    else if (l < _num_local)
      _labels(i) = static_cast<long long>(_rank_offsets(_comm_rank)) + l;
    else
    {
      auto const k = l - _num_local;
      _labels(i) = static_cast<long long>(_rank_offsets(_ghost_ranks(k))) +
                   _ghost_ids(k);
    }
  }
};

// Turns labels over this rank's unified index space (n local points, then
// the ghosts) into global point indices: the owner's rank offset plus the
// point's index on its owner; -1 stays -1. labels is resized to the number
// of local labels. Collective: one all-gather of the local point counts; what
// follows it fails on every rank if it fails on any.
template <class ExecutionSpace, class GhostIds, class GhostRanks,
          class LocalLabels, class Labels>
void convertLocalToGlobal(MPI_Comm comm, ExecutionSpace const &space,
                          unsigned long n, GhostIds const &ghost_ids,
                          GhostRanks const &ghost_ranks,
                          LocalLabels const &local_labels, Labels &labels)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedDBSCAN::convertLocalToGlobal");

  using MemorySpace = typename Labels::memory_space;
  static_assert(
      std::is_same_v<typename Labels::non_const_value_type, long long>,
      "global labels are long long");

  int comm_rank = 0;
  MPI_Comm_rank(comm, &comm_rank);
  std::vector<unsigned long> counts;
  std::vector<unsigned long> offsets;
  computeCountsAndOffsets(comm, n, counts, offsets);

  runFailingTogether(comm, [&] {
    Kokkos::View<std::size_t *, MemorySpace> rank_offsets(
        Kokkos::view_alloc(
            space, Kokkos::WithoutInitializing,
            "Vornex::DistributedDBSCAN::convertLocalToGlobal::rank_offsets"),
        offsets.size());
    Kokkos::deep_copy(
        space, rank_offsets,
        Kokkos::View<std::size_t const *, Kokkos::HostSpace,
                     Kokkos::MemoryTraits<Kokkos::Unmanaged>>(offsets.data(),
                                                              offsets.size()));
    space.fence("Vornex::DistributedDBSCAN::convertLocalToGlobal:: (host "
                "offsets must outlive the asynchronous copy)");

    auto const num_labels = local_labels.extent(0);
    if (labels.extent(0) != num_labels)
      Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                     labels, num_labels);

    long long const num_local = n;
    Kokkos::parallel_for(
        "Vornex::DistributedDBSCAN::convertLocalToGlobal::convert_labels",
        Kokkos::RangePolicy<ExecutionSpace>(space, 0, num_labels),
        ConvertLocalToGlobal<Labels, LocalLabels, decltype(rank_offsets),
                             GhostIds, GhostRanks>{
            labels, local_labels, rank_offsets, ghost_ids, ghost_ranks,
            num_local, comm_rank});
  });
}

// Copies ghost entry j, unless its label is -1, to the next free position of
// the kept arrays.
template <class GhostLabels, class GhostRanks, class GhostIds>
struct KeepLabelledGhost
{
  GhostLabels _ghost_labels;
  GhostRanks _ghost_ranks;
  GhostIds _ghost_ids;
  GhostLabels _kept_labels;
  GhostRanks _kept_ranks;
  GhostIds _kept_ids;

  KOKKOS_FUNCTION void operator()(std::int64_t j, std::int64_t &update,
                                  bool final_pass) const
  {
    if (_ghost_labels(j) == -1)
      return;
    if (final_pass)
    {
      _kept_labels(update) = _ghost_labels(j);
      _kept_ranks(update) = _ghost_ranks(j);
      _kept_ids(update) = _ghost_ids(j);
    }
    ++update;
  }
};

// Keeps the ghost entries whose label is not -1, in their order, in all three
// arrays, so that only labels that name a cluster travel back to the owners.
// The survivors are written into fresh arrays (with the old view labels),
// never over entries that other work items may still read; the host waits
// for the scan's total.
template <class ExecutionSpace, class GhostLabels, class GhostRanks,
          class GhostIds>
void keepLabelledGhosts(ExecutionSpace const &space, GhostLabels &ghost_labels,
                        GhostRanks &ghost_ranks, GhostIds &ghost_ids)
{
  auto const num_ghosts = ghost_labels.extent(0);
  auto fresh = [&](auto const &v) {
    return std::remove_cvref_t<decltype(v)>(
        Kokkos::view_alloc(space, Kokkos::WithoutInitializing, v.label()),
        num_ghosts);
  };
  auto kept_labels = fresh(ghost_labels);
  auto kept_ranks = fresh(ghost_ranks);
  auto kept_ids = fresh(ghost_ids);

  std::int64_t num_kept = 0;
  Kokkos::parallel_scan(
      "Vornex::DistributedDBSCAN::compress",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<std::int64_t>>(
          space, 0, num_ghosts),
      KeepLabelledGhost<GhostLabels, GhostRanks, GhostIds>{
          ghost_labels, ghost_ranks, ghost_ids, kept_labels, kept_ranks,
          kept_ids},
      num_kept);

  auto const shrink = [&](auto &v) {
    Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), v,
                   num_kept);
  };
  shrink(kept_labels);
  shrink(kept_ranks);
  shrink(kept_ids);
  ghost_labels = kept_labels;
  ghost_ranks = kept_ranks;
  ghost_ids = kept_ids;
}

// Sends entry j of ids and labels to rank ranks(j) and replaces ids and
// labels with what this rank receives: grouped by sending rank in ascending
// order, each sender's entries in the order it listed them. The new arrays
// keep the old ones' view labels. Collective: one exchange plan, two rounds.
template <class ExecutionSpace, class Ranks, class Ids, class Labels>
void communicateNeighborDataBack(MPI_Comm comm, ExecutionSpace space,
                                 Ranks const &ranks, Ids &ids, Labels &labels)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedDBSCAN::communicateNeighborDataBack");

  using MemorySpace = typename Ids::memory_space;

  Distributor<MemorySpace> distributor(comm);
  distributor.createFromSends(space, ranks);
  exchangeArray(space, distributor, ids, ids);
  exchangeArray(space, distributor, labels, labels);
}

} // namespace Vornex::Details
