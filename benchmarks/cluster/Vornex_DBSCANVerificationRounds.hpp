#pragma once

#include <Vornex_Callbacks.hpp>
#include <Vornex_DistributedTallies.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_Sphere.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <mpi.h>

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The verification of a clustering rebuilds the eps-neighbourhood of every
// point, which on a dense cloud holds far more pairs than points. It works in
// rounds so that its memory stays bounded whatever the data: a round stores
// the neighbour records of a slice of the points only, and a point with more
// neighbours than a round stores comfortably (a dense point) is not stored at
// all but summed up by the ranks that hold its neighbours.
namespace Vornex::Details::DBSCANVerification
{

// What one round may hold on each rank. Over all ranks together a round
// stores at most 2^20 neighbour records and asks at most 2^18 queries, and
// each rank takes an equal share, so that a rank that answers for all the
// others holds no more than the whole. A record is 24 bytes; the query that
// gathers them exchanges and sorts them, about 100 bytes a record at its
// peak, so a round stays near 100 MB. A row of more than `dense` records
// (1/256 of a rank's share) is tallied instead of stored, so that a round
// always serves many points.
struct Budget
{
  long long records;
  int queries;
  long long dense;

  static Budget forRanks(int comm_size)
  {
    long long const records = std::max((1LL << 20) / comm_size, 1LL << 12);
    int const queries = std::max((1 << 18) / comm_size, 1 << 10);
    return {records, queries, records / 256};
  }
};

// One query of the verification: the sphere of radius eps around a point,
// carrying the point's own record (at least its index and its rank) to the
// ranks that answer it. Built from a value-initialised object, so that the
// padding that travels with it holds zeros.
template <class Point, class Coordinate, class Record>
KOKKOS_FUNCTION auto makeQuery(Point const &point, Coordinate radius,
                               Record const &record)
{
  constexpr int dim = GeometryTraits::dimension_v<Point>;
  using Bare = Intersects<Sphere<dim, Coordinate>>;
  PredicateWithAttachment<Bare, Record> query{};
  static_cast<Bare &>(query) = Bare{Sphere{point, radius}};
  query._data = record;
  return query;
}

// The sphere around a point whose row is stored, and a query as above.
template <class Points>
using Predicate =
    Intersects<Sphere<GeometryTraits::dimension_v<typename Points::value_type>,
                      GeometryTraits::coordinate_type_t<
                          typename Points::value_type>>>;
template <class Points, class Record>
using Query = PredicateWithAttachment<Predicate<Points>, Record>;

// How many values a query meets on one rank, up to a cap.
struct NeighborCount
{
  int index;
  int count;
};

struct CountNeighborsUpTo
{
  int cap;

  template <class Record>
  KOKKOS_FUNCTION NeighborCount start(Record const &query) const
  {
    NeighborCount tally{};
    tally.index = query.index;
    return tally;
  }

  template <class Record, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Record const &, Value const &,
                                               NeighborCount &tally) const
  {
    return ++tally.count < cap ? TraversalDecision::Proceed
                               : TraversalDecision::Stop;
  }
};

// What one rank holds of a query's core neighbours, the query's own point
// left out: the first met that shares the query's label and the first met
// that does not, when there are such.
template <class Record>
struct CoreNeighbors
{
  int index;
  bool found_sharing;
  bool found_other;
  Record sharing;
  Record other;
};

// Fills CoreNeighbors from the records that `describe` (the verification's
// neighbour callback) gives of the values met. The search ends as soon as
// the tally settles the checks: for a core point at its first core
// neighbour with another label, for any other point at its first core
// neighbour with its own label.
template <class Describe>
struct FindCoreNeighbors
{
  Describe describe;

  template <class Record>
  KOKKOS_FUNCTION CoreNeighbors<Record> start(Record const &query) const
  {
    CoreNeighbors<Record> tally{};
    tally.index = query.index;
    return tally;
  }

  template <class Record, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Record const &query,
                                               Value const &value,
                                               CoreNeighbors<Record> &tally) const
  {
    Record neighbor{};
    describe(query, value, [&neighbor](Record const &r) { neighbor = r; });
    bool const itself =
        neighbor.index == query.index && neighbor.rank == query.rank;
    if (itself || !neighbor.is_core)
      return TraversalDecision::Proceed;
    if (neighbor.label == query.label)
    {
      if (!tally.found_sharing)
        tally.sharing = neighbor;
      tally.found_sharing = true;
      return query.is_core ? TraversalDecision::Proceed
                           : TraversalDecision::Stop;
    }
    if (!tally.found_other)
      tally.other = neighbor;
    tally.found_other = true;
    return query.is_core ? TraversalDecision::Stop
                         : TraversalDecision::Proceed;
  }
};

