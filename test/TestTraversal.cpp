/*
 * Runs the spatial and the half traversal on small trees and compares what their callbacks record
 * with brute-force results, hand-written tables or a plain rope walk. Each traversal test builds a
 * tree, passes a recording callback through a helper that launches and then fences, and copies the
 * recorded hits or pairs to the host to compare them. Launch tests also compare the names of the
 * kernels that ran. The last tests read and write device sequences through permutations, with
 * small kernels in place of a tree.
 */
#include <Vornex_HalfTraversal.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_PermutedData.hpp>
#include <Vornex_RopeWalk.hpp>
#include <Vornex_TraversalTestSupport.hpp>
#include <Vornex_TreeTraversal.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

using VornexTest::ExecutionSpace;
using VornexTest::MemorySpace;
using Recorder = VornexTest::LabelRecorder;
using VornexTest::Cases;
using VornexTest::indexedPredicates;

// Runs the spatial traversal directly, the way the query front does: the
// predicates in their access form, the traversal object dropped at once.
template <class Tree, class Predicates, class Callback>
void traverse(Tree const &tree, Predicates const &predicates,
              Callback const &callback)
{
  using Access = Vornex::Details::AccessValues<Predicates>;
  // The constructor launches the whole traversal, so an unnamed temporary is enough. The template
  // arguments are spelled out because the tag that selects the spatial algorithm is not among the
  // constructor arguments.
  Vornex::Details::TreeTraversal<Tree, Access, Callback,
                                 Vornex::Details::SpatialPredicateTag>(
      ExecutionSpace{}, tree, Access{predicates}, callback);
  // A launch may return before its kernel has finished. Without this fence a caller could read the
  // recorded hits too early.
  ExecutionSpace{}.fence();
}

// Four points: the origin, (3, 4) twice, and a far point.
template <int D, class T>
std::vector<Vornex::Point<D, T>> smallCloud()
{
  using VornexTest::makePoint;
  // The distance from the origin to (3, 4) is exactly 5 in 2D and in 3D, since 9 + 16 = 25 has no
  // rounding in float or double. One table of expected hits therefore serves every dimension and
  // coordinate type. Points 1 and 2 are equal, so a sphere must report both or neither.
  return {makePoint<D, T>({0, 0, 0}), makePoint<D, T>({3, 4, 0}),
          makePoint<D, T>({3, 4, 0}), makePoint<D, T>({10, 10, 10})};
}

// One sphere with the indices of the smallCloud points it must report. The indices are listed in
// increasing order because they are compared with sorted rows.
template <class T>
struct SphereCase
{
  char const *name;
  std::array<double, 3> centre;
  T radius;
  std::vector<unsigned int> hits_in_small_cloud;
};

// Inclusive distances, radius 0, and what never matches.
template <class T>
std::vector<SphereCase<T>> sphereCases()
{
  T const nan = std::numeric_limits<T>::quiet_NaN();
  T const inf = std::numeric_limits<T>::infinity();
  // The two cases around 5 differ by one representable step. At T(5) points 1 and 2 lie on the
  // boundary and count as hits; at the next value towards 0 only the origin, at distance 0, is
  // left. The rows with an empty list check that a comparison with NaN or with a negative radius
  // never turns into a match.
  return {
      {"exactly at the radius", {0, 0, 0}, T(5), {0, 1, 2}},
      {"just below the radius", {0, 0, 0}, std::nextafter(T(5), T(0)), {0}},
      {"radius 0 on two equal points", {3, 4, 0}, T(0), {1, 2}},
      {"radius 0 off every point", {1, 1, 1}, T(0), {}},
      {"negative radius", {3, 4, 0}, T(-1), {}},
      {"NaN radius", {3, 4, 0}, nan, {}},
      {"NaN centre", {nan, 4, 0}, T(100), {}},
      {"infinite radius", {0, 0, 0}, inf, {0, 1, 2, 3}},
  };
}

template <class Case>
using SpatialTraversal = VornexTest::QueryTest<Case>;
TYPED_TEST_SUITE(SpatialTraversal, Cases);

