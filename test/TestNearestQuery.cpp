#include <Vornex_BVH.hpp>
#include <Vornex_CallbackWithDistance.hpp>
#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_NearestBufferProvider.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_PermutedData.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_TraversalPolicy.hpp>

#include <Vornex_TestBits.hpp>
#include <Vornex_TestCases.hpp>
#include <Vornex_TestDistance.hpp>
#include <Vornex_TestErrors.hpp>
#include <Vornex_TestViews.hpp>
#include <Vornex_TraversalTestSupport.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using VornexTest::errorOf;
using VornexTest::fusedDistance;
using VornexTest::rowsOf;
using VornexTest::sameBits;
using VornexTest::toDevice;
using VornexTest::toHost;

template <class View>
void fill(View const &view, typename View::value_type value)
{
  Kokkos::deep_copy(view, value);
}

// The distances of the k nearest points of a query, ascending: k below 1
// gives none, NaN distances are never among them.
template <int D, class T>
std::vector<T> nearestDistances(std::vector<Vornex::Point<D, T>> const &points,
                                Vornex::Point<D, T> const &query, int k)
{
  std::vector<T> distances;
  for (auto const &p : points)
  {
    T const d = fusedDistance(query, p);
    if (!std::isnan(d))
      distances.push_back(d);
  }
  std::sort(distances.begin(), distances.end());
  distances.resize(std::min<std::size_t>(std::max(k, 0), distances.size()));
  return distances;
}

// A row of leaf indices is a correct answer when its indices are distinct
// and their distances are, bit for bit and in order, the brute-force ones:
// the row then ascends and, whatever the ties, holds a right set.
template <int D, class T>
::testing::AssertionResult
isNearestRow(std::vector<Vornex::Point<D, T>> const &points,
             Vornex::Point<D, T> const &query, int k,
             std::vector<unsigned int> const &row)
{
  auto const expected = nearestDistances(points, query, k);
  if (row.size() != expected.size())
    return ::testing::AssertionFailure()
           << row.size() << " neighbours instead of " << expected.size();
  if (std::set<unsigned int>(row.begin(), row.end()).size() != row.size())
    return ::testing::AssertionFailure() << "a neighbour is repeated";
  for (std::size_t e = 0; e < row.size(); ++e)
  {
    T const d = fusedDistance(query, points[row[e]]);
    if (!sameBits(d, expected[e]))
      return ::testing::AssertionFailure()
             << "neighbour " << e << " (point " << row[e] << ") at " << d
             << " instead of " << expected[e];
  }
  return ::testing::AssertionSuccess();
}

template <int D, class T>
using NearestPredicate = Vornex::Nearest<Vornex::Point<D, T>>;

template <int D, class T>
Kokkos::View<NearestPredicate<D, T> *, MemorySpace>
nearestPredicates(std::vector<Vornex::Point<D, T>> const &queries,
                  std::vector<int> const &ks)
{
  std::vector<NearestPredicate<D, T>> predicates;
  for (std::size_t i = 0; i < queries.size(); ++i)
    predicates.emplace_back(queries[i], ks[i % ks.size()]);
  return toDevice(predicates, "Test::predicates");
}

template <class C>
struct NearestQuery : VornexTest::CaseTest<C>
{
  using typename VornexTest::CaseTest<C>::T;
  using typename VornexTest::CaseTest<C>::Point;
  static constexpr int D = VornexTest::CaseTest<C>::D;
  using PointTree = Vornex::BoundingVolumeHierarchy<MemorySpace, Point>;

  ExecutionSpace space;

  // Half the points on the integer lattice of [0, 4]^D, many of them
  // repeated, half uniform in the same cube: plenty of equal distances.
  std::vector<Point> points = [] {
    std::mt19937 gen(4711 + D);
    std::uniform_int_distribution<int> lattice(0, 4);
    std::uniform_real_distribution<double> uniform(0., 4.);
    std::vector<Point> result(300);
    for (std::size_t i = 0; i < result.size(); ++i)
      for (int d = 0; d < D; ++d)
        result[i][d] = static_cast<T>(i % 2 ? uniform(gen) : lattice(gen));
    return result;
  }();