// The number of points within `radius` of each local point, itself
// included, over all ranks. Each rank stops counting a point's neighbours at
// `cap`, so a count of cap or more only says that there are at least cap.
// Queries go out in batches of `batch` points; every rank runs as many
// batches as the rank with the most points.
template <class Record, class ExecutionSpace, class Tree, class Points,
          class Coordinate>
auto countNeighbors(ExecutionSpace const &space, Tree const &tree,
                    Points const &points, Coordinate radius, int rank,
                    int cap, int batch)
{
  using MemorySpace = typename Tree::memory_space;
  std::string const prefix = "Vornex::DBSCAN::verify::count_neighbors";
  Kokkos::Profiling::ScopedRegion guard(prefix);

  int const n = points.extent(0);
  Kokkos::View<long long *, MemorySpace> counts(
      Kokkos::view_alloc(space, "Vornex::DBSCAN::num_neighbors"), n);

  int const local_batches = (n + batch - 1) / batch;
  int num_batches;
  MPI_Allreduce(&local_batches, &num_batches, 1, MPI_INT, MPI_MAX,
                tree.getComm());
  for (int b = 0; b < num_batches; ++b)
  {
    int const first = std::min(b * batch, n);
    int const last = std::min(first + batch, n);
    Kokkos::View<Query<Points, Record> *, MemorySpace> queries(
        Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                           prefix + "::queries"),
        last - first);
    Kokkos::parallel_for(
        prefix + "::make_queries",
        Kokkos::RangePolicy<ExecutionSpace>(space, 0, last - first),
        KOKKOS_LAMBDA(int q) {
          Record record{};
          record.index = first + q;
          record.rank = rank;
          queries(q) = makeQuery(points(first + q), radius, record);
        });
    auto const tallies =
        tallyQueries(space, tree, queries, CountNeighborsUpTo{cap});
    Kokkos::parallel_for(
        prefix + "::add_counts",
        Kokkos::RangePolicy<ExecutionSpace>(space, 0, tallies.extent(0)),
        KOKKOS_LAMBDA(int k) {
          Kokkos::atomic_add(&counts(tallies(k).index),
                             static_cast<long long>(tallies(k).count));
        });
  }
  return counts;
}

// The split of this rank's points into rounds. Round r holds the points
// begin[r] to begin[r + 1] - 1; every rank runs `count` rounds, the most that
// any rank needs, the later ones empty where it has fewer. `dense` tells
// whether any rank has a dense point.
struct Rounds
{
  std::vector<int> begin;
  int count;
  bool dense;

  std::pair<int, int> range(int r) const
  {
    int const local = int(begin.size()) - 1;
    if (r < local)
      return {begin[r], begin[r + 1]};
    return {begin.back(), begin.back()};
  }
};

// Cuts the points, in order, into rounds within the budget: a point costs
// its row when it is stored (`counts` holds its number of neighbours) and,
// stored or not, the share of a round's records that one query may take.
template <class ExecutionSpace, class Counts>
Rounds planRounds(MPI_Comm comm, ExecutionSpace const &space,
                  Counts const &counts, Budget const &budget)
{
  using MemorySpace = typename Counts::memory_space;
  int const n = counts.extent(0);
  long long const per_query = std::max(budget.records / budget.queries, 1LL);

  Kokkos::View<int *, MemorySpace> round_of(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::DBSCAN::round_of"),
      n);
  long long total = 0;
  Kokkos::parallel_scan(
      "Vornex::DBSCAN::plan_rounds",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      KOKKOS_LAMBDA(int i, long long &cost, bool final) {
        if (final)
          round_of(i) = static_cast<int>(cost / budget.records);
        cost += (counts(i) > budget.dense ? 0 : counts(i)) + per_query;
      },
      total);
  int const local_rounds =
      n == 0 ? 0 : KokkosExt::lastElement(space, round_of) + 1;

  Kokkos::View<int *, MemorySpace> begin(
      Kokkos::view_alloc(space, "Vornex::DBSCAN::round_begin"),
      local_rounds + 1);
  int num_dense = 0;
  Kokkos::parallel_reduce(
      "Vornex::DBSCAN::find_rounds",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      KOKKOS_LAMBDA(int i, int &dense) {
        for (int r = (i == 0 ? 0 : round_of(i - 1) + 1); r <= round_of(i); ++r)
          begin(r) = i;
        if (i == n - 1)
          begin(local_rounds) = n;
        if (counts(i) > budget.dense)
          ++dense;
      },
      num_dense);

  Rounds rounds{std::vector<int>(local_rounds + 1), 0, false};
  Kokkos::deep_copy(space,
                    Kokkos::View<int *, Kokkos::HostSpace>(
                        rounds.begin.data(), rounds.begin.size()),
                    begin);
  space.fence("Vornex::DBSCAN::planRounds (copy round starts to host)");

  int const local[2] = {local_rounds, num_dense > 0};
  int global[2];
  MPI_Allreduce(local, global, 2, MPI_INT, MPI_MAX, comm);
  rounds.count = global[0];
  rounds.dense = global[1] != 0;
  return rounds;
}

