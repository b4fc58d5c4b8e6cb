#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_DistributedTree.hpp>
#include <Vornex_DistributedTreeNearest.hpp>
#include <Vornex_DistributedTreeSpatial.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>

#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestBits.hpp>
#include <Vornex_TestDistance.hpp>
#include <Vornex_TestMPI.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using VornexTest::commRank;
using VornexTest::commSize;
using VornexTest::fusedDistance;
using VornexTest::rowsOf;
using VornexTest::sameBits;
using VornexTest::toDevice;
using VornexTest::toHost;

template <class T>
using Point = Vornex::Point<3, T>;
template <class T>
using Tree = Vornex::DistributedTree<MemorySpace, Point<T>>;

// A layout of values and queries over the ranks. Every rank can rebuild what
// every other rank holds, so each rank checks its own rows against a
// brute-force search over the union.
template <class T>
struct Layout
{
  char const *name;
  std::function<std::vector<Point<T>>(int rank, int size)> values;
  std::function<std::vector<Point<T>>(int rank, int size)> queries;
};

template <class T>
std::vector<Point<T>> uniformCloud(unsigned seed, int n, T low, T high,
                                   T shift)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> coordinate(low, high);
  std::vector<Point<T>> points(n);
  for (auto &p : points)
  {
    for (int d = 0; d < 3; ++d)
      p[d] = coordinate(gen);
    p[0] += shift;
  }
  return points;
}

// Points on the x axis at the given abscissas.
template <class T>
std::vector<Point<T>> onAxis(std::vector<int> const &xs)
{
  std::vector<Point<T>> points;
  for (int x : xs)
    points.push_back({T(x), T(0), T(0)});
  return points;
}