  // Lattice points, random points and a copy of a stored point.
  std::vector<Point> queries = [this] {
    std::mt19937 gen(1234 + D);
    std::uniform_int_distribution<int> lattice(-1, 5);
    std::uniform_real_distribution<double> uniform(-1., 5.);
    std::vector<Point> result(60);
    for (std::size_t i = 0; i < result.size(); ++i)
      for (int d = 0; d < D; ++d)
        result[i][d] = static_cast<T>(i % 2 ? uniform(gen) : lattice(gen));
    result.back() = points[17];
    return result;
  }();

  VornexTest::IndexedTree<D, T> tree = VornexTest::buildTree<D, T>(points);

  int n() const { return static_cast<int>(points.size()); }
  std::vector<int> ks() const { return {0, 1, 7, n() + 3}; }
};

TYPED_TEST_SUITE(NearestQuery, VornexTest::Cases);

} // namespace

// Rows of leaf indices through queryCrs on an indexed tree, one k for all
// (PrimitivesNearestK) and a k per query, sorted and not, into views that
// come in with stale contents and sizes. A k as large as an int takes no
// more room than the tree holds values, so it answers like any k beyond
// them.
TYPED_TEST(NearestQuery, rows_are_the_brute_force_nearest)
{
  auto const &points = this->points;
  auto const &queries = this->queries;
  auto const &tree = this->tree;
  auto ks = this->ks();
  ks.push_back(INT_MAX);

  for (bool sort : {true, false})
  {
    Vornex::Experimental::TraversalPolicy policy;
    policy.sort_predicates = sort;
    for (int k : ks)
    {
      Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 7);
      Kokkos::View<unsigned int *, MemorySpace> values("Test::values", 1000);
      fill(offsets, 12345);
      fill(values, 777u);
      tree.queryCrs(this->space,
                    Vornex::Experimental::PrimitivesNearestK(
                        toDevice(queries, "Test::queries"), k),
                    Vornex::Experimental::ExtractPairIndexCallback{}, values,
                    offsets, policy);
      auto const rows = rowsOf(offsets, values);
      ASSERT_EQ(rows.size(), queries.size());
      for (std::size_t i = 0; i < queries.size(); ++i)
        EXPECT_TRUE(isNearestRow(points, queries[i], k, rows[i]))
            << "k = " << k << ", sort " << sort << ", query " << i;
      EXPECT_EQ(values.label(), "Test::values");
      EXPECT_EQ(offsets.label(), "Test::offsets");
    }

    // A k of its own per query, negative ones included: row capacities
    // follow each k, and a k below 0 is a row of none.
    std::vector<int> const mixed = {3, -5, 0, 7, this->n() + 3, 1, -1, INT_MAX};
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    Kokkos::View<unsigned int *, MemorySpace> values("Test::values", 3);
    fill(values, 777u);
    tree.queryCrs(this->space, nearestPredicates(queries, mixed),
                  Vornex::Experimental::ExtractPairIndexCallback{}, values,
                  offsets, policy);
    auto const rows = rowsOf(offsets, values);
    ASSERT_EQ(rows.size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i)
      EXPECT_TRUE(
          isNearestRow(points, queries[i], mixed[i % mixed.size()], rows[i]))
          << "k = " << mixed[i % mixed.size()] << ", sort " << sort
          << ", query " << i;
  }
}

// The callback front hands a predicate's neighbours over in ascending
// distance, one call each.
TYPED_TEST(NearestQuery, callback_receives_neighbours_nearest_first)
{
  auto const &points = this->points;
  auto const &queries = this->queries;
  auto const &tree = this->tree;
  int const m = queries.size();

  for (bool sort : {true, false})
    for (int k : this->ks())
    {
      Vornex::Experimental::TraversalPolicy policy;
      policy.sort_predicates = sort;
      VornexTest::RecordHits record(m, std::max(k, 1));
      tree.query(this->space,
                 Vornex::Experimental::AttachIndices<
                     Vornex::Experimental::PrimitivesNearestK<
                         Kokkos::View<typename TestFixture::Point *,
                                      MemorySpace>>,
                     int>{Vornex::Experimental::PrimitivesNearestK(
                     toDevice(queries, "Test::queries"), k)},
                 record, policy);
      auto const rows = record.rows();
      auto const counts = record.countsOnHost();
      for (int i = 0; i < m; ++i)
      {
        EXPECT_TRUE(isNearestRow(points, queries[i], k, rows[i]))
            << "k = " << k << ", sort " << sort << ", query " << i;
        EXPECT_EQ(counts[i], static_cast<int>(rows[i].size()));
      }
    }
}

