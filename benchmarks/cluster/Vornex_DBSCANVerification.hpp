#pragma once

#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_DBSCANVerificationRounds.hpp>
#include <Vornex_DistributedTree.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_PredicateAdaptors.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>
#include <Kokkos_Swap.hpp>

#include <mpi.h>

#include <string>

// Verification of a distributed DBSCAN labelling against the definition of
// DBSCAN, independently of the algorithm that produced it.
//
// Point q is a neighbour of point p when their Euclidean distance is at most
// eps (bounds included; never when a coordinate is NaN). Every point with a
// finite position is its own neighbour. A core point has at least
// core_min_size neighbours, itself included. Labels are signed 64-bit, one
// per point, -1 for noise; a labelling is valid when
// - no core point is noise,
// - core points that are neighbours carry the same label,
// - a point that is neither core nor near a core point is noise, and
// - a point that is not core but near a core point (a border point) carries
//   the label of at least one of its core neighbours.
// Nothing asks for more: a border point between two clusters may join either.
//
// The neighbourhoods are rebuilt across all ranks with a distributed tree, so
// the verification trusts nothing that the clustering computed but its
// labels.
//
// With verbose output every violation is printed on the device of the rank
// that finds it, as two prints: the check's message, then the records
// involved as "index (rank) [label]", the index being the point's position on
// its owner. For example:
//   Core point is marked as noise: 12 (1) [-1]
//   Connected cores do not belong to the same cluster: 3 (0) [3] -> 7 (1) [40]
namespace Vornex::Details
{

namespace
{

// One neighbour of a point, as the rank that owns the neighbour describes it.
// Records travel between ranks as raw bytes, so the layout is a wire format
// (host byte order, the same on every rank): index at byte 0, rank at 4,
// label at 8, is_core at 16, then 7 bytes of padding to the 8-byte alignment.
// Every record is built from a value-initialised object, which zeroes the
// padding, so that no stale memory of one process reaches another.
struct TupleIndexRankLabel
{
  // Position of the neighbour in its owner's points; the unsigned index of
  // the tree, kept bit for bit.
  int index;
  // The owner's rank in the verification's communicator.
  int rank;
  // The neighbour's label on its owner.
  long long label;
  // Whether the neighbour is a core point, as its owner counted.
  bool is_core;
};

static_assert(sizeof(TupleIndexRankLabel) == 24 &&
                  alignof(TupleIndexRankLabel) == 8,
              "neighbour records are exchanged as 24-byte records");

} // namespace

// Answers a neighbour query on the rank that stores the found point: describes
// that point with this rank's number, label and core flag. Each rank passes
// its own callback to the distributed query, and a forwarded query is
// answered with the answering rank's callback, so that every record carries
// what its owner knows.
template <class Labels, class IsCore>
struct IndexRankLabelCoreCallback
{
  int rank;
  Labels labels;
  IsCore is_core;

  template <class Predicate, class Value, class Out>
  KOKKOS_FUNCTION void operator()(Predicate const &, Value const &value,
                                  Out const &out) const
  {
    auto const i = value.index;
    TupleIndexRankLabel record{};
    record.index = static_cast<int>(i);
    record.rank = rank;
    record.label = labels(i);
    record.is_core = is_core(i);
    out(record);
  }
};

namespace DBSCANVerification
{

// The two device prints of one violation: the check's message, then the
// records involved. Threads of one kernel may interleave between the two.
KOKKOS_INLINE_FUNCTION void printViolation(char const *message,
                                           TupleIndexRankLabel const &self)
{
  Kokkos::printf("%s", message);
  Kokkos::printf(": %d (%d) [%lld]\n", self.index, self.rank, self.label);
}

KOKKOS_INLINE_FUNCTION void printViolation(char const *message,
                                           TupleIndexRankLabel const &self,
                                           TupleIndexRankLabel const &other)
{
  Kokkos::printf("%s", message);
  Kokkos::printf(": %d (%d) [%lld] -> %d (%d) [%lld]\n", self.index,
                 self.rank, self.label, other.index, other.rank,
                 other.label);
}

// Rows of the neighbour records, as the checks read them: row i spans
// offset(i) to offset(i + 1), its first record is the point itself and the
// others are its neighbours. An empty row is a point whose own record was
// missing; the checks skip it and read nothing of its neighbours' rows.
template <class Offsets, class Neighbors>
struct NeighborRows
{
  Offsets offset;
  Neighbors neighbors;

