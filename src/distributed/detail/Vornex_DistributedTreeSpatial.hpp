#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_DistributedExchange.hpp>
#include <Vornex_Distributor.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_FailTogether.hpp>
#include <Vornex_KokkosExtSort.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>
#include <Kokkos_StdAlgorithms.hpp>

#include <mpi.h>

#include <cstdint>
#include <limits>
#include <string>

namespace Vornex::Details
{

// The steps of a distributed tree; those that exchange data are collective.
// The nearest steps (Vornex_DistributedTreeNearest.hpp) join this namespace.
namespace DistributedTree
{
// Keeps the box of each rank that holds values, with its rank, in order.
template <class ExecutionSpace, class Records, class TopTreeInput>
void filterOutEmptyRanks(ExecutionSpace const &space, Records const &records,
                         TopTreeInput &output)
{
  int const n = records.extent(0);
  KokkosExt::reallocWithoutInitializing(space, output, n);
  int total = 0;
  Kokkos::parallel_scan(
      "Vornex::DistributedTree::DistributedTree::top_tree_skip_empty_ranks",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      KOKKOS_LAMBDA(int i, int &offset, bool final) {
        bool const non_empty = records(i).second != 0;
        if (final && non_empty)
          output(offset) = {records(i).first, i};
        offset += non_empty ? 1 : 0;
      },
      total);
  Kokkos::resize(space, output, total);
}

// Gathers every rank's value count; the total is summed in 64 bits so that
// a total that does not fit the tree's 32-bit size is caught, identically
// on every rank since every rank holds the same records.
template <class ExecutionSpace, class Records, class RankSizes>
void storeRankSizes(ExecutionSpace const &space, Records const &records,
                    RankSizes &rank_sizes, std::uint32_t &global_size)
{
  int const n = records.extent(0);
  KokkosExt::reallocWithoutInitializing(space, rank_sizes, n);
  std::uint64_t total = 0;
  Kokkos::parallel_reduce(
      "Vornex::DistributedTree::DistributedTree::store_rank_sizes",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      KOKKOS_LAMBDA(int i, std::uint64_t &sum) {
        rank_sizes(i) = records(i).second;
        sum += records(i).second;
      },
      total);
  VORNEX_ASSERT(total <= std::numeric_limits<std::uint32_t>::max());
  global_size = static_cast<std::uint32_t>(total);
}

// Sends predicate q of this rank to every rank of its row of ranks (rows
// delimited by offsets) and replaces fwd_predicates with the predicates
// that arrive here, ids with their index on the sending rank and fwd_ranks
// with that rank.
template <class ExecutionSpace, class Predicates, class Ranks, class Offsets,
          class FwdPredicates, class Ids, class FwdRanks>
void forwardQueries(MPI_Comm comm, ExecutionSpace const &space,
                    Predicates const &predicates, Ranks const &ranks,
                    Offsets const &offsets, FwdPredicates &fwd_predicates,
                    Ids &ids, FwdRanks &fwd_ranks)
{
  std::string const prefix = "Vornex::DistributedTree::query::forwardQueries";
  Kokkos::Profiling::ScopedRegion guard(prefix);

  using MemorySpace = typename Ranks::memory_space;

  int my_rank;
  MPI_Comm_rank(comm, &my_rank);

  Distributor<MemorySpace> distributor(comm);
  distributor.createFromSends(space, ranks);

  exchangeRowRecords(
      space, distributor,
      {prefix + "::export_queries", prefix + "::forward_queries_fill_buffer"},
      offsets, AccessValues<Predicates>{predicates}, fwd_predicates);
  exchangeSameRecord(space, distributor, prefix + "::export_ranks", my_rank,
                     fwd_ranks);
  exchangeRowRecords(
      space, distributor,
      {prefix + "::export_ids", prefix + "::forward_queries_fill_ids"}, offsets,
      RowIndex{}, ids);
}

// Sends the results of the forwarded queries back to where the queries
// came from: row q of values (rows delimited by offsets) to rank ranks(q).
// Replaces values with the results that arrive here, ranks with the
// answering rank of each and ids with the caller's predicate index of each.
template <class ExecutionSpace, class OutputView, class Offsets, class Ranks,
          class Ids>
void communicateResultsBack(MPI_Comm comm, ExecutionSpace const &space,
                            OutputView &values, Offsets const &offsets,
                            Ranks &ranks, Ids &ids)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedTree::communicateResultsBack");