// Both forms of the distance callback on a tree of points: the distance
// reported is the one by which the neighbour was ranked, bit for bit.
TYPED_TEST(NearestQuery, distance_callbacks_report_the_ranking_distances)
{
  using T = typename TestFixture::T;
  using Point = typename TestFixture::Point;
  using Tree = typename TestFixture::PointTree;
  using Pair = Vornex::Details::PairValueDistance<Point, T>;
  auto const &points = this->points;
  auto const &queries = this->queries;
  Tree const tree(this->space, toDevice(points, "Test::points"));
  auto const predicates = nearestPredicates(queries, {7, 1, this->n() + 3});

  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
  Kokkos::View<Pair *, MemorySpace> pairs("Test::pairs", 0);
  tree.queryCrs(this->space, predicates,
                Vornex::Details::CallbackWithDistance<
                    Tree, Vornex::Details::DefaultCallback, Point, true>{tree},
                pairs, offsets);
  auto const pair_rows = rowsOf(offsets, pairs);

  Kokkos::View<int *, MemorySpace> distance_offsets("Test::offsets", 0);
  Kokkos::View<T *, MemorySpace> distances("Test::distances", 0);
  tree.queryCrs(this->space, predicates,
                Vornex::Details::CallbackWithDistance<
                    Tree, Vornex::Details::DefaultCallback, T, false>{tree},
                distances, distance_offsets);
  auto const distance_rows = rowsOf(distance_offsets, distances);

  std::vector<int> const ks = {7, 1, this->n() + 3};
  for (std::size_t i = 0; i < queries.size(); ++i)
  {
    auto const expected =
        nearestDistances(points, queries[i], ks[i % ks.size()]);
    ASSERT_EQ(pair_rows[i].size(), expected.size()) << i;
    ASSERT_EQ(distance_rows[i].size(), expected.size()) << i;
    for (std::size_t e = 0; e < expected.size(); ++e)
    {
      auto const &pair = pair_rows[i][e];
      EXPECT_TRUE(sameBits(pair.distance, expected[e])) << i << ", " << e;
      EXPECT_TRUE(sameBits(fusedDistance(queries[i], pair.value), expected[e]))
          << i << ", " << e;
      EXPECT_TRUE(sameBits(distance_rows[i][e], expected[e])) << i << ", " << e;
    }
  }
}

// A sphere around the query with the k-th distance as its radius holds all
// k neighbours: the spatial search measures boxes and points as the k-nearest
// search measures its candidates, so none is lost at its box or by a
// rounding of its own.
TYPED_TEST(NearestQuery, sphere_of_the_kth_distance_holds_the_neighbours)
{
  constexpr int D = TestFixture::D;
  using T = typename TestFixture::T;
  auto const &points = this->points;
  auto const &queries = this->queries;
  auto const &tree = this->tree;
  int const k = 7;

  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
  Kokkos::View<unsigned int *, MemorySpace> values("Test::values", 0);
  tree.queryCrs(this->space,
                Vornex::Experimental::PrimitivesNearestK(
                    toDevice(queries, "Test::queries"), k),
                Vornex::Experimental::ExtractPairIndexCallback{}, values,
                offsets);
  auto const nearest = rowsOf(offsets, values);

  std::vector<Vornex::Sphere<D, T>> spheres;
  for (std::size_t i = 0; i < queries.size(); ++i)
    spheres.emplace_back(queries[i],
                         fusedDistance(queries[i], points[nearest[i].back()]));
  VornexTest::RecordHits record(queries.size(), points.size());
  tree.query(this->space, VornexTest::indexedPredicates<D, T>(spheres), record);
  auto const found = VornexTest::sortedRows(record.rows());
  for (std::size_t i = 0; i < queries.size(); ++i)
    for (unsigned int j : nearest[i])
      EXPECT_TRUE(std::binary_search(found[i].begin(), found[i].end(), j))
          << "query " << i << " misses point " << j;
}