  KOKKOS_FUNCTION int begin(int i) const { return offset(i); }
  KOKKOS_FUNCTION int end(int i) const { return offset(i + 1); }
  KOKKOS_FUNCTION bool empty(int i) const { return begin(i) == end(i); }
  KOKKOS_FUNCTION TupleIndexRankLabel const &self(int i) const
  {
    return neighbors(begin(i));
  }
};

// A core point must belong to a cluster.
template <class Rows>
struct CorePointsNonnegativeIndex
{
  Rows rows;
  bool verbose;

  KOKKOS_FUNCTION void operator()(int i, int &violations) const
  {
    if (rows.empty(i))
      return;
    auto const &self = rows.self(i);
    if (self.is_core && self.label < 0)
    {
      ++violations;
      if (verbose)
        printViolation("Core point is marked as noise", self);
    }
  }
};

// Core points within eps of each other belong to the same cluster; every
// mismatching core neighbour counts, so a mismatched pair is reported by both
// of its points.
template <class Rows>
struct ConnectedCorePointsShareIndex
{
  Rows rows;
  bool verbose;

  KOKKOS_FUNCTION void operator()(int i, int &violations) const
  {
    if (rows.empty(i))
      return;
    auto const &self = rows.self(i);
    if (!self.is_core)
      return;
    for (int j = rows.begin(i) + 1; j < rows.end(i); ++j)
    {
      auto const &neighbor = rows.neighbors(j);
      if (neighbor.is_core && neighbor.label != self.label)
      {
        ++violations;
        if (verbose)
          printViolation("Connected cores do not belong to the same cluster",
                         self, neighbor);
      }
    }
  }
};

// A point that is not core and has no core neighbour is noise.
template <class Rows>
struct NoisePoints
{
  Rows rows;
  bool verbose;

  KOKKOS_FUNCTION void operator()(int i, int &violations) const
  {
    if (rows.empty(i))
      return;
    auto const &self = rows.self(i);
    if (self.is_core)
      return;
    for (int j = rows.begin(i) + 1; j < rows.end(i); ++j)
      if (rows.neighbors(j).is_core)
        return;
    if (self.label != -1)
    {
      ++violations;
      if (verbose)
        printViolation("Noise point does not have index -1", self);
    }
  }
};

// A border point (not core, with a core neighbour) shares the label of at
// least one of its core neighbours; the labels of the others do not matter.
template <class Rows>
struct ConnectedBorderPoints
{
  Rows rows;
  bool verbose;

  KOKKOS_FUNCTION void operator()(int i, int &violations) const
  {
    if (rows.empty(i))
      return;
    auto const &self = rows.self(i);
    if (self.is_core)
      return;
    bool has_core_neighbor = false;
    for (int j = rows.begin(i) + 1; j < rows.end(i); ++j)
    {
      auto const &neighbor = rows.neighbors(j);
      if (!neighbor.is_core)
        continue;
      if (neighbor.label == self.label)
        return;
      has_core_neighbor = true;
    }
    if (has_core_neighbor)
    {
      ++violations;
      if (verbose)
        printViolation("Border point does not belong to a cluster", self);
    }
  }
};

// Runs one check over every row and tells whether it found no violation.
template <template <class> class Check, class ExecutionSpace, class Offsets,
          class Neighbors>
bool runCheck(std::string const &label, ExecutionSpace const &space,
              Offsets const &offset, Neighbors const &neighbors, bool verbose)
{
  using Rows = NeighborRows<Offsets, Neighbors>;
  int const n = offset.extent(0) > 0 ? int(offset.extent(0)) - 1 : 0;
  int violations = 0;
  Kokkos::parallel_reduce(label,
                          Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
                          Check<Rows>{Rows{offset, neighbors}, verbose},
                          violations);
  return violations == 0;
}

// Moves each point's own record to the front of its row and counts the
// non-empty rows that lack it. Only a point with a coordinate that is not finite misses
// itself: it meets no sphere, not even its own. A finite point finds itself
// exactly once, since the tree stores each point once with its own index
// and rank; the scan keeps the last match all the same. The swap moves whole
// records, padding included, and touches nothing outside the row; the other
// records keep no particular order.
template <class Offsets, class Neighbors>
struct MoveSelfToFront
{
  Offsets offset;
  Neighbors neighbors;
  int rank;
  int first;