  using MemorySpace = typename Ranks::memory_space;

  int my_rank;
  MPI_Comm_rank(comm, &my_rank);

  Distributor<MemorySpace> distributor(comm);
  distributor.createFromSends(space, ranks, offsets);

  exchangeSameRecord(space, distributor, ranks.label(), my_rank, ranks);
  exchangeRowRecords(
      space, distributor,
      {ids.label(), "Vornex::DistributedTree::query::fill_buffer"}, offsets,
      ids, ids);
  exchangeArray(space, distributor, values, values);
}

// Turns the predicate index of every returned result into the offsets of
// the caller's rows.
template <class ExecutionSpace, class Ids, class Offsets>
void countResults(ExecutionSpace const &space, int n, Ids const &ids,
                  Offsets &offsets)
{
  int const nnz = ids.extent(0);
  Kokkos::realloc(Kokkos::view_alloc(space), offsets, n + 1);
  Kokkos::parallel_for(
      "Vornex::DistributedTree::query::count_results_per_query",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, nnz),
      KOKKOS_LAMBDA(int i) { Kokkos::atomic_inc(&offsets(ids(i))); });
  // Kokkos's scan waits for its result before it returns.
  Kokkos::Experimental::exclusive_scan(space, offsets, offsets, 0);
}

// Orders the returned results into the caller's n rows: offsets become
// the rows' offsets, and ids and values are sorted by predicate index
// (stably, so each row keeps the answering ranks in ascending order).
// Throws Vornex::SearchException when ids and values differ in length;
// the region closes however the step ends.
template <class ExecutionSpace, class Ids, class Offsets, class Values>
void postprocessResults(ExecutionSpace const &space, int n, Ids &ids,
                        Offsets &offsets, Values &values)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedTree::query::forwardQueriesAndCommunicateResults::"
      "postprocess_results");
  countResults(space, n, ids, offsets);
  KokkosExt::sortByKey(space, ids, values);
}

template <class ExecutionSpace, class BottomTree, class Predicates,
          class Callback, class RanksTo, class Offsets, class Values>
void forwardQueriesAndCommunicateResults(
    MPI_Comm comm, ExecutionSpace const &space, BottomTree const &tree,
    Predicates const &predicates, Callback const &callback,
    RanksTo const &ranks, Offsets &offsets, Values &values)
{
  std::string const prefix =
      "Vornex::DistributedTree::query::forwardQueriesAndCommunicateResults";
  Kokkos::Profiling::ScopedRegion guard(prefix);

  using MemorySpace = typename BottomTree::memory_space;
  using Access = AccessValues<Predicates>;
  using Predicate = AccessValueType<Predicates>;

  Kokkos::View<int *, MemorySpace> ids(prefix + "::query_ids", 0);
  Kokkos::View<Predicate *, MemorySpace> fwd_predicates(
      prefix + "::fwd_predicates", 0);
  Kokkos::View<int *, MemorySpace> fwd_ranks(prefix + "::ranks", 0);
  forwardQueries(comm, space, predicates, ranks, offsets, fwd_predicates, ids,
                 fwd_ranks);

  // The forwarded queries can ask more of this rank than its results can
  // hold; the others must not wait for it then.
  runFailingTogether(comm, [&] {
    tree.queryCrs(space, fwd_predicates, callback, values, offsets);
  });

  communicateResultsBack(comm, space, values, offsets, fwd_ranks, ids);

  postprocessResults(space, Access{predicates}.size(), ids, offsets, values);
}

} // namespace DistributedTree

} // namespace Vornex::Details