TEST(NearestQueryEdges, pair_value_distance_is_a_plain_wire_record)
{
  using Pair3f = Vornex::Details::PairValueDistance<Vornex::Point<3, float>, float>;
  using Pair3d =
      Vornex::Details::PairValueDistance<Vornex::Point<3, double>, double>;
  static_assert(sizeof(Pair3f) == 16 && offsetof(Pair3f, distance) == 12);
  static_assert(sizeof(Pair3d) == 32 && offsetof(Pair3d, distance) == 24);
  static_assert(std::is_trivially_copyable_v<Pair3f>);
  Pair3f const pair{{1.f, 2.f, 3.f}, 4.f};
  float raw[4];
  std::memcpy(raw, &pair, sizeof(pair));
  EXPECT_EQ(std::vector<float>(raw, raw + 4),
            (std::vector<float>{1.f, 2.f, 3.f, 4.f}));
}

namespace
{

using Point3 = Vornex::Point<3, double>;
using PointTree3 = Vornex::BoundingVolumeHierarchy<MemorySpace, Point3>;
using Pair3 = Vornex::Details::PairValueDistance<Point3, double>;
using PairCallback3 =
    Vornex::Details::CallbackWithDistance<PointTree3,
                                          Vornex::Details::DefaultCallback,
                                          Point3, true>;

double const not_a_number = std::numeric_limits<double>::quiet_NaN();

struct PairRows
{
  std::vector<int> offsets;
  std::vector<Pair3> values;
};

PairRows queryPairs(PointTree3 const &tree,
                    std::vector<Vornex::Nearest<Point3>> const &predicates,
                    bool sort = true)
{
  ExecutionSpace space;
  Vornex::Experimental::TraversalPolicy policy;
  policy.sort_predicates = sort;
  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 5);
  Kokkos::View<Pair3 *, MemorySpace> values("Test::values", 9);
  fill(offsets, -7);
  tree.queryCrs(space, toDevice(predicates, "Test::predicates"),
                PairCallback3{tree}, values, offsets, policy);
  return {toHost(offsets), toHost(values)};
}

PointTree3 pointTree(std::vector<Point3> const &points)
{
  return PointTree3(ExecutionSpace{}, toDevice(points, "Test::points"));
}

// Where the candidate slices of the first m predicates start in the buffer.
template <class Buffer>
std::vector<long> sliceStarts(Buffer const &buffer, int m)
{
  Kokkos::View<long *, MemorySpace> starts("Test::starts", m);
  Kokkos::parallel_for(
      "Test::slice_starts", Kokkos::RangePolicy<ExecutionSpace>(0, m),
      KOKKOS_LAMBDA(int i) { starts(i) = buffer(i) - buffer(0); });
  return toHost(starts);
}

} // namespace

// A tree of one value has no distance test: every predicate with k >= 1
// gets the leaf once, even a NaN query (whose distance is NaN); k below 1
// gets nothing.
TEST(NearestQueryEdges, one_leaf_tree_reports_its_leaf_for_every_positive_k)
{
  auto const tree = pointTree({{1., 2., 3.}});
  auto const rows = queryPairs(tree, {{{0., 0., 0.}, 5},
                                      {{not_a_number, 0., 0.}, 1},
                                      {{1., 2., 3.}, 0},
                                      {{1., 2., 3.}, -4},
                                      {{1., 2., 5.}, 1}});
  EXPECT_EQ(rows.offsets, (std::vector<int>{0, 1, 2, 2, 2, 3}));
  ASSERT_EQ(rows.values.size(), 3u);
  for (auto const &pair : rows.values)
    EXPECT_TRUE(sameBits(pair.value, Point3{1., 2., 3.}));
  EXPECT_EQ(rows.values[0].distance, std::sqrt(14.));
  EXPECT_TRUE(std::isnan(rows.values[1].distance));
  EXPECT_EQ(rows.values[2].distance, 2.);
}