// Compares the rows twice: sorted, for the right set of hits, and as recorded, for their order.
// The sorted comparison alone would accept hits in any order.
TYPED_TEST(SpatialTraversal, reports_every_hit_once_in_increasing_leaf_order)
{
  typename TestFixture::Scene const scene(3000, 1, 400, 2, 0.08);

  VornexTest::RecordHits record(scene.spheres.size(), scene.points.size());
  traverse(scene.tree, scene.predicates(), record);
  auto const rows = record.rows();

  EXPECT_EQ(VornexTest::sortedRows(rows), scene.expected());
  // Rows hold value indices, while the order under test is that of the leaves, so each index is
  // translated to its leaf position first. The strict comparison of neighbours in a row also
  // rejects a leaf that is reported twice.
  auto const position = VornexTest::leafPositions(scene.tree);
  int hits = 0;
  for (auto const &row : rows)
  {
    hits += row.size();
    for (std::size_t k = 1; k < row.size(); ++k)
      ASSERT_LT(position[row[k - 1]], position[row[k]]);
  }
  // Guards against a scene with few or no hits, where the checks above would pass while testing
  // almost nothing.
  EXPECT_GT(hits, 1000) << "the clouds should overlap";
}

// The first traversal records every hit and serves as the reference for the runs that stop after k
// hits. Both use the same tree and predicates, so a stopped row must be a prefix of the full one.
TYPED_TEST(SpatialTraversal, stop_ends_the_walk_of_that_predicate_only)
{
  typename TestFixture::Scene const scene(2000, 3, 300, 4, 0.1);
  auto const predicates = scene.predicates();
  int const n = scene.spheres.size();

  VornexTest::RecordHits all(n, scene.points.size());
  traverse(scene.tree, predicates, all);
  auto const full = all.rows();

  for (int k : {1, 2, 7})
  {
    VornexTest::RecordHits stopping(n, scene.points.size(), k);
    traverse(scene.tree, predicates, stopping);
    auto const rows = stopping.rows();
    auto const counts = stopping.countsOnHost();
    for (int i = 0; i < n; ++i)
    {
      // A predicate with fewer than k hits never reaches its stop and keeps them all. With 5 hits
      // in the full row, k = 2 expects 2 and k = 7 expects 5. Checking every predicate shows that
      // one stopping early does not cut another one short.
      std::size_t const expected = std::min<std::size_t>(k, full[i].size());
      ASSERT_EQ(counts[i], static_cast<int>(expected)) << "k " << k;
      ASSERT_TRUE(std::equal(rows[i].begin(), rows[i].end(), full[i].begin()))
          << "k " << k << ": the first hits in leaf order";
    }
  }
}

// A callback with a void return type, so it gives the traversal no decision about stopping. It
// counts calls per predicate, using the data attached to the predicate as the index. Copies of
// this functor share the same view memory, which is why the caller can read the counts from its
// own object after the traversal.
struct CountCalls
{
  Kokkos::View<int *, MemorySpace> counts;

  template <class Predicate, class Value>
  KOKKOS_FUNCTION void operator()(Predicate const &predicate,
                                  Value const &) const
  {
    // The increment is atomic so that the total stays right however the calls are spread over
    // threads.
    Kokkos::atomic_inc(&counts(Vornex::getData(predicate)));
  }
};

TYPED_TEST(SpatialTraversal, callback_returning_nothing_sees_every_hit)
{
  typename TestFixture::Scene const scene(1000, 5, 200, 6, 0.15);

  CountCalls count{Kokkos::View<int *, MemorySpace>("Test::counts",
                                                    scene.spheres.size())};
  traverse(scene.tree, scene.predicates(), count);

  auto const expected = scene.expected();
  auto const counts = VornexTest::toHost(count.counts);
  for (std::size_t i = 0; i < scene.spheres.size(); ++i)
    EXPECT_EQ(counts[i], static_cast<int>(expected[i].size())) << i;
}

