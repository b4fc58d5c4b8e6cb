/*
 * Checks a distributed search tree across the ranks of MPI_COMM_WORLD, together with some of the
 * steps beneath it. Expected answers are worked out locally: seeds, counts and failure rules
 * depend on the rank number alone, so a rank knows what the others hold or do without asking them.
 * Building a tree and querying it are joint operations, so ranks must run the same tests and cases
 * in the same order. Results travel through device views that are copied to the host for
 * comparison. Where the messages or the steps themselves matter, a label recorder captures the
 * profiling regions that a call opens and closes.
 */
#include <Vornex_Core.hpp>
#include <Vornex_DistributedTree.hpp>
#include <Vornex_FailTogether.hpp>

#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestMPI.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;

using VornexTest::commRank;
using VornexTest::commSize;
using VornexTest::toDevice;

// Which rank answered, and the value's index there.
struct RankIndex
{
  int rank;
  unsigned index;
};

// Each rank passes an instance carrying its own number, so a reported value names the rank whose
// callback ran. The index is unique only within that rank; the pair of both identifies a value in
// the union.
struct RankIndexCallback
{
  int rank;
  template <class Predicate, class Value, class Output>
  KOKKOS_FUNCTION void operator()(Predicate const &, Value const &value,
                                  Output const &out) const
  {
    out(RankIndex{rank, value.index});
  }
};

// Every rank can rebuild every other rank's points, so each rank checks its
// own rows against a brute-force search over the union.
template <int D, class T>
std::vector<Vornex::Point<D, T>> pointsOfRank(int rank, int n)
{
  // The seed depends on the rank alone and the coordinates are drawn in a fixed order, so equal
  // arguments give equal points on whichever rank calls this. The checks rely on it to rebuild
  // remote data without communication.
  std::mt19937 gen(1234 + rank);
  std::uniform_real_distribution<T> coordinate(0, 1);
  std::vector<Vornex::Point<D, T>> points(n);
  // The cloud moves by half a unit per rank along every axis, so neighbouring ranks overlap: rank
  // 0 covers about 0 to 1 and rank 1 about 0.5 to 1.5.
  for (auto &p : points)
    for (int d = 0; d < D; ++d)
      p[d] = coordinate(gen) + T(0.5) * rank;
  return points;
}

// The stored value pairs a point with its index on the owning rank. AttachIndices supplies that
// index and RankIndexCallback reads it back.
template <int D, class T>
using Tree = Vornex::DistributedTree<
    MemorySpace, Vornex::PairValueIndex<Vornex::Point<D, T>, unsigned>>;