// With two leaves or more a NaN query meets no distance test and gets
// nothing; a query on a stored point finds it at +0.
TEST(NearestQueryEdges, nan_query_gets_nothing_and_an_exact_hit_is_at_zero)
{
  auto const tree = pointTree({{0., 0., 0.}, {1., 0., 0.}, {5., 0., 0.}});
  auto const rows = queryPairs(
      tree, {{{not_a_number, 0., 0.}, 2}, {{1., 0., 0.}, 2}, {{0., not_a_number, 0.}, 10}});
  EXPECT_EQ(rows.offsets, (std::vector<int>{0, 0, 2, 2}));
  ASSERT_EQ(rows.values.size(), 2u);
  EXPECT_TRUE(sameBits(rows.values[0].value, Point3{1., 0., 0.}));
  EXPECT_TRUE(sameBits(rows.values[0].distance, 0.));
  EXPECT_TRUE(sameBits(rows.values[1].value, Point3{0., 0., 0.}));
  EXPECT_EQ(rows.values[1].distance, 1.);
}

TEST(NearestQueryEdges, empty_tree_and_no_predicates_give_zero_offsets)
{
  ExecutionSpace space;
  auto const empty = pointTree({});
  auto const rows = queryPairs(empty, {{{0., 0., 0.}, 3}, {{1., 1., 1.}, 1}});
  EXPECT_EQ(rows.offsets, (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(rows.values.empty());

  auto const tree = pointTree({{0., 0., 0.}, {1., 0., 0.}});
  for (auto const &predicates :
       {Kokkos::View<Vornex::Nearest<Point3> *, MemorySpace>(),
        Kokkos::View<Vornex::Nearest<Point3> *, MemorySpace>("Test::none", 0)})
  {
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 4);
    Kokkos::View<Pair3 *, MemorySpace> values("Test::values", 4);
    VornexTest::LabelRecorder recorder;
    tree.queryCrs(space, predicates, PairCallback3{tree}, values, offsets);
    EXPECT_EQ(toHost(offsets), std::vector<int>{0});
    EXPECT_EQ(values.size(), 0u);
    EXPECT_EQ(recorder.regions(),
              (std::vector<std::string>{"Vornex::BVH::query_crs",
                                        "Vornex::CrsGraphWrapper::query::nearest",
                                        "pop", "pop"}));
  }
}

// Two leaves at exactly the k-th distance: the one inserted first keeps the
// slot, the same on every run; the row's distances are the brute-force ones.
TEST(NearestQueryEdges, ties_at_the_kth_distance_keep_one)
{
  auto const tree = pointTree(
      {{-1., 0., 0.}, {1., 0., 0.}, {0., 1., 0.}, {0., -1., 0.}, {3., 0., 0.}});
  auto const first = queryPairs(tree, {{{0., 0., 0.}, 2}, {{0., 0., 0.}, 4}});
  EXPECT_EQ(first.offsets, (std::vector<int>{0, 2, 6}));
  for (auto const &pair : first.values)
    EXPECT_EQ(pair.distance, 1.);
  for (int run = 0; run < 3; ++run)
  {
    auto const again =
        queryPairs(tree, {{{0., 0., 0.}, 2}, {{0., 0., 0.}, 4}}, run % 2);
    ASSERT_EQ(again.values.size(), first.values.size());
    for (std::size_t e = 0; e < first.values.size(); ++e)
      EXPECT_TRUE(sameBits(again.values[e].value, first.values[e].value));
  }
}

// k below 0 counts as 0 in every step: the slices of the candidate buffer
// and the preallocated rows never overlap, and the other rows are right.
TEST(NearestQueryEdges, negative_k_is_a_row_of_none)
{
  auto const tree =
      pointTree({{0., 0., 0.}, {1., 0., 0.}, {2., 0., 0.}, {3., 0., 0.}});
  auto const rows = queryPairs(tree, {{{0., 0., 0.}, 2},
                                      {{3., 0., 0.}, -3},
                                      {{3., 0., 0.}, 3},
                                      {{0., 0., 0.}, INT_MIN}});
  EXPECT_EQ(rows.offsets, (std::vector<int>{0, 2, 2, 5, 5}));
  std::vector<double> xs;
  for (auto const &pair : rows.values)
    xs.push_back(pair.value[0]);
  EXPECT_EQ(xs, (std::vector<double>{0., 1., 3., 2., 1.}));
}

// The candidate buffer's slices follow the k of the predicate each work item
// serves, through the permutations the query wraps around the list, with k
// below 1 taking no room.
TEST(NearestQueryEdges, buffer_slices_follow_the_served_predicates)
{
  ExecutionSpace space;
  using Predicates = Kokkos::View<Vornex::Nearest<Point3> *, MemorySpace>;
  using Permutation = Kokkos::View<unsigned int *, MemorySpace>;
  using Permuted = Vornex::Details::PermutedData<Predicates, Permutation>;
  auto const predicates = toDevice<Vornex::Nearest<Point3>>(
      {{{0., 0., 0.}, 4}, {{0., 0., 0.}, -2}, {{0., 0., 0.}, 10},
       {{0., 0., 0.}, 1}, {{0., 0., 0.}, 0}},
      "Test::predicates");
  Permuted const permuted{predicates,
                          toDevice<unsigned int>({3, 2, 4, 1, 0}, "Test::order")};

  // Slices of k = 1, 10, 0, -2 and 4; no slice is longer than the tree
  // holds values.
  struct Case
  {
    int num_values;
    std::vector<long> starts;
  };
  for (auto const &c : {Case{100, {0, 1, 11, 11, 11}}, Case{3, {0, 1, 4, 4, 4}}})
    EXPECT_EQ(sliceStarts(Vornex::Details::NearestBufferProvider<
                              MemorySpace, double>(space, permuted,
                                                   c.num_values),
                          5),
              c.starts)
        << c.num_values;
}

// Offsets that come in with exactly n + 1 entries keep their storage; what
// they held, however large, is overwritten and never summed.
TEST(NearestQueryEdges, stale_offsets_of_the_right_size_are_not_summed)
{
  ExecutionSpace space;
  std::vector<Point3> points;
  for (int i = 0; i < 10; ++i)
    points.push_back({double(i), 0., 0.});
  auto const tree = pointTree(points);
  auto const predicates = toDevice<Vornex::Nearest<Point3>>(
      {{{0., 0., 0.}, 5}, {{9., 0., 0.}, 5}}, "Test::predicates");
  for (int stale : {INT_MAX, INT_MIN})
  {
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 3);
    Kokkos::View<Pair3 *, MemorySpace> values("Test::values", 0);
    fill(offsets, stale);
    tree.queryCrs(space, predicates, PairCallback3{tree}, values, offsets);
    EXPECT_EQ(toHost(offsets), (std::vector<int>{0, 5, 10})) << stale;
    std::vector<double> xs;
    for (auto const &pair : toHost(values))
      xs.push_back(pair.value[0]);
    EXPECT_EQ(xs, (std::vector<double>{0., 1., 2., 3., 4., 9., 8., 7., 6., 5.}))
        << stale;
  }
}