// The queries of the points first to last - 1: a sphere of `radius` around
// each, as a bare predicate for a point whose row is stored and as a query
// carrying the point's own record for a dense one. The other form gets a NaN
// radius, which meets nothing, so each point is asked exactly one way.
template <class ExecutionSpace, class Points, class Coordinate, class Counts,
          class Describe, class Predicates, class Queries>
void makeRoundQueries(ExecutionSpace const &space, Points const &points,
                      Coordinate radius, Counts const &counts,
                      long long dense, Describe const &describe, int first,
                      int last, Predicates &predicates, Queries &queries)
{
  using Record = typename Queries::value_type::data_type;
  int const n = last - first;
  KokkosExt::reallocWithoutInitializing(space, predicates, n);
  KokkosExt::reallocWithoutInitializing(space, queries, n);
  Coordinate const none = std::numeric_limits<Coordinate>::quiet_NaN();
  Kokkos::parallel_for(
      "Vornex::DBSCAN::make_round_queries",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n), KOKKOS_LAMBDA(int q) {
        int const i = first + q;
        bool const is_dense = counts(i) > dense;
        auto const &point = points(i);
        predicates(q) = typename Predicates::value_type{
            Sphere{point, is_dense ? none : radius}};
        Record self{};
        describe(self, PairValueIndex<std::remove_cvref_t<decltype(point)>,
                                      unsigned int>{point, unsigned(i)},
                 [&self](Record const &r) { self = r; });
        queries(q) = makeQuery(point, is_dense ? radius : none, self);
      });
}

// Rows for the dense points of a round, from what every rank tallies of
// their core neighbours: a dense point that meets its own sphere gets the
// row [itself, a core neighbour sharing its label, a core neighbour with
// another label], where a neighbour that no rank found is replaced by a copy
// of the point itself, which no check counts against it (a copy of a core
// point shares its label; a copy of any other point is not core). The four
// checks read these rows as they read stored ones: the count and the
// neighbours they need are all there. A point that does not meet its own
// sphere (not finite) and a point that is not dense get an empty row.
template <class ExecutionSpace, class Tree, class Queries, class Describe,
          class Offsets, class Neighbors>
void tallyDenseRows(ExecutionSpace const &space, Tree const &tree,
                    Queries const &queries, Describe const &describe,
                    int first, Offsets &offset, Neighbors &neighbors)
{
  using MemorySpace = typename Tree::memory_space;
  auto const tallies = tallyQueries(space, tree, queries,
                                    FindCoreNeighbors<Describe>{describe});

  int const n = queries.extent(0);
  KokkosExt::reallocWithoutInitializing(space, offset, n + 1);
  int total = 0;
  Kokkos::parallel_scan(
      "Vornex::DBSCAN::dense_row_offsets",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n + 1),
      KOKKOS_LAMBDA(int q, int &update, bool final) {
        if (final)
          offset(q) = update;
        if (q < n && queries(q)(queries(q).geometry.centre))
          update += 3;
      },
      total);

  KokkosExt::reallocWithoutInitializing(space, neighbors, total);
  Kokkos::parallel_for(
      "Vornex::DBSCAN::dense_rows_of_self",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n), KOKKOS_LAMBDA(int q) {
        for (int j = offset(q); j < offset(q + 1); ++j)
          neighbors(j) = getData(queries(q));
      });

  // Several ranks may have found a neighbour of either kind; the first to
  // claim the slot writes it.
  Kokkos::View<int *[2], MemorySpace> claimed(
      Kokkos::view_alloc(space, "Vornex::DBSCAN::dense_rows_claimed"), n);
  Kokkos::parallel_for(
      "Vornex::DBSCAN::dense_rows_of_neighbors",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, tallies.extent(0)),
      KOKKOS_LAMBDA(int k) {
        auto const &tally = tallies(k);
        int const q = tally.index - first;
        int const begin = offset(q);
        if (begin == offset(q + 1))
          return;
        if (tally.found_sharing &&
            Kokkos::atomic_exchange(&claimed(q, 0), 1) == 0)
          neighbors(begin + 1) = tally.sharing;
        if (tally.found_other &&
            Kokkos::atomic_exchange(&claimed(q, 1), 1) == 0)
          neighbors(begin + 2) = tally.other;
      });
}

} // namespace Vornex::Details::DBSCANVerification