// Joint operation: every rank must call this with the same counts, one entry per rank, since each
// rank derives the others' points from them. The tree is built from this rank's share, queried by
// radius, and each returned row is compared with a search over the rebuilt union.
template <int D, class T>
void checkAgainstBruteForce(std::vector<int> const &counts, int n_queries,
                            T radius)
{
  using Point = Vornex::Point<D, T>;
  ExecutionSpace space;
  int const rank = commRank();
  int const size = commSize();

  auto const mine = pointsOfRank<D, T>(rank, counts[rank]);
  auto const points = toDevice(mine, "Test::points");
  Tree<D, T> tree(MPI_COMM_WORLD, space,
                  Vornex::Experimental::AttachIndices{points});

  // Summed in 64 bits, so the expected total cannot wrap before it is compared with the tree's
  // size.
  std::uint64_t total = 0;
  for (int c : counts)
    total += c;
  EXPECT_EQ(tree.size(), total);

  auto const query_points_host = pointsOfRank<D, T>(100 + rank, n_queries);
  auto const query_points = toDevice(query_points_host, "Test::queries");

  // Both views start empty and must come back filled by the query, still under the labels given
  // here.
  Kokkos::View<RankIndex *, MemorySpace> values("Test::values", 0);
  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
  tree.query(space,
             Vornex::Experimental::PrimitivesWithRadius{query_points, radius},
             RankIndexCallback{rank}, values, offsets);
  EXPECT_EQ(values.label(), "Test::values");
  EXPECT_EQ(offsets.label(), "Test::offsets");

  auto const values_host =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, values);
  auto const offsets_host =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, offsets);
  // The row offsets need one entry more than there are queries, even for zero queries. These two
  // checks stop the function early, because the loops below index the host copies by these very
  // numbers.
  ASSERT_EQ(offsets_host.extent_int(0), n_queries + 1);
  ASSERT_EQ(offsets_host(n_queries), values_host.extent_int(0));

  std::vector<std::vector<Point>> all(size);
  for (int r = 0; r < size; ++r)
    all[r] = pointsOfRank<D, T>(r, counts[r]);

  for (int q = 0; q < n_queries; ++q)
  {
    // Sets of (rank, index) pairs make the comparison independent of the order of values within
    // one rank, which is not checked.
    std::set<std::pair<int, unsigned>> expected;
    for (int r = 0; r < size; ++r)
      for (unsigned i = 0; i < all[r].size(); ++i)
      {
        T dist2 = 0;
        for (int d = 0; d < D; ++d)
          dist2 += (all[r][i][d] - query_points_host[q][d]) *
                   (all[r][i][d] - query_points_host[q][d]);
        // The border belongs to the sphere: a value at exactly the radius is expected in the row.
        if (std::sqrt(dist2) <= radius)
          expected.emplace(r, i);
      }
    std::set<std::pair<int, unsigned>> found;
    // Starts below any rank, so the first value of a row passes. Equal neighbours are allowed:
    // ranks 0, 0, 2 pass, while 0, 2, 1 fails at the last value.
    int previous_rank = -1;
    for (int j = offsets_host(q); j < offsets_host(q + 1); ++j)
    {
      auto const v = values_host(j);
      EXPECT_LE(previous_rank, v.rank) << "row " << q << " not ordered by rank";
      previous_rank = v.rank;
      // The insertion reports whether the pair was new. Without this check a repeated value would
      // vanish in the set and the comparison below would still succeed.
      EXPECT_TRUE(found.emplace(v.rank, v.index).second)
          << "row " << q << " repeats a value";
    }
    EXPECT_EQ(found, expected) << "row " << q << " on rank " << rank;
  }
}

} // namespace

TEST(DistributedTree, spatial_query_matches_brute_force_over_all_ranks)
{
  int const size = commSize();
  struct Case
  {
    char const *name;
    std::vector<int> counts;
  };
  std::vector<Case> cases;
  {
    // With four ranks the counts are 300 each for even, 50, 220, 390, 560 for uneven, 200, 0, 220,
    // 0 for odd ranks empty, and 0, 0, 0, 500 for the last.
    std::vector<int> even(size, 300), uneven(size), odd_empty(size),
        only_last(size, 0);
    for (int r = 0; r < size; ++r)
    {
      uneven[r] = 50 + 170 * r;
      odd_empty[r] = (r % 2 == 0) ? 200 + 10 * r : 0;
    }
    only_last[size - 1] = 500;
    cases = {{"even", even},
             {"uneven", uneven},
             {"odd ranks empty", odd_empty},
             {"only the last rank holds values", only_last}};
  }
  for (auto const &c : cases)
  {
    // Names the case in failure messages that come from inside the shared check.
    SCOPED_TRACE(c.name);
    checkAgainstBruteForce<3, float>(c.counts, 200, 0.2f);
    checkAgainstBruteForce<2, double>(c.counts, 200, 0.1);
  }
  // Spheres large enough to meet every rank's box: each row is answered by
  // several ranks and must keep them in ascending order.
  checkAgainstBruteForce<2, float>(std::vector<int>(size, 100), 50, 1.5f);
  // A rank without queries still answers the others.
  checkAgainstBruteForce<3, double>(std::vector<int>(size, 100), 0, 0.3);
}