  KOKKOS_FUNCTION void operator()(unsigned int i, int &rows_without_self) const
  {
    int const begin = offset(i);
    int const end = offset(i + 1);
    int self = -1;
    for (int j = begin; j < end; ++j)
      if (neighbors(j).index == first + static_cast<int>(i) &&
          neighbors(j).rank == rank)
        self = j;
    if (self < 0)
    {
      rows_without_self += begin < end ? 1 : 0;
      return;
    }
    if (self != begin)
      Kokkos::kokkos_swap(neighbors(begin), neighbors(self));
  }
};

// Whether row i, of point first + i, begins with the point's own record.
template <class Offsets, class Neighbors>
KOKKOS_INLINE_FUNCTION bool rowBeginsWithSelf(Offsets const &offset,
                                              Neighbors const &neighbors,
                                              int rank, int first, int i)
{
  int const begin = offset(i);
  return begin < offset(i + 1) && neighbors(begin).index == first + i &&
         neighbors(begin).rank == rank;
}

// Empties the rows that lack the point's own record, so that the checks,
// which read each row's first record as the point itself, skip them. Only
// runs when such rows exist; the rows kept are copied in order.
template <class ExecutionSpace, class Offsets, class Neighbors>
void dropRowsWithoutSelf(ExecutionSpace const &space, int rank, int first,
                         Offsets &offset, Neighbors &neighbors)
{
  int const n = int(offset.extent(0)) - 1;
  Offsets kept_offset(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                         offset.label()),
                      n + 1);
  int total = 0;
  Kokkos::parallel_scan(
      "Vornex::DBSCAN::keep_rows_with_self",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n + 1),
      KOKKOS_LAMBDA(int i, int &update, bool final) {
        if (final)
          kept_offset(i) = update;
        if (i < n && rowBeginsWithSelf(offset, neighbors, rank, first, i))
          update += offset(i + 1) - offset(i);
      },
      total);

  Neighbors kept_neighbors(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         neighbors.label()),
      total);
  Kokkos::parallel_for(
      "Vornex::DBSCAN::copy_rows_with_self",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n), KOKKOS_LAMBDA(int i) {
        if (!rowBeginsWithSelf(offset, neighbors, rank, first, i))
          return;
        int const shift = kept_offset(i) - offset(i);
        for (int j = offset(i); j < offset(i + 1); ++j)
          kept_neighbors(j + shift) = neighbors(j);
      });
  offset = kept_offset;
  neighbors = kept_neighbors;
}

} // namespace DBSCANVerification

// The four checks of a labelling. Each reads the rows of the neighbour
// records, with each row's own record first (an empty row is skipped), makes
// one parallel reduction over the rows on `space`, counts the violations and
// returns true when there is none. With `verbose`, the thread that finds a
// violation prints it on the device.

// Fails for a core point labelled as noise (a negative label).
template <class ExecutionSpace, class Offsets, class Neighbors>
bool verifyCorePointsNonnegativeIndex(ExecutionSpace const &space,
                                      Offsets offset, Neighbors neighbors,
                                      bool verbose)
{
  return DBSCANVerification::runCheck<
      DBSCANVerification::CorePointsNonnegativeIndex>(
      "Vornex::DBSCAN::verify_core_points_nonnegative", space, offset,
      neighbors, verbose);
}

// Fails for every pair of core neighbours with different labels, once from
// each of the two points.
template <class ExecutionSpace, class Offsets, class Neighbors>
bool verifyConnectedCorePointsShareIndex(ExecutionSpace const &space,
                                         Offsets offset, Neighbors neighbors,
                                         bool verbose)
{
  return DBSCANVerification::runCheck<
      DBSCANVerification::ConnectedCorePointsShareIndex>(
      "Vornex::DBSCAN::verify_connected_core_points", space, offset,
      neighbors, verbose);
}

// Fails for a point without core neighbours, not core itself, whose label is
// not -1.
template <class ExecutionSpace, class Offsets, class Neighbors>
bool verifyNoisePoints(ExecutionSpace const &space, Offsets offset,
                       Neighbors neighbors, bool verbose)
{
  return DBSCANVerification::runCheck<DBSCANVerification::NoisePoints>(
      "Vornex::DBSCAN::verify_connected_border_points", space, offset,
      neighbors, verbose);
}

// Fails for a border point whose label no core neighbour shares.
template <class ExecutionSpace, class Offsets, class Neighbors>
bool verifyConnectedBorderPoints(ExecutionSpace const &space, Offsets offset,
                                 Neighbors neighbors, bool verbose)
{
  return DBSCANVerification::runCheck<
      DBSCANVerification::ConnectedBorderPoints>(
      "Vornex::DBSCAN::verify_connected_border_points", space, offset,
      neighbors, verbose);
}