// No slice or row is longer than the tree holds values: a k as large as an
// int answers with every value, nearest first, and so does a sum of k
// beyond the range of int.
TEST(NearestQueryEdges, huge_k_takes_the_room_of_the_tree_values)
{
  ExecutionSpace space;
  auto const tree = pointTree({{0., 0., 0.}, {1., 0., 0.}, {2., 0., 0.}});
  for (int k : {INT_MAX, INT_MAX / 2 + 1, 1 << 30})
  {
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    Kokkos::View<double *, MemorySpace> values("Test::values", 4);
    tree.queryCrs(space,
                  Vornex::Experimental::PrimitivesNearestK(
                      toDevice<Point3>({{0., 0., 0.}, {2.5, 0., 0.}}), k),
                  Vornex::Details::CallbackWithDistance<
                      PointTree3, Vornex::Details::DefaultCallback, double,
                      false>{tree},
                  values, offsets);
    EXPECT_EQ(toHost(offsets), (std::vector<int>{0, 3, 6})) << k;
    EXPECT_EQ(toHost(values), (std::vector<double>{0., 1., 2., .5, 1.5, 2.5}))
        << k;

    Kokkos::View<Vornex::Nearest<Point3> *, MemorySpace> const predicates =
        toDevice<Vornex::Nearest<Point3>>({{{0., 0., 0.}, k}, {{1., 0., 0.}, k}});
    EXPECT_EQ(sliceStarts(Vornex::Details::NearestBufferProvider<
                              MemorySpace, double>(space, predicates, 3),
                          2),
              (std::vector<long>{0, 3}))
        << k;
  }
}