TEST(DistributedTree, rank_sizes_and_top_tree_skip_empty_ranks)
{
  ExecutionSpace space;
  int const rank = commRank();
  int const size = commSize();
  // Counts 5, 0, 7, 0, ... on ranks 0, 1, 2, 3, ...
  auto count_of = [](int r) { return r % 2 == 0 ? 5 + r : 0; };
  auto const points =
      toDevice(pointsOfRank<3, float>(rank, count_of(rank)), "Test::points");
  Tree<3, float> tree(MPI_COMM_WORLD, space,
                      Vornex::Experimental::AttachIndices{points});

  // The size table keeps an entry for every rank, zeros included, so it can be indexed by rank
  // number directly. The top tree, in contrast, holds only ranks with values.
  auto const rank_sizes = Kokkos::create_mirror_view_and_copy(
      Kokkos::HostSpace{}, tree.getRankSizes());
  ASSERT_EQ(rank_sizes.extent_int(0), size);
  std::uint32_t total = 0;
  for (int r = 0; r < size; ++r)
  {
    EXPECT_EQ(rank_sizes(r), std::uint32_t(count_of(r)));
    total += count_of(r);
  }
  EXPECT_EQ(tree.size(), total);
  // Counts the even ranks, the only ones with values: three ranks give 2 (ranks 0 and 2), and four
  // ranks also give 2.
  EXPECT_EQ(tree.getTopTree().size(), unsigned((size + 1) / 2));
}

TEST(DistributedTree, no_values_anywhere_answers_empty_rows_without_messages)
{
  ExecutionSpace space;
  Kokkos::View<Vornex::Point<3, float> *, MemorySpace> points("Test::points",
                                                             0);
  Tree<3, float> tree(MPI_COMM_WORLD, space,
                      Vornex::Experimental::AttachIndices{points});
  EXPECT_EQ(tree.size(), 0u);
  EXPECT_EQ(tree.getTopTree().size(), 0u);

  auto const queries = toDevice(pointsOfRank<3, float>(commRank(), 4),
                                "Test::queries");
  // Deliberately not empty: the query must shrink a view that already has entries, not merely
  // leave an empty one alone.
  Kokkos::View<RankIndex *, MemorySpace> values("Test::values", 3);
  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
  // Created after the tree, so the regions of its construction stay out of the list.
  VornexTest::LabelRecorder recorder;
  tree.query(space, Vornex::Experimental::PrimitivesWithRadius{queries, 1.f},
             RankIndexCallback{commRank()}, values, offsets);
  // One region opens and closes with nothing between. An exchange would show up here, since the
  // distributor's steps open regions of their own.
  EXPECT_EQ(recorder.regions(),
            (std::vector<std::string>{"Vornex::DistributedTree::query::spatial",
                                      "pop"}));
  EXPECT_EQ(values.extent(0), 0u);
  auto const offsets_host =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, offsets);
  // Four queries need five offsets, all zero because each row is empty.
  ASSERT_EQ(offsets_host.extent(0), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(offsets_host(i), 0);
}

TEST(DistributedTree, one_query_makes_two_plans_of_three_exchanges_each)
{
  ExecutionSpace space;
  int const rank = commRank();
  auto const points =
      toDevice(pointsOfRank<3, float>(rank, 100), "Test::points");
  Tree<3, float> tree(MPI_COMM_WORLD, space,
                      Vornex::Experimental::AttachIndices{points});
  auto const queries =
      toDevice(pointsOfRank<3, float>(rank, 10), "Test::queries");
  Kokkos::View<RankIndex *, MemorySpace> values("Test::values", 0);
  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);

  VornexTest::LabelRecorder recorder;
  tree.query(space, Vornex::Experimental::PrimitivesWithRadius{queries, 0.3f},
             RankIndexCallback{rank}, values, offsets);

  std::vector<std::string> exchanges;
  // Keeps only the exchange regions and drops the rest, including the pops. The plan is matched by
  // prefix because its name can carry a suffix, as in the batched variant used on the way back.
  for (auto const &name : recorder.regions())
    if (name.rfind("Vornex::Distributor::createFromSends", 0) == 0 ||
        name == "Vornex::Distributor::doPostsAndWaits" ||
        name == "Vornex::DistributedTree::query::forwardQueries" ||
        name == "Vornex::DistributedTree::communicateResultsBack")
      exchanges.push_back(name);
  // Each direction creates its communication plan once and reuses it for three exchanges. An
  // additional exchange or a second plan in either direction changes this list.
  std::vector<std::string> const expected = {
      "Vornex::DistributedTree::query::forwardQueries",
      "Vornex::Distributor::createFromSends",
      "Vornex::Distributor::doPostsAndWaits",
      "Vornex::Distributor::doPostsAndWaits",
      "Vornex::Distributor::doPostsAndWaits",
      "Vornex::DistributedTree::communicateResultsBack",
      "Vornex::Distributor::createFromSends(batched)",
      "Vornex::Distributor::doPostsAndWaits",
      "Vornex::Distributor::doPostsAndWaits",
      "Vornex::Distributor::doPostsAndWaits"};
  EXPECT_EQ(exchanges, expected);
}