// Verifies a distributed DBSCAN labelling: true on every rank when every
// check passed on every rank, false on every rank otherwise.
//
// Collective over `comm`: every rank calls it with its own points and labels
// and the same eps, core_min_size and budget. `labels`(i) is the label of
// local point i, -1 for noise. The neighbourhoods are computed in the points'
// coordinate type (eps is converted once for float points). With `verbose`,
// every rank prints on the device each violation that its checks find; the
// checks stop at the first one that fails on a rank, so ranks may print
// different checks. The label of a point that is not finite is not checked.
//
// Throws Vornex::SearchException, before any communication, unless eps > 0
// (a NaN eps fails) and core_min_size >= 2, and, on every rank alike, when
// the labels of some rank hold fewer entries than its points.
//
// The work, all on `space`, within what `budget` grants to one round:
// 1. A distributed tree over the points of every rank, each stored with its
//    local position, so that an answering rank can look up its own label and
//    core flag for the point it found.
// 2. Each rank counts, without storing them, the neighbours it holds of
//    every point; their sum alone decides whether the point is core.
// 3. Round by round, a query with a sphere of radius eps around each point
//    of a slice returns one record per neighbour, filled by the neighbour's
//    owner with its rank, label and core flag. Each row's own record moves to
//    the front; a row without it is emptied. A dense point's row is made of
//    what the ranks tally of its core neighbours instead.
// 4. The four checks run on each round's rows in the order of the checks
//    above, stopping at the first that fails. With several rounds a later
//    round may find an earlier check failing, so with `verbose` the rounds
//    then run once more to print only the first failing check.
// 5. A minimum over the ranks of "all checks passed" gives the answer.
//
// Every step is collective, so a rank without points takes part in each of
// them and in the final reduction; with no points on any rank every rank
// returns true.
template <class ExecutionSpace, class Points, class Labels, class Eps>
bool verifyDBSCAN(MPI_Comm comm, ExecutionSpace space, Points const &points,
                  Eps eps, int core_min_size, Labels const &labels,
                  bool verbose, DBSCANVerification::Budget const &budget)
{
  Kokkos::Profiling::ScopedRegion guard("Vornex::DBSCAN::verify");

  using MemorySpace = typename Points::memory_space;
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace, MemorySpace>::accessible,
      "the execution space cannot access the points");
  using Point = typename Points::value_type;
  using Coordinate = GeometryTraits::coordinate_type_t<Point>;
  // Positions are stored as unsigned 32-bit indices, which the neighbour
  // records carry bit for bit.
  using Value = PairValueIndex<Point, unsigned int>;

  // The same eps and core_min_size reach every rank, so every rank throws
  // alike and none is left waiting in a collective.
  VORNEX_ASSERT(eps > 0);
  VORNEX_ASSERT(core_min_size >= 2);

  int const n = points.extent(0);
  int const labels_hold_n_entries = labels.extent(0) >= points.extent(0);
  int labels_hold_n_entries_on_every_rank;
  MPI_Allreduce(&labels_hold_n_entries, &labels_hold_n_entries_on_every_rank,
                1, MPI_INT, MPI_MIN, comm);
  VORNEX_ASSERT(labels_hold_n_entries_on_every_rank);

  Vornex::DistributedTree<MemorySpace, Value> tree(
      comm, space, Experimental::AttachIndices<Points, unsigned int>{points},
      Experimental::DefaultIndexableGetter{});

  int rank;
  MPI_Comm_rank(comm, &rank);
  auto const radius = static_cast<Coordinate>(eps);

  // Counting stops where it has told both whether a point is core and
  // whether its row is too long to store.
  int const cap = budget.dense < core_min_size
                      ? core_min_size
                      : static_cast<int>(budget.dense + 1);
  auto const num_neighbors =
      DBSCANVerification::countNeighbors<TupleIndexRankLabel>(
          space, tree, points, radius, rank, cap, budget.queries);

  Kokkos::View<bool *, MemorySpace> is_core(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::DBSCAN::is_core"),
      n);
  Kokkos::parallel_for(
      "Vornex::DBSCAN::set_is_core",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n), KOKKOS_LAMBDA(int i) {
        is_core(i) = (num_neighbors(i) >= core_min_size);
      });

  using Describe = IndexRankLabelCoreCallback<Labels, decltype(is_core)>;
  Describe const describe{rank, labels, is_core};
  auto const rounds =
      DBSCANVerification::planRounds(comm, space, num_neighbors, budget);

  using Offsets = Kokkos::View<int *, MemorySpace>;
  using Neighbors = Kokkos::View<TupleIndexRankLabel *, MemorySpace>;
  struct Rows
  {
    Offsets offset;
    Neighbors neighbors;
  };
  struct RoundRows
  {
    Rows stored;
    Rows dense;
  };

  // The rows of the points first to last - 1: stored ones, then the rows of
  // the dense points. Collective: a rank with nothing to ask passes an empty
  // slice and still answers the others.
  auto const roundRows = [&](int first, int last) {
    Kokkos::View<DBSCANVerification::Predicate<Points> *, MemorySpace>
        predicates("Vornex::DBSCAN::predicates", 0);
    Kokkos::View<DBSCANVerification::Query<Points, TupleIndexRankLabel> *,
                 MemorySpace>
        queries("Vornex::DBSCAN::queries", 0);
    DBSCANVerification::makeRoundQueries(space, points, radius, num_neighbors,
                                         budget.dense, describe, first, last,
                                         predicates, queries);

    RoundRows rows{Rows{Offsets("Vornex::DBSCAN::offset", 0),
                        Neighbors("Vornex::DBSCAN::neighbors", 0)},
                   Rows{Offsets("Vornex::DBSCAN::offset", 0),
                        Neighbors("Vornex::DBSCAN::neighbors", 0)}};
    auto &stored = rows.stored;
    tree.query(space, predicates, describe, stored.neighbors, stored.offset);
    predicates = {};
    int rows_without_self = 0;
    Kokkos::parallel_reduce(
        "Vornex::DBSCAN::set_neighbors",
        Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<unsigned int>>(
            space, 0, last - first),
        DBSCANVerification::MoveSelfToFront<Offsets, Neighbors>{
            stored.offset, stored.neighbors, rank, first},
        rows_without_self);
    if (rows_without_self > 0)
      DBSCANVerification::dropRowsWithoutSelf(space, rank, first,
                                              stored.offset, stored.neighbors);

    if (rounds.dense)
      DBSCANVerification::tallyDenseRows(space, tree, queries, describe, first,
                                         rows.dense.offset,
                                         rows.dense.neighbors);
    return rows;
  };

  using Check = bool (*)(ExecutionSpace const &, Offsets, Neighbors, bool);
  constexpr int num_checks = 4;
  Check const checks[num_checks] = {
      verifyCorePointsNonnegativeIndex<ExecutionSpace, Offsets, Neighbors>,
      verifyConnectedCorePointsShareIndex<ExecutionSpace, Offsets, Neighbors>,
      verifyNoisePoints<ExecutionSpace, Offsets, Neighbors>,
      verifyConnectedBorderPoints<ExecutionSpace, Offsets, Neighbors>};

  // Whether check k passes on a round's rows; both kinds of rows are
  // checked, so that every violation of the check is printed.
  auto const passes = [&](int k, RoundRows const &rows, bool print) {
    auto const &[stored, dense] = rows;
    bool passed = checks[k](space, stored.offset, stored.neighbors, print);
    if (dense.neighbors.extent(0) > 0)
      passed = checks[k](space, dense.offset, dense.neighbors, print) && passed;
    return passed;
  };

  // A rank whose first check failed has nothing more to learn, so it asks
  // nothing (the range of a round past its last); it still answers.
  int first_failure = num_checks;
  bool const print_while_checking = verbose && rounds.count == 1;
  for (int r = 0; r < rounds.count; ++r)
  {
    auto const [first, last] =
        rounds.range(first_failure > 0 ? r : rounds.count);
    auto const rows = roundRows(first, last);
    for (int k = 0; k < first_failure; ++k)
      if (!passes(k, rows, print_while_checking))
      {
        first_failure = k;
        break;
      }
  }
  int local = (first_failure == num_checks) ? 1 : 0;

  if (verbose && rounds.count > 1)
  {
    int any_failure;
    int const failed = 1 - local;
    MPI_Allreduce(&failed, &any_failure, 1, MPI_INT, MPI_MAX, comm);
    for (int r = 0; any_failure && r < rounds.count; ++r)
    {
      auto const [first, last] = rounds.range(failed ? r : rounds.count);
      auto const rows = roundRows(first, last);
      if (failed)
        passes(first_failure, rows, true);
    }
  }

  int global;
  MPI_Allreduce(&local, &global, 1, MPI_INT, MPI_MIN, comm);
  return global != 0;
}

// The same within the default budget for the number of ranks of `comm`.
template <class ExecutionSpace, class Points, class Labels, class Eps>
bool verifyDBSCAN(MPI_Comm comm, ExecutionSpace space, Points const &points,
                  Eps eps, int core_min_size, Labels const &labels,
                  bool verbose)
{
  int comm_size;
  MPI_Comm_size(comm, &comm_size);
  return verifyDBSCAN(comm, space, points, eps, core_min_size, labels,
                      verbose, DBSCANVerification::Budget::forRanks(comm_size));
}

} // namespace Vornex::Details