// Where the slices of one call still add up beyond the range of int, the
// sum is caught in 64 bits before anything is sized from it.
TEST(NearestQueryEdges, room_beyond_int_is_an_error)
{
  ExecutionSpace space;
  std::string const message =
      "Vornex exception: total <= std::numeric_limits<int>::max(), failed at "
      "src/spatial/detail/Vornex_NearestBufferProvider:65.";
  for (int k : {INT_MAX, INT_MAX / 2 + 1})
  {
    Kokkos::View<Vornex::Nearest<Point3> *, MemorySpace> const predicates =
        toDevice<Vornex::Nearest<Point3>>({{{0., 0., 0.}, k}, {{1., 0., 0.}, k}});
    EXPECT_EQ(errorOf([&] {
                Vornex::Details::NearestBufferProvider<MemorySpace, double>(
                    space, predicates, INT_MAX);
              }),
              message)
        << k;
  }
  // At exactly the largest int the sum is fine (no launch is needed here).
  Kokkos::View<Vornex::Nearest<Point3> *, MemorySpace> const fits =
      toDevice<Vornex::Nearest<Point3>>(
          {{{0., 0., 0.}, INT_MAX / 2}, {{1., 0., 0.}, INT_MAX / 2 + 1}});
  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
  EXPECT_EQ(Vornex::Details::layOutNearestSlices(space, fits, INT_MAX, offsets,
                                                 "Test::count"),
            INT_MAX);
  EXPECT_EQ(toHost(offsets), (std::vector<int>{0, INT_MAX / 2, INT_MAX}));
}

namespace
{

bool balanced(std::vector<std::string> const &regions)
{
  int depth = 0;
  for (auto const &name : regions)
  {
    depth += (name == "pop") ? -1 : 1;
    if (depth < 0)
      return false;
  }
  return depth == 0;
}

std::vector<std::string> pushed(std::vector<std::string> const &regions)
{
  std::vector<std::string> result;
  for (auto const &name : regions)
    if (name != "pop")
      result.push_back(name);
  return result;
}

} // namespace

// The regions and kernels of the nearest road, in order, with sorting on and
// off; every region is closed. The NaN query leaves its row short, which is
// compacted.
TEST(NearestQueryEdges, regions_and_kernel_labels)
{
  ExecutionSpace space;
  auto const tree =
      pointTree({{0., 0., 0.}, {1., 0., 0.}, {2., 0., 0.}, {3., 0., 0.}});
  auto const predicates = toDevice<Vornex::Nearest<Point3>>(
      {{{0., 0., 0.}, 2}, {{3., 0., 0.}, 10}, {{not_a_number, 0., 0.}, 3}},
      "Test::predicates");

  for (bool sort : {true, false})
  {
    Vornex::Experimental::TraversalPolicy policy;
    policy.sort_predicates = sort;
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    Kokkos::View<Pair3 *, MemorySpace> values("Test::values", 0);
    VornexTest::LabelRecorder recorder;
    tree.queryCrs(space, predicates, PairCallback3{tree}, values, offsets,
                  policy);
    auto const regions = recorder.regions();
    EXPECT_TRUE(balanced(regions));
    std::vector<std::string> expected_regions = {
        "Vornex::BVH::query_crs", "Vornex::CrsGraphWrapper::query::nearest",
        "Vornex::CrsGraphWrapper::query::nearest::init_and_alloc"};
    if (sort)
      expected_regions.insert(
          expected_regions.end(),
          {"Vornex::CrsGraphWrapper::query::nearest::compute_permutation",
           "Vornex::Sorting", "Vornex::KokkosExt::sortByKey::Thrust"});
    expected_regions.insert(expected_regions.end(),
                            {"Vornex::CrsGraphWrapper::two_pass",
                             "Vornex::CrsGraphWrapper::two_pass::first_pass",
                             "Vornex::BVH::query::nearest",
                             "Vornex::CrsGraphWrapper::first_pass_postprocess",
                             "Vornex::CrsGraphWrapper::two_pass:copy_values"});
    EXPECT_EQ(pushed(regions), expected_regions) << "sort " << sort;

    auto const kernels = recorder.kernels();
    for (std::string const kernel :
         {"Vornex::CrsGraphWrapper::query::nearest::scan_queries_for_numbers_"
          "of_nearest_neighbors",
          "Vornex::NearestBufferProvider::scan_queries_for_numbers_of_"
          "neighbors",
          "Vornex::TreeTraversal::nearest",
          "Vornex::CrsGraphWrapper::copy_valid_values"})
      EXPECT_EQ(std::count(kernels.begin(), kernels.end(), kernel), 1)
          << kernel << ", sort " << sort;
    EXPECT_EQ(
        std::count(kernels.begin(), kernels.end(),
                   "Vornex::SpaceFillingCurve::project_onto_space_filling_curve"),
        sort ? 1 : 0);
    EXPECT_EQ(toHost(offsets), (std::vector<int>{0, 2, 6, 6}));
  }

  // A tree of one value: the one-leaf kernel and no candidate buffer.
  auto const one = pointTree({{0., 0., 0.}});
  VornexTest::LabelRecorder recorder;
  one.query(space, predicates, KOKKOS_LAMBDA(auto const &, auto const &){});
  auto const kernels = recorder.kernels();
  EXPECT_EQ(kernels.back(),
            "Vornex::TreeTraversal::nearest::degenerated_one_leaf_tree");
  EXPECT_EQ(std::count(kernels.begin(), kernels.end(),
                       "Vornex::NearestBufferProvider::scan_queries_for_"
                       "numbers_of_neighbors"),
            0);
  EXPECT_EQ(pushed(recorder.regions()).front(), "Vornex::BVH::query::nearest");
  EXPECT_TRUE(balanced(recorder.regions()));
}