TYPED_TEST(SpatialTraversal, sphere_edge_cases_on_full_and_one_leaf_trees)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;

  auto const cases = sphereCases<T>();
  std::vector<Vornex::Sphere<D, T>> spheres;
  for (auto const &c : cases)
    spheres.emplace_back(VornexTest::makePoint<D, T>(c.centre), c.radius);
  // The index attached to each sphere is its position in the case table, so row i of the results
  // belongs to cases[i].
  auto const predicates = indexedPredicates(spheres);

  auto const cloud = smallCloud<D, T>();
  VornexTest::RecordHits full(spheres.size(), 8);
  traverse(VornexTest::buildTree(cloud), predicates, full);
  auto const full_rows = VornexTest::sortedRows(full.rows());

  // One leaf holding point 1 of the cloud: it is reported with index 0
  // exactly when point 1 is.
  VornexTest::RecordHits single(spheres.size(), 8);
  traverse(VornexTest::buildTree(std::vector{cloud[1]}), predicates, single);
  auto const single_rows = single.rows();

  for (std::size_t i = 0; i < cases.size(); ++i)
  {
    EXPECT_EQ(full_rows[i], cases[i].hits_in_small_cloud) << cases[i].name;
    auto const &expected = cases[i].hits_in_small_cloud;
    // Translates the four-point expectation to the one-leaf tree. For radius 5 the list {0, 1, 2}
    // contains 1, so the single leaf must be reported as {0}; for the radius just below 5 the list
    // {0} does not, so the row must be empty.
    bool const holds =
        std::find(expected.begin(), expected.end(), 1u) != expected.end();
    EXPECT_EQ(single_rows[i],
              holds ? std::vector<unsigned int>{0} : std::vector<unsigned int>{})
        << cases[i].name;
  }
}