// The step that orders the returned results into the caller's rows runs in
// a region of its own, which closes however the step ends: here the sort
// throws, since the values are not as many as the ids.
TEST(DistributedTree, postprocess_region_closes_when_the_step_throws)
{
  ExecutionSpace space;
  std::string const region = "Vornex::DistributedTree::query::"
                             "forwardQueriesAndCommunicateResults::"
                             "postprocess_results";
  struct Case
  {
    char const *name;
    int num_values;
    bool throws;
  };
  Case const cases[] = {{"as many values as ids", 3, false},
                        {"one value short", 2, true},
                        {"no values", 0, true}};
  // With ids 1, 0, 1 the sorted ids are 0, 1, 1 and the indices become 20, 10, 30. Row 0 has one
  // result and row 1 two, hence offsets 0, 1, 3. Results 10 and 30 share a predicate and must keep
  // their arrival order.
  std::vector<RankIndex> const results = {{2, 10}, {0, 20}, {1, 30}};
  for (auto const &c : cases)
  {
    // Results 0 and 2 answer predicate 1, result 1 answers predicate 0.
    auto ids = toDevice<int>({1, 0, 1}, "Test::ids");
    auto values = toDevice(std::vector<RankIndex>(
                               results.begin(), results.begin() + c.num_values),
                           "Test::values");
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    bool thrown = false;
    // Declared outside the try block so that it outlives the unwinding and still records the
    // regions closed by a throw.
    VornexTest::LabelRecorder recorder;
    try
    {
      Vornex::Details::DistributedTree::postprocessResults(space, 2, ids,
                                                           offsets, values);
    }
    catch (Vornex::SearchException const &)
    {
      thrown = true;
    }
    EXPECT_EQ(thrown, c.throws) << c.name;
    if (!c.throws)
    {
      EXPECT_EQ(VornexTest::toHost(offsets), (std::vector<int>{0, 1, 3}));
      EXPECT_EQ(VornexTest::toHost(ids), (std::vector<int>{0, 1, 1}));
      std::vector<unsigned> order;
      for (auto const &v : VornexTest::toHost(values))
        order.push_back(v.index);
      EXPECT_EQ(order, (std::vector<unsigned>{20, 10, 30}));
    }
    // The same list is expected with and without a throw: the step opens its region, the sort
    // opens one inside it, and both close.
    EXPECT_EQ(recorder.regions(),
              (std::vector<std::string>{
                  region, "Vornex::KokkosExt::sortByKey::Thrust", "pop", "pop"}))
        << c.name;
  }
}

TEST(DistributedTree, copy_keeps_the_communicator_alive)
{
  ExecutionSpace space;
  int const rank = commRank();
  auto const points =
      toDevice(pointsOfRank<2, float>(rank, 50), "Test::points");
  // Held in an optional so that the original can be destroyed midway while the copy lives on.
  std::optional<Tree<2, float>> original;
  original.emplace(MPI_COMM_WORLD, space,
                   Vornex::Experimental::AttachIndices{points});
  Tree<2, float> copy = *original;
  MPI_Comm const duplicate = copy.getComm();
  int comparison;
  MPI_Comm_compare(duplicate, MPI_COMM_WORLD, &comparison);
  // Congruent means the same ranks in the same order but a separate communication context. The
  // plain world handle would compare as identical instead.
  EXPECT_EQ(comparison, MPI_CONGRUENT);
  original.reset();

  // The duplicate is still usable after the original is gone.
  int sum = 0;
  int one = 1;
  // Each rank contributes 1, so the sum equals the number of ranks. If destroying the original had
  // freed the communicator, this call would use an invalid handle.
  MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, duplicate);
  EXPECT_EQ(sum, commSize());
  EXPECT_EQ(copy.size(), std::uint32_t(50 * commSize()));
}

