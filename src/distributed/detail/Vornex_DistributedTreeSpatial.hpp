#pragma once

#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_Distributor.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtSort.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_StdAlgorithms.hpp>

#include <mpi.h>

#include <cstdint>
#include <limits>

namespace Vornex::Details
{

// The steps of a distributed tree's construction and of its spatial query.
// Each is collective where it exchanges data: every rank calls it in the
// same order, with or without data of its own.
struct DistributedTree
{
  // Keeps the boxes of the ranks that hold values, in ascending rank order,
  // each paired with its rank.
  template <class ExecutionSpace, class Records, class TopTreeInput>
  static void filterOutEmptyRanks(ExecutionSpace const &space,
                                  Records const &records, TopTreeInput &output)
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
  static void storeRankSizes(ExecutionSpace const &space,
                             Records const &records, RankSizes &rank_sizes,
                             std::uint32_t &global_size)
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

  template <class ExecutionSpace, class Predicates, class Ranks, class Offsets,
            class FwdPredicates, class Ids, class FwdRanks>
  static void forwardQueries(MPI_Comm comm, ExecutionSpace const &space,
                             Predicates const &predicates, Ranks const &ranks,
                             Offsets const &offsets,
                             FwdPredicates &fwd_predicates, Ids &ids,
                             FwdRanks &fwd_ranks)
  {
    Kokkos::Profiling::ScopedRegion guard(
        "Vornex::DistributedTree::query::forwardQueries");

    using MemorySpace = typename Ranks::memory_space;
    using Access = AccessValues<Predicates>;
    using Predicate = AccessValueType<Predicates>;

    int my_rank;
    MPI_Comm_rank(comm, &my_rank);

    Distributor<MemorySpace> distributor(comm);

    Access const access{predicates};
    int const n = access.size();
    int const n_exports = KokkosExt::lastElement(space, offsets);
    int const n_imports = distributor.createFromSends(space, ranks);

    {
      Kokkos::View<Predicate *, MemorySpace> export_queries(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                             "Vornex::DistributedTree::query::forwardQueries::"
                             "export_queries"),
          n_exports);
      Kokkos::parallel_for(
          "Vornex::DistributedTree::query::forwardQueries::forward_queries_"
          "fill_buffer",
          Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
          KOKKOS_LAMBDA(int q) {
            for (int j = offsets(q); j < offsets(q + 1); ++j)
              export_queries(j) = access(q);
          });
      KokkosExt::reallocWithoutInitializing(space, fwd_predicates, n_imports);
      distributor.doPostsAndWaits(space, export_queries, fwd_predicates);
    }

    {
      Kokkos::View<int *, MemorySpace> export_ranks(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                             "Vornex::DistributedTree::query::forwardQueries::"
                             "export_ranks"),
          n_exports);
      Kokkos::deep_copy(space, export_ranks, my_rank);
      KokkosExt::reallocWithoutInitializing(space, fwd_ranks, n_imports);
      distributor.doPostsAndWaits(space, export_ranks, fwd_ranks);
    }

    {
      Kokkos::View<int *, MemorySpace> export_ids(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                             "Vornex::DistributedTree::query::forwardQueries::"
                             "export_ids"),
          n_exports);
      Kokkos::parallel_for(
          "Vornex::DistributedTree::query::forwardQueries::forward_queries_"
          "fill_ids",
          Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
          KOKKOS_LAMBDA(int q) {
            for (int j = offsets(q); j < offsets(q + 1); ++j)
              export_ids(j) = q;
          });
      KokkosExt::reallocWithoutInitializing(space, ids, n_imports);
      distributor.doPostsAndWaits(space, export_ids, ids);
    }
  }

  template <class ExecutionSpace, class OutputView, class Offsets, class Ranks,
            class Ids>
  static void communicateResultsBack(MPI_Comm comm,
                                     ExecutionSpace const &space,
                                     OutputView &values, Offsets const &offsets,
                                     Ranks &ranks, Ids &ids)
  {
    Kokkos::Profiling::ScopedRegion guard(
        "Vornex::DistributedTree::communicateResultsBack");

    using MemorySpace = typename Ranks::memory_space;

    int my_rank;
    MPI_Comm_rank(comm, &my_rank);

    int const n_fwd_queries = offsets.extent_int(0) - 1;
    int const n_exports = KokkosExt::lastElement(space, offsets);

    Distributor<MemorySpace> distributor(comm);
    int const n_imports = distributor.createFromSends(space, ranks, offsets);

    {
      Kokkos::View<int *, MemorySpace> export_ranks(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                             ranks.label()),
          n_exports);
      Kokkos::deep_copy(space, export_ranks, my_rank);
      Kokkos::View<int *, MemorySpace> import_ranks(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                             ranks.label()),
          n_imports);
      distributor.doPostsAndWaits(space, export_ranks, import_ranks);
      ranks = import_ranks;
    }

    {
      Kokkos::View<int *, MemorySpace> export_ids(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing, ids.label()),
          n_exports);
      Kokkos::parallel_for(
          "Vornex::DistributedTree::query::fill_buffer",
          Kokkos::RangePolicy<ExecutionSpace>(space, 0, n_fwd_queries),
          KOKKOS_LAMBDA(int q) {
            for (int j = offsets(q); j < offsets(q + 1); ++j)
              export_ids(j) = ids(q);
          });
      Kokkos::View<int *, MemorySpace> import_ids(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing, ids.label()),
          n_imports);
      distributor.doPostsAndWaits(space, export_ids, import_ids);
      ids = import_ids;
    }

    {
      OutputView import_values(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                             values.label()),
          n_imports);
      distributor.doPostsAndWaits(space, values, import_values);
      values = import_values;
    }
  }

  // Turns the predicate index of every returned result into the offsets of
  // the caller's rows.
  template <class ExecutionSpace, class Ids, class Offsets>
  static void countResults(ExecutionSpace const &space, int n, Ids const &ids,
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

  template <class ExecutionSpace, class BottomTree, class Predicates,
            class Callback, class RanksTo, class Offsets, class Values>
  static void forwardQueriesAndCommunicateResults(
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
    forwardQueries(comm, space, predicates, ranks, offsets, fwd_predicates,
                   ids, fwd_ranks);

    tree.queryCrs(space, fwd_predicates, callback, values, offsets);

    communicateResultsBack(comm, space, values, offsets, fwd_ranks, ids);

    Kokkos::Profiling::pushRegion(prefix + "::postprocess_results");
    countResults(space, Access{predicates}.size(), ids, offsets);
    KokkosExt::sortByKey(space, ids, values);
    Kokkos::Profiling::popRegion();
  }
};

} // namespace Vornex::Details