// Phase one on this layout, from the query point at the origin: rank 0
// holds 4 values at distances 1 to 4, rank 1 holds 7 (5, then 100 to 105),
// rank 2 holds 10 (6 to 15) and rank 3 holds 3 far away. By box distance
// the ranks come nearest first in rank order, but rank 2's values lie
// nearer than most of rank 1's.
template <class T>
std::vector<Point<T>> lineValues(int rank, int)
{
  switch (rank)
  {
  case 0:
    return onAxis<T>({1, 2, 3, 4});
  case 1:
    return onAxis<T>({5, 100, 101, 102, 103, 104, 105});
  case 2:
    return onAxis<T>({6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  default:
    return onAxis<T>({200, 201, 202});
  }
}

// Rank 0 holds the origin and a value at (x, 0, 0), whose distance from
// the origin is NaN or infinite unless x is finite (and in single
// precision its square overflows from about 1.8e19 on); the next rank
// holds (5, 0, 0), and rank 0 asks from the origin. The value at x is
// never a neighbour when its distance is not a number, so rank 0 holds
// fewer neighbours than values.
template <class T>
Layout<T> beyondReach(char const *name, T x)
{
  return {name,
          [x](int rank, int size) {
            std::vector<Point<T>> values;
            if (rank == 0)
              values = {{T(0), T(0), T(0)}, {x, T(0), T(0)}};
            if (rank == 1 % size)
              values.push_back({T(5), T(0), T(0)});
            return values;
          },
          [](int rank, int) {
            return rank == 0 ? onAxis<T>({0}) : std::vector<Point<T>>{};
          }};
}

template <class T>
std::vector<Layout<T>> layouts()
{
  return {
      {"uneven clouds, rank 1 without values",
       [](int rank, int) {
         int const n = rank == 1 ? 0 : 40 + 30 * rank;
         return uniformCloud<T>(11 + rank, n, 0, 1, T(0.6) * rank);
       },
       [](int rank, int size) {
         // Some queries lie outside every rank's box.
         return uniformCloud<T>(101 + rank, 25, -1, 2,
                                T(0.3) * rank * (size - 1));
       }},
      {"coincident clouds",
       [](int, int) {
         // The same lattice on every rank, with some points twice: many
         // values at equal distances, on one rank and across ranks.
         std::vector<Point<T>> points;
         for (int x = 0; x < 3; ++x)
           for (int y = 0; y < 3; ++y)
             for (int z = 0; z < 3; ++z)
               points.push_back({T(x), T(y), T(z)});
         points.push_back({T(1), T(1), T(1)});
         points.push_back({T(0), T(2), T(1)});
         return points;
       },
       [](int rank, int) {
         std::vector<Point<T>> queries;
         for (int i = 0; i < 12; ++i)
           queries.push_back({T(0.5) * ((i + rank) % 5), T(0.5) * (i % 3),
                              T(1)});
         return queries;
       }},
      {"all queries on one rank",
       [](int rank, int) {
         return uniformCloud<T>(21 + rank, 50, 0, 1, T(0.8) * rank);
       },
       [](int rank, int size) {
         return rank == size - 1
                    ? uniformCloud<T>(201, 60, -1, 1 + T(0.8) * size, 0)
                    : std::vector<Point<T>>{};
       }},
      {"ranks along a line", &lineValues<T>,
       [](int rank, int) {
         return rank == 0 ? onAxis<T>({0, 3, 50, 150})
                          : std::vector<Point<T>>{};
       }},
      beyondReach<T>("a value too far to measure", T(1e20)),
      beyondReach<T>("a value at infinity",
                     std::numeric_limits<T>::infinity()),
      beyondReach<T>("a value at NaN", std::numeric_limits<T>::quiet_NaN()),
  };
}

// A row is a right answer when its values are values of some rank (no more
// often than they occur) and their distances are, bit for bit and in order,
// the min(k, all) smallest distances of all values. A value at a NaN or
// infinite distance is never a neighbour.
template <class T>
::testing::AssertionResult
isNearestRow(std::vector<Point<T>> const &all, Point<T> const &query, int k,
             std::vector<Point<T>> const &row)
{
  std::vector<T> expected;
  std::map<std::array<T, 3>, int> available;
  for (auto const &p : all)
  {
    T const d = fusedDistance(query, p);
    if (!std::isfinite(d))
      continue;
    expected.push_back(d);
    ++available[{p[0], p[1], p[2]}];
  }
  std::sort(expected.begin(), expected.end());
  expected.resize(std::min<std::size_t>(std::max(k, 0), expected.size()));

  if (row.size() != expected.size())
    return ::testing::AssertionFailure()
           << row.size() << " values instead of " << expected.size();
  for (std::size_t j = 0; j < row.size(); ++j)
  {
    if (--available[{row[j][0], row[j][1], row[j][2]}] < 0)
      return ::testing::AssertionFailure()
             << "value " << j << " is not a value of any rank, or repeated";
    T const d = fusedDistance(query, row[j]);
    if (!sameBits(d, expected[j]))
      return ::testing::AssertionFailure() << "value " << j << " at " << d
                                           << " instead of " << expected[j];
  }
  return ::testing::AssertionSuccess();
}

// n k-nearest predicates at the origin, in the form the steps read them.
template <class T>
auto nearestPredicates(int n, int k)
{
  Vornex::Experimental::PrimitivesNearestK const predicates(
      toDevice(std::vector<Point<T>>(n), "Test::queries"), k);
  return Vornex::Details::AccessValues<decltype(predicates)>{predicates};
}

template <class T>
void checkLayout(Layout<T> const &layout)
{
  ExecutionSpace space;
  int const rank = commRank();
  int const size = commSize();

  std::vector<Point<T>> all;
  for (int r = 0; r < size; ++r)
  {
    auto const values = layout.values(r, size);
    all.insert(all.end(), values.begin(), values.end());
  }
  int const global_size = all.size();

  Tree<T> tree(MPI_COMM_WORLD, space,
               toDevice(layout.values(rank, size), "Test::points"));
  EXPECT_EQ(tree.size(), unsigned(global_size));

  auto const queries_host = layout.queries(rank, size);
  auto const queries = toDevice(queries_host, "Test::queries");
  int const n = queries_host.size();

  // The largest k take no more room than the values of the trees asked.
  for (int k : {-3, 0, 1, 2, 7, global_size + 5, 1 << 30, INT_MAX})
  {
    SCOPED_TRACE("k = " + std::to_string(k));
    Kokkos::View<Point<T> *, MemorySpace> values("Test::values", 0);
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    tree.query(space, Vornex::Experimental::PrimitivesNearestK{queries, k},
               values, offsets);
    EXPECT_EQ(values.label(), "Test::values");
    EXPECT_EQ(offsets.label(), "Test::offsets");

    auto const rows = rowsOf(offsets, values);
    EXPECT_EQ(int(rows.size()), n);
    EXPECT_EQ(toHost(offsets).front(), 0);
    for (std::size_t q = 0; q < std::min<std::size_t>(rows.size(), n); ++q)
      EXPECT_TRUE(isNearestRow(all, queries_host[q], k, rows[q]))
          << "query " << q << " of rank " << rank;
  }
}

template <class T>
void checkAllLayouts()
{
  for (auto const &layout : layouts<T>())
  {
    SCOPED_TRACE(layout.name);
    checkLayout(layout);
  }
}

} // namespace

TEST(DistributedNearest, rows_match_brute_force_over_all_ranks)
{
  {
    SCOPED_TRACE("float");
    checkAllLayouts<float>();
  }
  {
    SCOPED_TRACE("double");
    checkAllLayouts<double>();
  }
}

TEST(DistributedNearest, empty_tree_gives_zero_offsets_without_exchanges)
{
  ExecutionSpace space;
  Kokkos::View<Point<float> *, MemorySpace> points("Test::points", 0);
  Tree<float> tree(MPI_COMM_WORLD, space, points);
  ASSERT_TRUE(tree.empty());

  for (int n : {0, 4})
  {
    auto const queries = toDevice(
        uniformCloud<float>(7 + commRank(), n, 0, 1, 0), "Test::queries");
    Kokkos::View<Point<float> *, MemorySpace> values("Test::values", 3);
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    VornexTest::LabelRecorder recorder;
    tree.query(space, Vornex::Experimental::PrimitivesNearestK{queries, 3},
               values, offsets);
    EXPECT_EQ(recorder.regions(),
              (std::vector<std::string>{
                  "Vornex::DistributedTree::query::nearest_2round", "pop"}));
    EXPECT_EQ(values.extent(0), 0u);
    EXPECT_EQ(values.label(), "Test::values");
    EXPECT_EQ(offsets.label(), "Test::offsets");
    EXPECT_EQ(toHost(offsets), std::vector<int>(n + 1, 0)) << n << " queries";
  }
}

// Phase one's choice of ranks on hand-made rows of nearest ranks (nearest
// first): the leading ranks up to the one with which their value counts
// reach k.
TEST(DistributedNearest, phase_one_keeps_the_nearest_ranks_that_cover_k)
{
  ExecutionSpace space;
  struct Case
  {
    char const *name;
    int k;
    std::vector<std::uint32_t> rank_sizes;
    std::vector<std::vector<int>> rows;
    std::vector<std::vector<int>> kept;
  };
  Case const cases[] = {
      {"4 + 7 values reach 10", 10, {4, 7, 10}, {{0, 1, 2}}, {{0, 1}}},
      {"the nearest rank alone holds k", 3, {4, 7, 10}, {{0, 1, 2}}, {{0}}},
      {"fewer than k values in all", 30, {4, 7, 10}, {{0, 1, 2}}, {{0, 1, 2}}},
      {"k = 0 keeps none", 0, {4, 7, 10}, {{0, 1, 2}}, {{}}},
      {"a negative k keeps none", -1, {4, 7, 10}, {{0, 1, 2}}, {{}}},
      {"rows in any rank order, one empty",
       5,
       {4, 7, 10},
       {{}, {2, 0}, {0, 1}},
       {{}, {2}, {0, 1}}},
      {"counts beyond the range of int", 10, {3000000000u, 5, 7},
       {{0, 1, 2}}, {{0}}},
  };
  for (auto const &c : cases)
  {
    std::vector<int> offsets_host = {0};
    std::vector<int> ranks_host;
    for (auto const &row : c.rows)
    {
      ranks_host.insert(ranks_host.end(), row.begin(), row.end());
      offsets_host.push_back(ranks_host.size());
    }
    int const n = c.rows.size();
    auto const offsets = toDevice(offsets_host, "Test::offsets");
    auto const ranks = toDevice(ranks_host, "Test::ranks");
    auto const rank_sizes = toDevice(c.rank_sizes, "Test::rank_sizes");
    Kokkos::View<int *, MemorySpace> kept_offsets("Test::kept_offsets", n + 1);
    Kokkos::View<int *, MemorySpace> kept_ranks("Test::kept_ranks",
                                                ranks_host.size());
    auto const predicates = nearestPredicates<float>(n, c.k);
    using Predicates = decltype(predicates);

    int num_kept = 0;
    Kokkos::parallel_scan(
        Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
        Vornex::Details::KeepRanksCoveringK<Predicates, decltype(offsets),
                                            decltype(ranks),
                                            decltype(rank_sizes)>{
            predicates, offsets, ranks, rank_sizes, kept_offsets, kept_ranks},
        num_kept);
    Kokkos::resize(kept_ranks, num_kept);
    EXPECT_EQ(rowsOf(kept_offsets, kept_ranks), c.kept) << c.name;
  }
}

// The bound of a row is its m-th smallest distance, m = min(k, row length),
// whatever the order of the row; but when the kept ranks hold k values and
// report fewer distances (the others are at a NaN or infinite distance), no
// distance of the row bounds the k-th nearest one, and the bound is
// infinite.
TEST(DistributedNearest, phase_one_bound_is_the_kth_smallest_of_its_row)
{
  ExecutionSpace space;
  using T = float;
  T const infinite = std::numeric_limits<T>::infinity();
  struct Case
  {
    char const *name;
    int k;
    std::vector<T> row;
    std::vector<std::uint32_t> kept_sizes;
    T bound;
  };
  Case const cases[] = {
      {"the 10th of 11", 10, {7, 3, 11, 1, 9, 5, 10, 2, 8, 4, 6}, {4, 7}, 10},
      {"the smallest", 1, {4, 2, 3}, {3}, 2},
      {"fewer than k: the largest", 8, {4, 2, 3}, {1, 2}, 4},
      {"repeated distances", 3, {2, 1, 2, 2, 1}, {5}, 2},
      {"all equal", 2, {5, 5, 5, 5}, {4}, 5},
      {"fewer than k of k values", 3, {4, 2}, {3}, infinite},
      {"fewer than k of more values over two ranks", 3, {1}, {1, 6}, infinite},
      {"none of k values", 2, {}, {2}, infinite},
  };
  for (auto const &c : cases)
  {
    auto const distances = toDevice(c.row, "Test::distances");
    auto const offsets =
        toDevice(std::vector<int>{0, int(c.row.size())}, "Test::offsets");
    Kokkos::View<T *, MemorySpace> farthest("Test::farthest", 1);
    auto const predicates = nearestPredicates<T>(1, c.k);
    int const num_kept = c.kept_sizes.size();
    std::vector<int> ranks(num_kept);
    std::iota(ranks.begin(), ranks.end(), 0);
    auto const kept_ranks = toDevice(ranks, "Test::kept_ranks");
    auto const kept_offsets =
        toDevice(std::vector<int>{0, num_kept}, "Test::kept_offsets");
    auto const rank_sizes = toDevice(c.kept_sizes, "Test::rank_sizes");
    using Predicates = decltype(predicates);
    Kokkos::parallel_for(
        Kokkos::RangePolicy<ExecutionSpace>(space, 0, 1),
        Vornex::Details::FarthestDistance<
            Predicates, decltype(offsets), decltype(distances),
            decltype(farthest), decltype(kept_ranks), decltype(rank_sizes)>{
            predicates, offsets, distances, farthest, kept_offsets, kept_ranks,
            rank_sizes});
    EXPECT_EQ(toHost(farthest), std::vector<T>{c.bound}) << c.name;
    auto row = toHost(distances);
    std::sort(row.begin(), row.end());
    auto expected_row = c.row;
    std::sort(expected_row.begin(), expected_row.end());
    EXPECT_EQ(row, expected_row) << c.name << ": the row keeps its distances";
  }
}

// Phase one stops at the nearest rank with which the value counts reach k,
// and its bound is the k-th smallest distance those ranks report. On the
// line layout rank 2's values are nearer than rank 1's farther ones, so a
// bound that took rank 2 in as well would be smaller.
TEST(DistributedNearest, phase_one_bound_comes_from_the_ranks_that_cover_k)
{
  ExecutionSpace space;
  int const rank = commRank();
  int const size = commSize();

  struct Case
  {
    char const *name;
    int k;
    double one_rank;
    double more_ranks;
  };
  double const none = -1; // the lowest finite value
  Case const cases[] = {
      {"the nearest rank alone holds k", 3, 3, 3},
      {"the nearest rank holds exactly k", 4, 4, 4},
      {"4 + 7 values reach 10: the 10th of 11 distances", 10, 4, 104},
      {"4 + 7 values reach 5", 5, 4, 5},
      {"k = 0 asks nobody", 0, none, none},
      {"a negative k asks nobody", -2, none, none},
  };

  auto run = [&]<class T>(T) {
    Tree<T> tree(MPI_COMM_WORLD, space,
                 toDevice(lineValues<T>(rank, size), "Test::points"));
    auto const queries =
        toDevice(rank == 0 ? onAxis<T>({0}) : std::vector<Point<T>>{},
                 "Test::queries");
    for (auto const &c : cases)
    {
      Kokkos::View<T *, MemorySpace> farthest("Test::farthest",
                                              queries.extent(0));
      Vornex::Details::DistributedTreeImpl::phaseI(
          space, tree, Vornex::Experimental::PrimitivesNearestK{queries, c.k},
          farthest);
      if (rank != 0)
        continue;
      double const expected = size == 1 ? c.one_rank : c.more_ranks;
      T const bound = toHost(farthest).at(0);
      if (expected == none)
        EXPECT_TRUE(sameBits(bound, std::numeric_limits<T>::lowest()))
            << c.name << ": " << bound;
      else
        EXPECT_EQ(bound, T(expected)) << c.name;
    }
  };
  run(float{});
  run(double{});
}

// Phase two asks every rank whose box lies within the bound, the bound
// itself included, for its k nearest values: the unfiltered candidates show
// which ranks answered.
TEST(DistributedNearest, phase_two_asks_a_rank_box_exactly_at_the_bound)
{
  ExecutionSpace space;
  int const rank = commRank();
  int const size = commSize();

  auto run = [&]<class T>(T) {
    // Rank r holds 10r, 10r + 1 and 10r + 2 on the x axis.
    Tree<T> tree(MPI_COMM_WORLD, space,
                 toDevice(onAxis<T>({10 * rank, 10 * rank + 1, 10 * rank + 2}),
                          "Test::points"));
    auto const queries =
        toDevice(rank == 0 ? onAxis<T>({0}) : std::vector<Point<T>>{},
                 "Test::queries");

    struct Case
    {
      char const *name;
      T bound;
      std::vector<int> candidates; // with two ranks or more
    };
    Case const cases[] = {
        {"rank 1's box at exactly the bound", T(10), {0, 1, 2, 10, 11, 12}},
        {"just short of rank 1's box", std::nextafter(T(10), T(0)),
         {0, 1, 2}},
        {"rank 0 alone", T(0), {0, 1, 2}},
        {"no bound", std::numeric_limits<T>::lowest(), {}},
    };
    for (auto const &c : cases)
    {
      Kokkos::View<T *, MemorySpace> distances("Test::distances",
                                               queries.extent(0));
      Kokkos::deep_copy(distances, c.bound);
      Kokkos::View<Point<T> *, MemorySpace> values("Test::values", 0);
      Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
      Vornex::Details::DistributedTreeImpl::phaseII(
          space, tree, Vornex::Experimental::PrimitivesNearestK{queries, 100},
          Vornex::Details::DefaultCallback{}, distances, offsets, values);
      if (rank != 0)
        continue;

      std::vector<int> expected = c.candidates;
      if (size == 1)
        std::erase_if(expected, [](int x) { return x >= 10; });
      auto candidates = toHost(distances);
      std::sort(candidates.begin(), candidates.end());
      std::vector<T> expected_distances(expected.begin(), expected.end());
      EXPECT_EQ(candidates, expected_distances) << c.name;

      auto const rows = rowsOf(offsets, values);
      EXPECT_EQ(rows, std::vector<std::vector<Point<T>>>{onAxis<T>(expected)})
          << c.name;
    }
  };
  run(float{});
  run(double{});
}

// filterResults on hand-made rows: the values name their candidate by their
// x coordinate, so the rows show which candidates were kept and in which
// order, ties included.
TEST(DistributedNearest, filter_keeps_the_k_nearest_in_heap_order)
{
  ExecutionSpace space;
  using T = double;
  struct Case
  {
    char const *name;
    int k;
    std::vector<std::vector<T>> distances;
    std::vector<std::vector<int>> kept;
  };
  Case const cases[] = {
      {"five equal distances", 5, {{1, 1, 1, 1, 1}}, {{0, 4, 3, 2, 1}}},
      {"five equal distances, k = 3", 3, {{1, 1, 1, 1, 1}}, {{0, 4, 3}}},
      {"3, 1, 2, 1, 5 with k = 3", 3, {{3, 1, 2, 1, 5}}, {{1, 3, 2}}},
      {"no more than k candidates come out sorted",
       7,
       {{2, 0.5, 1}},
       {{1, 2, 0}}},
      {"an empty row stays empty",
       1,
       {{3, 1}, {}, {2}},
       {{1}, {}, {0}}},
      {"k = 0 empties every row", 0, {{1, 2}, {3}}, {{}, {}}},
      {"a negative k empties every row", -4, {{1, 2}, {3}}, {{}, {}}},
  };
  for (auto const &c : cases)
  {
    std::vector<int> offsets_host = {0};
    std::vector<T> distances_host;
    std::vector<Point<T>> values_host;
    for (auto const &row : c.distances)
    {
      for (std::size_t i = 0; i < row.size(); ++i)
      {
        distances_host.push_back(row[i]);
        values_host.push_back({T(i), T(0), T(0)});
      }
      offsets_host.push_back(distances_host.size());
    }
    auto offsets = toDevice(offsets_host, "Test::offsets");
    auto values = toDevice(values_host, "Test::values");
    auto const distances = toDevice(distances_host, "Test::distances");
    auto const queries =
        toDevice(std::vector<Point<T>>(c.distances.size()), "Test::queries");

    Vornex::Details::DistributedTree::filterResults(
        space, Vornex::Experimental::PrimitivesNearestK{queries, c.k},
        distances, values, offsets);

    EXPECT_EQ(offsets.label(), "Test::offsets");
    EXPECT_EQ(values.label(), "Test::values");
    EXPECT_EQ(toHost(distances), distances_host) << c.name;
    std::vector<std::vector<int>> kept;
    for (auto const &row : rowsOf(offsets, values))
    {
      kept.emplace_back();
      for (auto const &p : row)
        kept.back().push_back(int(p[0]));
    }
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// The queries that a rank forwards arrive whole: each sender's queries in
// its order, senders in ascending rank order, with the sender and the
// sender's query index. A Nearest of double coordinates has four bytes of
// padding after k; they leave the process as zeros, whatever the memory of
// the export buffer held before.
TEST(DistributedNearest, forwarded_queries_arrive_whole_with_zeroed_padding)
{
  using T = double;
  using Nearest = Vornex::Nearest<Point<T>>;
  static_assert(sizeof(Nearest) == 32);
  constexpr std::size_t padding = sizeof(Point<T>) + sizeof(int);

  ExecutionSpace space;
  int const rank = commRank();
  int const size = commSize();
  auto queries_of = [](int r) {
    return uniformCloud<T>(300 + r, 3 + r, 0, 1, 0);
  };
  auto const queries = toDevice(queries_of(rank), "Test::queries");
  int const n = queries.extent(0);

  // Every query goes to every rank.
  std::vector<int> ranks_host;
  std::vector<int> offsets_host = {0};
  for (int q = 0; q < n; ++q)
  {
    for (int r = 0; r < size; ++r)
      ranks_host.push_back(r);
    offsets_host.push_back(ranks_host.size());
  }
  auto const ranks = toDevice(ranks_host, "Test::ranks");
  auto const offsets = toDevice(offsets_host, "Test::offsets");

  // Freed memory of the export buffer's size, full of ones, for the
  // allocator to hand out again.
  for (int i = 0; i < 4; ++i)
  {
    Kokkos::View<unsigned char *, MemorySpace> dirty(
        "Test::dirty", ranks_host.size() * sizeof(Nearest));
    Kokkos::deep_copy(dirty, 0xff);
  }

  Kokkos::View<Nearest *, MemorySpace> fwd_queries("Test::fwd_queries", 0);
  Kokkos::View<int *, MemorySpace> fwd_ids("Test::fwd_ids", 0);
  Kokkos::View<int *, MemorySpace> fwd_ranks("Test::fwd_ranks", 0);
  Vornex::Details::DistributedTree::forwardQueries(
      MPI_COMM_WORLD, space, Vornex::Experimental::PrimitivesNearestK{queries, 6},
      ranks, offsets, fwd_queries, fwd_ids, fwd_ranks);

  auto const received = toHost(fwd_queries);
  auto const ids = toHost(fwd_ids);
  auto const senders = toHost(fwd_ranks);
  std::size_t j = 0;
  for (int r = 0; r < size; ++r)
  {
    auto const sent = queries_of(r);
    for (std::size_t q = 0; q < sent.size(); ++q, ++j)
    {
      if (j >= received.size())
        break;
      EXPECT_EQ(senders[j], r);
      EXPECT_EQ(ids[j], int(q));
      EXPECT_EQ(received[j].geometry, sent[q]);
      EXPECT_EQ(received[j].k, 6);
      unsigned char tail[sizeof(Nearest) - padding];
      std::memcpy(tail,
                  reinterpret_cast<unsigned char const *>(&received[j]) +
                      padding,
                  sizeof(tail));
      for (unsigned char byte : tail)
        EXPECT_EQ(byte, 0) << "padding of query " << q << " from rank " << r;
    }
  }
  EXPECT_EQ(j, received.size());
  EXPECT_EQ(ids.size(), received.size());
  EXPECT_EQ(senders.size(), received.size());
}

// The regions of one query, the kernels of its own steps among them, in the
// order they open and close.
TEST(DistributedNearest, one_call_opens_its_regions_in_order)
{
  ExecutionSpace space;
  int const rank = commRank();
  Tree<float> tree(MPI_COMM_WORLD, space,
                   toDevice(uniformCloud<float>(40 + rank, 30, 0, 1, rank),
                            "Test::points"));
  auto const queries = toDevice(
      uniformCloud<float>(50 + rank, 5, 0, 1, rank), "Test::queries");
  Kokkos::View<Point<float> *, MemorySpace> values("Test::values", 0);
  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);

  VornexTest::LabelRecorder recorder;
  tree.query(space, Vornex::Experimental::PrimitivesNearestK{queries, 4},
             values, offsets);

  std::string const q = "Vornex::DistributedTree::query::";
  std::string const round = q + "nearest_2round";
  std::string const p1 = q + "nearest::phaseI";
  std::string const p2 = q + "nearest::phaseII";
  std::string const bvh = "Vornex::BVH::query_crs";
  std::string const forward = q + "forwardQueriesAndCommunicateResults";
  std::string const send = q + "forwardQueries";
  std::string const back = "Vornex::DistributedTree::communicateResultsBack";
  std::string const postprocess = forward + "::postprocess_results";
  std::string const filter = "Vornex::DistributedTree::filterResults";
  std::string const keep_ranks =
      p1 + "::bottom_trees_with_required_accumulated_leaves_count";
  std::string const bound = p1 + "::compute_farthest_distances";
  std::string const split = p2 + "::split_index_distance_pairs";
  std::string const fill_queries = send + "::forward_queries_fill_buffer";
  std::string const fill_ids = send + "::forward_queries_fill_ids";
  std::string const fill_back = q + "fill_buffer";
  std::string const count = q + "count_results_per_query";
  std::string const discard = q + "discard_results";
  std::string const truncate = q + "truncate_results";

  std::vector<std::string> const regions = {
      round, p1, p2, bvh, forward, send, back, postprocess, filter};
  std::vector<std::string> const kernels = {
      keep_ranks, bound,    split,   fill_queries, fill_ids,
      fill_back,  count,    discard, truncate};
  auto listed = [](std::vector<std::string> const &list,
                   std::string const &name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };

  std::vector<std::string> open;
  std::vector<std::string> events;
  using Kind = VornexTest::LabelRecorder::Kind;
  for (auto const &e : recorder.all())
    if (e.kind == Kind::PushRegion)
    {
      open.push_back(e.name);
      if (listed(regions, e.name))
        events.push_back(e.name);
    }
    else if (e.kind == Kind::PopRegion)
    {
      if (listed(regions, open.back()))
        events.push_back("end " + open.back());
      open.pop_back();
    }
    else if (listed(kernels, e.name))
      events.push_back(e.name);

  std::vector<std::string> const forwarding = {
      forward,     send,         fill_queries, fill_ids,
      "end " + send, bvh,        "end " + bvh, back,
      fill_back,   "end " + back, postprocess, count,
      "end " + postprocess, "end " + forward};
  std::vector<std::vector<std::string>> const parts = {
      {round, p1, bvh, "end " + bvh, keep_ranks},
      forwarding,
      {bound, "end " + p1, p2, bvh, "end " + bvh},
      forwarding,
      {split, filter, discard, truncate, "end " + filter, "end " + p2,
       "end " + round}};
  std::vector<std::string> expected;
  for (auto const &part : parts)
    expected.insert(expected.end(), part.begin(), part.end());

  EXPECT_EQ(events, expected);
  EXPECT_TRUE(open.empty());
}