namespace
{

// The largest number of pending nodes a search that prunes nothing needs:
// along every path, the internal nodes both of whose children are internal.
template <class Tree>
int largestStackNeed(Tree const &tree)
{
  auto const leaves = toHost(tree.leafNodes());
  auto const internals = toHost(tree.internalNodes());
  int const n = leaves.size();
  auto const rope = [&](int node) {
    return node < n ? leaves[node].rope : internals[node - n].rope;
  };
  int largest = 0;
  std::vector<std::pair<int, int>> todo = {{n, 0}};
  while (!todo.empty())
  {
    auto const [node, pending] = todo.back();
    todo.pop_back();
    largest = std::max(largest, pending);
    if (node < n)
      continue;
    int const left = internals[node - n].left_child;
    int const right = rope(left);
    int const both = (left >= n && right >= n) ? 1 : 0;
    todo.push_back({left, pending + both});
    todo.push_back({right, pending + both});
  }
  return largest;
}

} // namespace

// Points whose codes each differ from the next in one lower bit, in pairs,
// over a run of equal codes: a hierarchy deeper than 64 levels in which
// every level leaves an internal node pending. Searches that prune nothing
// walk all of it.
TYPED_TEST(NearestQuery, deep_tree_is_searched_whole)
{
  constexpr int D = TestFixture::D;
  using T = typename TestFixture::T;
  using Point = typename TestFixture::Point;
  int const bits_per_axis = (D == 3) ? 21 : 31;
  std::vector<Point> points(64, Point{});
  for (int level = 0; level < bits_per_axis; ++level)
    for (int axis = 0; axis < D; ++axis)
    {
      Point p{};
      p[axis] = std::ldexp(T(1), level - bits_per_axis);
      points.push_back(p);
      points.push_back(p);
    }
  auto const tree = VornexTest::buildTree<D, T>(points);
  ASSERT_GE(largestStackNeed(tree), 64);

  std::vector<Point> queries = {Point{}};
  std::mt19937 gen(99);
  std::uniform_real_distribution<double> uniform(0., 0.5);
  for (int i = 0; i < 20; ++i)
  {
    Point q;
    for (int d = 0; d < D; ++d)
      q[d] = static_cast<T>(std::ldexp(uniform(gen), -(i % 25)));
    queries.push_back(q);
  }
  int const n = points.size();
  for (int k : {n, 5})
  {
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    Kokkos::View<unsigned int *, MemorySpace> values("Test::values", 0);
    tree.queryCrs(
        this->space,
        Vornex::Experimental::PrimitivesNearestK(toDevice(queries), k),
        Vornex::Experimental::ExtractPairIndexCallback{}, values, offsets);
    auto const rows = rowsOf(offsets, values);
    for (std::size_t i = 0; i < queries.size(); ++i)
      EXPECT_TRUE(isNearestRow(points, queries[i], k, rows[i]))
          << "k = " << k << ", query " << i;
  }
}