// Host threads read the leaves of small subtrees one after the other once a
// sphere meets their box. That reports what the walk through every box
// reports only while a leaf inside a sphere lies in boxes that meet it too;
// points and centres at infinity, NaN coordinates and coincident points are
// where that could fail. The cloud is large enough for runs and descents.
TEST(SpatialTraversalLeafRuns, report_what_the_walk_through_every_box_reports)
{
  using Point = Vornex::Point<3, float>;
  float const inf = std::numeric_limits<float>::infinity();
  float const nan = std::numeric_limits<float>::quiet_NaN();

  // The special points are appended after the 300 random ones and so take the indices 300 to 305.
  // The last two coincide, and the sphere of radius 0 is centred on them.
  auto cloud = VornexTest::randomPoints<3, float>(300, 71);
  for (Point const &extra :
       {Point{inf, 0.5f, 0.5f}, Point{-inf, 0.5f, 0.5f}, Point{inf, inf, inf},
        Point{0.5f, nan, 0.5f}, Point{0.25f, 0.25f, 0.25f},
        Point{0.25f, 0.25f, 0.25f}})
    cloud.push_back(extra);
  auto const tree = VornexTest::buildTree(cloud);

  struct Case
  {
    char const *name;
    Point centre;
    float radius;
  };
  std::vector<Case> const cases = {
      {"inside the cloud", {0.5f, 0.5f, 0.5f}, 0.2f},
      {"on two coincident points", {0.25f, 0.25f, 0.25f}, 0.f},
      {"infinite radius at the origin", {0.f, 0.f, 0.f}, inf},
      {"infinite radius at +infinity", {inf, 0.5f, 0.5f}, inf},
      {"infinite radius at -infinity", {-inf, 0.5f, 0.5f}, inf},
      {"infinite radius at the far corner", {inf, inf, inf}, inf},
      {"centre at +infinity, finite radius", {inf, 0.5f, 0.5f}, 1.f},
      {"NaN centre", {nan, 0.5f, 0.5f}, inf},
      {"NaN radius", {0.5f, 0.5f, 0.5f}, nan},
      {"covering the finite points", {0.5f, 0.5f, 0.5f}, 2.f},
  };
  std::vector<Vornex::Sphere<3, float>> spheres;
  for (auto const &c : cases)
    spheres.emplace_back(c.centre, c.radius);

  VornexTest::RecordHits record(spheres.size(), cloud.size());
  traverse(tree, indexedPredicates(spheres), record);
  auto const rows = record.rows();

  int const n = static_cast<int>(tree.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
  {
    // The reference is a rope walk run directly on the host, one sphere at a time from the root.
    // Its callback returns false to keep the walk going, so it collects every hit rather than just
    // the first.
    std::vector<unsigned int> walked;
    Vornex::Details::ropeWalk(
        tree, Vornex::Details::rootIndex(n), Vornex::Intersects(spheres[i]),
        [&](auto const &value) {
          walked.push_back(value.index);
          return false;
        });
    // Neither side is sorted, so the traversal must agree with the walk on the order of the hits
    // as well as on the set.
    EXPECT_EQ(rows[i], walked) << cases[i].name;
  }
}

// Covers the three launch paths: no kernel for an empty tree, a separate kernel for a single leaf,
// and the general one from two leaves on.
TEST(SpatialTraversalLaunch, kernel_follows_the_number_of_leaves)
{
  auto const predicates = indexedPredicates(std::vector<Vornex::Sphere<3, float>>{
      {{0.f, 0.f, 0.f}, 1.f}, {{5.f, 5.f, 5.f}, 1.f}});
  auto const p = VornexTest::makePoint<3, float>;

  struct Case
  {
    std::vector<Vornex::Point<3, float>> points;
    std::vector<std::string> kernels;
  };
  Case const cases[] = {
      {{}, {}},
      {{p({0, 0, 0})},
       {"Vornex::TreeTraversal::spatial::degenerated_one_leaf_tree"}},
      {{p({0, 0, 0}), p({5, 5, 5})}, {"Vornex::TreeTraversal::spatial"}},
  };
  for (auto const &c : cases)
  {
    auto const tree = VornexTest::buildTree(c.points);
    // A callback that stops at once: with one leaf its decision is moot.
    VornexTest::RecordHits record(2, 4, 1);
    {
      // The recorder is created after the tree and the result views, and its block ends before the
      // counts are copied, so the list compared here covers the traversal and not the kernels of
      // the setup.
      Recorder recorder;
      traverse(tree, predicates, record);
      EXPECT_EQ(recorder.kernels(), c.kernels) << c.points.size() << " leaves";
    }
    // Sphere i is centred on point i and does not reach the other point, so it has one hit exactly
    // when the tree has more than i leaves. With one leaf the counts are 1 and 0.
    auto const counts = record.countsOnHost();
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(counts[i], static_cast<int>(c.points.size() > std::size_t(i)))
          << c.points.size() << " leaves, predicate " << i;
  }
}

// Records every pair the half traversal reports, as value indices.
struct RecordPairs
{
  // Counts every reported pair, including those that found no room in the pairs view. A count
  // above the capacity is how an overflow shows up on the host.
  Kokkos::View<int, MemorySpace> count;
  Kokkos::View<unsigned int *[2], MemorySpace> pairs;

  explicit RecordPairs(int capacity)
      : count("Test::count")
      , pairs("Test::pairs", capacity)
  {}

  template <class Value>
  KOKKOS_FUNCTION void operator()(Value const &a, Value const &b) const
  {
    // The atomic fetch gives each call its own slot, so concurrent calls cannot overwrite each
    // other. With a capacity of 4, a fifth call gets slot 4, writes nothing and still raises the
    // count to 5.
    int const c = Kokkos::atomic_fetch_add(&count(), 1);
    if (c < static_cast<int>(pairs.extent(0)))
    {
      pairs(c, 0) = a.index;
      pairs(c, 1) = b.index;
    }
  }

  std::vector<std::pair<unsigned int, unsigned int>> onHost() const
  {
    int n = 0;
    Kokkos::deep_copy(n, count);
    auto const p =
        Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, pairs);
    // This check does not end the function when it fails. The loop below is therefore bounded by
    // the capacity too, so that an overflow is reported without reading past the view.
    EXPECT_LE(n, static_cast<int>(p.extent(0))) << "capacity too small";
    std::vector<std::pair<unsigned int, unsigned int>> result;
    for (int i = 0; i < std::min<int>(n, p.extent(0)); ++i)
      result.emplace_back(p(i, 0), p(i, 1));
    return result;
  }
};

template <class Tree, class T>
void halfTraverse(Tree const &tree, RecordPairs const &record, T radius)
{
  // As with the spatial traversal, constructing the temporary does the work. The getter hands the
  // traversal the same radius for every leaf.
  Vornex::Details::HalfTraversal(ExecutionSpace{}, tree, record,
                                 Vornex::Details::WithinRadiusGetter<T>{radius});
  ExecutionSpace{}.fence();
}

