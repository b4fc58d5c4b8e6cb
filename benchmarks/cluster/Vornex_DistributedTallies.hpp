#pragma once

#include <Vornex_Callbacks.hpp>
#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_DistributedExchange.hpp>
#include <Vornex_Distributor.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <mpi.h>

#include <string>
#include <utility>

namespace Vornex::Details
{

// Hands every value that a forwarded query meets on the answering rank to
// the answer, together with the query's record and its tally. The traversal
// reports the values of one query one after another, so a tally is only
// ever touched by one thread.
template <class Answer, class Tallies>
struct TallyCallback
{
  Answer answer;
  Tallies tallies;

  template <class Predicate, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Predicate const &predicate,
                                               Value const &value) const
  {
    auto const j = getData(predicate);
    return answer(getData(withoutAttachment(predicate)), value, tallies(j));
  }
};

// Answers spatial queries against a distributed tree without storing what
// they find: every rank whose box a query meets answers it with one tally of
// fixed size, and the tallies travel back to the asking rank. The memory is
// that of the queries and their tallies, however many values they meet.
//
// `queries` is a view of spatial predicates, each carrying a record whose
// `rank` is the asking rank in the tree's communicator. On the answering
// rank `answer.start(record)` gives the empty tally, then
// `answer(record, value, tally)` is called for every value the query meets
// there, in the order of the traversal, and returns a TraversalDecision
// (Stop ends that query on that rank). Returns, on the asking rank, the
// tallies of its queries from every answering rank, in no particular
// order; a tally names its query only through what `start` put into it.
//
// Collective over the tree's communicator: every rank calls it, with or
// without queries of its own.
template <class ExecutionSpace, class Tree, class Queries, class Answer>
auto tallyQueries(ExecutionSpace const &space, Tree const &tree,
                  Queries const &queries, Answer const &answer)
{
  static_assert(Kokkos::is_view_v<Queries> && Queries::rank() == 1);
  using MemorySpace = typename Tree::memory_space;
  using Query = typename Queries::non_const_value_type;
  using Tally =
      decltype(answer.start(getData(std::declval<Query const &>())));
  using Tallies = Kokkos::View<Tally *, MemorySpace>;

  std::string const prefix = "Vornex::DistributedTallies";
  Kokkos::Profiling::ScopedRegion guard(prefix);

  // Every rank takes this branch together: the global size is the same on
  // all of them.
  if (tree.empty())
    return Tallies(prefix + "::tallies", 0);

  MPI_Comm const comm = tree.getComm();

  // The queries are forwarded, one copy per rank whose box they meet.
  Kokkos::View<Query *, MemorySpace> forwarded(prefix + "::forwarded", 0);
  {
    Kokkos::View<int *, MemorySpace> ranks(prefix + "::ranks", 0);
    Kokkos::View<int *, MemorySpace> offsets(prefix + "::offsets", 0);
    tree.getTopTree().queryCrs(space, queries,
                               Experimental::ExtractPairIndexCallback{},
                               ranks, offsets);
    Distributor<MemorySpace> distributor(comm);
    distributor.createFromSends(space, ranks);
    exchangeRowRecords(
        space, distributor,
        RowRecordLabels{prefix + "::exports", prefix + "::copy_queries"},
        offsets, queries, forwarded);
  }

  int const n = forwarded.extent(0);
  Tallies tallies(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                     prefix + "::tallies"),
                  n);
  Kokkos::View<int *, MemorySpace> askers(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         prefix + "::askers"),
      n);
  Kokkos::parallel_for(
      prefix + "::start_tallies",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n), KOKKOS_LAMBDA(int j) {
        auto const &record = getData(forwarded(j));
        tallies(j) = answer.start(record);
        askers(j) = record.rank;
      });
  tree.getBottomTree().query(
      space, Experimental::AttachIndices<decltype(forwarded), int>{forwarded},
      TallyCallback<Answer, Tallies>{answer, tallies});
  forwarded = {};

  Distributor<MemorySpace> distributor(comm);
  distributor.createFromSends(space, askers);
  Tallies returned(prefix + "::tallies", 0);
  exchangeArray(space, distributor, tallies, returned);
  return returned;
}

} // namespace Vornex::Details