TEST(DistributedTree, total_size_beyond_32_bits_throws)
{
  using Record = Kokkos::pair<Vornex::Box<3, float>, std::uint32_t>;
  ExecutionSpace space;
  Kokkos::View<Record *, MemorySpace> records("Test::records", 2);
  auto host = Kokkos::create_mirror_view(records);
  // Each count fits in 32 bits but their sum, 4300000000, exceeds the largest value 4294967295;
  // unchecked, it would wrap to 5032704.
  host(0).second = 4000000000u;
  host(1).second = 300000000u;
  Kokkos::deep_copy(records, host);
  Kokkos::View<std::uint32_t *, MemorySpace> rank_sizes("Test::rank_sizes", 0);
  std::uint32_t global_size = 0;
  EXPECT_THROW(Vornex::Details::DistributedTree::storeRankSizes(
                   space, records, rank_sizes, global_size),
               Vornex::SearchException);

  // Now the sum is exactly 4294967295, the largest total that must still be accepted.
  host(1).second = 294967295u;
  Kokkos::deep_copy(records, host);
  Vornex::Details::DistributedTree::storeRankSizes(space, records, rank_sizes,
                                                   global_size);
  EXPECT_EQ(global_size, 4294967295u);
}

// A step of a distributed query that throws on some ranks only makes every
// rank throw, instead of leaving the others waiting for the failed ones in
// the next exchange: a failed rank its own exception, the others the text
// (and the kind) of the lowest failed rank. After the step every rank is
// free to communicate again.
TEST(DistributedTree, a_step_that_fails_on_some_ranks_fails_on_every_rank)
{
  int const rank = commRank();
  int const size = commSize();
  struct Case
  {
    char const *name;
    // Decides from the rank number alone, so each rank can tell which others fail and predict the
    // reported text.
    std::function<bool(int)> fails;
    bool search_exception;
  };
  Case const cases[] = {
      {"no rank", [](int) { return false; }, true},
      {"rank 0", [](int r) { return r == 0; }, true},
      {"the last rank", [size](int r) { return r == size - 1; }, true},
      {"every rank but 0", [](int r) { return r != 0; }, false},
      {"every rank", [](int) { return true; }, false},
  };
  for (auto const &c : cases)
  {
    auto const textOf = [](int r) {
      return "count of rank " + std::to_string(r);
    };
    std::string what;
    try
    {
      // Joint call: ranks whose step succeeds must enter it too, since that is how they learn of a
      // failure elsewhere.
      Vornex::Details::runFailingTogether(MPI_COMM_WORLD, [&] {
        if (!c.fails(rank))
          return;
        if (c.search_exception)
          throw Vornex::SearchException(textOf(rank));
        throw std::runtime_error(textOf(rank));
      });
    }
    catch (Vornex::SearchException const &e)
    {
      // The prefix records which kind was caught, so a right text in the wrong exception type
      // still fails the comparison.
      what = std::string("SearchException: ") + e.what();
    }
    catch (std::runtime_error const &e)
    {
      what = std::string("runtime_error: ") + e.what();
    }

    // Ends at size when no rank fails; the expected text then stays empty, matching a step that
    // threw nowhere.
    int first_failed = 0;
    while (first_failed < size && !c.fails(first_failed))
      ++first_failed;
    std::string expected;
    if (first_failed < size)
    {
      // For "every rank but 0" on four ranks, rank 0 expects the text of rank 1, the lowest that
      // failed, while rank 3 expects its own.
      int const reported = c.fails(rank) ? rank : first_failed;
      expected = c.search_exception
                     ? "SearchException: Vornex exception: " + textOf(reported)
                     : "runtime_error: " + textOf(reported);
    }
    EXPECT_EQ(what, expected) << c.name << ", rank " << rank;
    // Shows that the ranks can still communicate after the failure, and keeps them together before
    // the next case.
    MPI_Barrier(MPI_COMM_WORLD);
  }
}