// Unordered pairs as (smaller, larger) index, sorted.
std::vector<std::pair<unsigned int, unsigned int>>
normalised(std::vector<std::pair<unsigned int, unsigned int>> pairs)
{
  // The bindings are references, so the swap changes the stored pairs. Sorting keeps duplicates,
  // so a pair reported as (1, 2) and again as (2, 1) becomes two equal neighbours and still fails
  // a comparison with the expected list.
  for (auto &[a, b] : pairs)
    if (b < a)
      std::swap(a, b);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Tests each i < j once with the library's own intersection predicate, so the boundary is treated
// as in the traversal. The loops produce pairs already ordered as normalised() would leave them,
// and the result can be compared directly.
template <int D, class T>
std::vector<std::pair<unsigned int, unsigned int>>
bruteForcePairs(std::vector<Vornex::Point<D, T>> const &points, T radius)
{
  std::vector<std::pair<unsigned int, unsigned int>> result;
  for (unsigned int i = 0; i < points.size(); ++i)
    for (unsigned int j = i + 1; j < points.size(); ++j)
      if (Vornex::Details::intersects(Vornex::Sphere<D, T>{points[i], radius},
                                      points[j]))
        result.emplace_back(i, j);
  return result;
}

template <class Case>
using HalfTraversal = VornexTest::QueryTest<Case>;
TYPED_TEST_SUITE(HalfTraversal, Cases);

TYPED_TEST(HalfTraversal, reports_each_close_pair_once_first_leaf_first)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;

  auto const points = VornexTest::randomPoints<D, T>(3000, 7);
  auto const tree = VornexTest::buildTree(points);
  T const radius = D == 2 ? T(0.02) : T(0.06);

  // Far fewer than the 3000 * 2999 / 2 = 4498500 possible pairs. A traversal that reports much too
  // much trips the capacity check in onHost().
  RecordPairs record(200000);
  halfTraverse(tree, record, radius);
  auto const pairs = record.onHost();

  // The order within a pair has to be checked on the raw pairs, because normalised() reorders them
  // by value index and loses which leaf came first.
  auto const position = VornexTest::leafPositions(tree);
  for (auto const &[a, b] : pairs)
    ASSERT_LT(position[a], position[b]) << a << ", " << b;
  auto const expected = bruteForcePairs(points, radius);
  EXPECT_EQ(normalised(pairs), expected);
  EXPECT_GT(expected.size(), 1000u) << "the radius should pair many points";
}

TYPED_TEST(HalfTraversal, radius_edge_cases)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;

  auto const tree = VornexTest::buildTree(smallCloud<D, T>());
  using Pairs = std::vector<std::pair<unsigned int, unsigned int>>;
  struct Case
  {
    char const *name;
    T radius;
    Pairs pairs;
  };
  // The three near points have the mutual distances 5, 5 and 0, and the far point is more than 5
  // away from each of them. The pair (1, 2) therefore survives every radius from 0 up, while the
  // two pairs with the origin need the full 5.
  Case const cases[] = {
      {"exactly the distance", T(5), {{0, 1}, {0, 2}, {1, 2}}},
      {"just below the distance", std::nextafter(T(5), T(0)), {{1, 2}}},
      {"radius 0 pairs equal points", T(0), {{1, 2}}},
      {"negative radius", T(-1), {}},
      {"NaN radius", std::numeric_limits<T>::quiet_NaN(), {}},
  };
  for (auto const &c : cases)
  {
    RecordPairs record(16);
    halfTraverse(tree, record, c.radius);
    EXPECT_EQ(normalised(record.onHost()), c.pairs) << c.name;
  }
}

// With coincident points every distance is 0 and all boxes are equal, so geometry cannot prune
// anything. Only the leaf order keeps a pair from being reported from both sides or a leaf from
// meeting itself.
TEST(HalfTraversalIdentical, n_equal_points_give_every_pair_once)
{
  for (int n : {2, 3, 17, 300})
  {
    std::vector<Vornex::Point<3, double>> points(n, {0.5, 0.25, 1.});
    auto const tree = VornexTest::buildTree(points);
    // Room for all pairs and one more: for n = 17 that is 136 + 1. A single surplus pair is then
    // stored and visible to the checks below.
    RecordPairs record(n * (n - 1) / 2 + 1);
    halfTraverse(tree, record, 0.);
    auto const pairs = normalised(record.onHost());

    ASSERT_EQ(pairs.size(), std::size_t(n) * (n - 1) / 2) << n << " points";
    // Works only because the pairs are sorted, which puts equal ones side by side. The right total
    // alone could hide one pair missing and another one doubled.
    EXPECT_TRUE(std::adjacent_find(pairs.begin(), pairs.end()) == pairs.end())
        << n << " points: a pair was reported twice";
    for (auto const &[a, b] : pairs)
      ASSERT_NE(a, b) << "a leaf was paired with itself";
  }
}

TEST(HalfTraversalLaunch, fewer_than_two_leaves_launch_nothing)
{
  auto const p = VornexTest::makePoint<2, float>;
  for (auto const &points : {std::vector<Vornex::Point<2, float>>{},
                             std::vector<Vornex::Point<2, float>>{p({1, 1, 0})},
                             std::vector<Vornex::Point<2, float>>{
                                 p({1, 1, 0}), p({1, 1, 0})}})
  {
    auto const tree = VornexTest::buildTree(points);
    RecordPairs record(4);
    // Created after the tree and the pair views so that their setup is not in the list. The kernel
    // names are compared before onHost() runs, which keeps its copies out of the comparison.
    Recorder recorder;
    halfTraverse(tree, record, 1.f);
    auto const expected =
        points.size() < 2
            ? std::vector<std::string>{}
            : std::vector<std::string>{"Vornex::Experimental::HalfTraversal"};
    EXPECT_EQ(recorder.kernels(), expected) << points.size() << " leaves";
    EXPECT_EQ(record.onHost().size(), points.size() < 2 ? 0u : 1u);
  }
}

// Element i of a permuted sequence, read on the device.
template <class Sequence>
auto readAll(Sequence const &sequence, int n)
{
  using Element = std::remove_cvref_t<decltype(sequence(0))>;
  // The element type comes from an unevaluated call, so the host does not touch device data to
  // find it. References are stripped because a permuted sequence may return one, and a view needs
  // a plain value type.
  Kokkos::View<Element *, MemorySpace> out("Test::read", n);
  Kokkos::parallel_for(
      "Test::read", Kokkos::RangePolicy<ExecutionSpace>(0, n),
      KOKKOS_LAMBDA(int i) { out(i) = sequence(i); });
  return VornexTest::toHost(out);
}

template <class Sequence, class Values>
void writeAll(Sequence const &sequence, Values const &values)
{
  // The sequence is const but its elements are not: the assignment goes through the reference the
  // call returns into the underlying data. The fence makes the writes visible to the host reads
  // that follow.
  Kokkos::parallel_for(
      "Test::write", Kokkos::RangePolicy<ExecutionSpace>(0, values.extent(0)),
      KOKKOS_LAMBDA(int i) { sequence(i) = values(i); });
  ExecutionSpace{}.fence();
}

using IntView = Kokkos::View<int *, MemorySpace>;
using PermutationView = Kokkos::View<unsigned int *, MemorySpace>;

TEST(PermutedData, reads_and_writes_through_the_permutation)
{
  auto const data = VornexTest::toDevice(std::vector{10, 20, 30, 40}, "data");
  auto const permutation =
      VornexTest::toDevice(std::vector<unsigned int>{2, 0, 3, 1}, "perm");
  Vornex::Details::PermutedData<IntView, PermutationView> const permuted{
      data, permutation};

  EXPECT_EQ(permuted.size(), 4u);
  // Element i is data(permutation(i)), so the permutation (2, 0, 3, 1) reads 30, 10, 40, 20.
  // Writing 7, 8, 9, 6 sends 7 to slot 2, 8 to slot 0, 9 to slot 3 and 6 to slot 1, which leaves
  // the data as 8, 6, 7, 9.
  EXPECT_EQ(readAll(permuted, 4), (std::vector{30, 10, 40, 20}));
  writeAll(permuted, VornexTest::toDevice(std::vector{7, 8, 9, 6}, "new"));
  EXPECT_EQ(VornexTest::toHost(data), (std::vector{8, 6, 7, 9}));

  // Iota maps each index to itself, so reads and writes go straight to the data. The expected
  // values are those left by the permuted write above, so these steps depend on their order.
  Vornex::Details::PermutedData<IntView, Vornex::Details::Iota<MemorySpace>> const
      identity{data, {4}};
  EXPECT_EQ(readAll(identity, 4), (std::vector{8, 6, 7, 9}));
  writeAll(identity, VornexTest::toDevice(std::vector{1, 2, 3, 4}, "new"));
  EXPECT_EQ(VornexTest::toHost(data), (std::vector{1, 2, 3, 4}));
}

TEST(PermutedData, size_is_the_size_of_the_data)
{
  auto const permutation =
      VornexTest::toDevice(std::vector<unsigned int>{0, 1, 2, 3, 4}, "perm");
  using Permuted = Vornex::Details::PermutedData<IntView, PermutationView>;
  // The permutation has 5 entries and the Iota below 10, both more than the data, so a size taken
  // from either would fail here. A default-constructed view counts as empty.
  EXPECT_EQ((Permuted{IntView(), permutation}.size()), 0u);
  EXPECT_EQ((Permuted{IntView("empty", 0), permutation}.size()), 0u);
  EXPECT_EQ((Permuted{IntView("three", 3), permutation}.size()), 3u);
  EXPECT_EQ((Vornex::Details::PermutedData<IntView,
                                           Vornex::Details::Iota<MemorySpace>>{
                 IntView("three", 3), {10}}
                 .size()),
            3u);
}

TEST(PermutedData, neighbours_of_the_underlying_offset_stay_reachable)
{
  // Row offsets (0, 2, 5, 9) in processing order (2, 0, 1): position 0 is the
  // offset 5 of row 2, whose next underlying offset is 9.
  auto const offsets = VornexTest::toDevice(std::vector{0, 2, 5, 9}, "offsets");
  auto const permutation =
      VornexTest::toDevice(std::vector<unsigned int>{2, 0, 1}, "perm");
  Vornex::Details::PermutedData<IntView, PermutationView> const permuted{
      offsets, permutation};

  IntView capacity("Test::capacity", 3);
  Kokkos::parallel_for(
      "Test::capacity", Kokkos::RangePolicy<ExecutionSpace>(0, 3),
      KOKKOS_LAMBDA(int i) {
        // The start must be bound as a reference to the element in the offsets view. A copied
        // value would have no next offset behind its address. Position 1 is row 0, giving 2 - 0 =
        // 2, and position 2 is row 1, giving 5 - 2 = 3. The closing offset 9 makes the step valid
        // for the last row.
        auto const &start = permuted(i);
        capacity(i) = (&start)[1] - start;
      });
  EXPECT_EQ(VornexTest::toHost(capacity), (std::vector{4, 2, 3}));
}

TEST(PermutedData, attached_indices_compose_with_nested_permutations)
{
  // Radii name the caller's positions.
  std::vector<VornexTest::SpherePredicate<2, float>> predicates;
  for (int i = 0; i < 4; ++i)
    predicates.emplace_back(Vornex::Sphere<2, float>{{0.f, 0.f}, float(i)});
  auto const view = VornexTest::toDevice(predicates, "Test::predicates");
  auto const p1 =
      VornexTest::toDevice(std::vector<unsigned int>{2, 0, 3, 1}, "p1");
  auto const p2 =
      VornexTest::toDevice(std::vector<unsigned int>{1, 3, 0, 2}, "p2");

  using Inner = Vornex::Details::PermutedData<decltype(view), PermutationView>;
  using Attached = Vornex::Details::AccessValues<
      Vornex::Experimental::AttachIndices<Inner, int>>;
  // The indices are attached between the two permutations, so they number the positions of the
  // inner sequence. The outer permutation then moves predicate and index together.
  Attached const attached{{Inner{view, p1}}};
  Vornex::Details::PermutedData<Attached, PermutationView> const outer{attached,
                                                                      p2};

  Kokkos::View<int *[2], MemorySpace> out("Test::out", 4);
  Kokkos::parallel_for(
      "Test::read", Kokkos::RangePolicy<ExecutionSpace>(0, 4),
      KOKKOS_LAMBDA(int j) {
        // For j = 0, p2 gives 1 and p1 at 1 gives 0, so the radius is 0 and the attached index 1.
        // For j = 1, p2 gives 3 and p1 at 3 gives 1, so the radius is 1 and the index 3.
        auto const predicate = outer(j);
        out(j, 0) = static_cast<int>(Vornex::getGeometry(predicate).radius);
        out(j, 1) = Vornex::getData(predicate);
      });
  auto const h = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, out);
  // Host copies of p1 and p2, since the device views may not be readable here. They must hold the
  // same values as the views above.
  std::vector<unsigned int> const v1{2, 0, 3, 1};
  std::vector<unsigned int> const v2{1, 3, 0, 2};
  for (int j = 0; j < 4; ++j)
  {
    EXPECT_EQ(h(j, 0), static_cast<int>(v1[v2[j]])) << j;
    EXPECT_EQ(h(j, 1), static_cast<int>(v2[j])) << j;
  }
}

} // namespace
