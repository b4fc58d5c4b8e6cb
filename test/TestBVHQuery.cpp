/*
 * Runs spatial queries on the tree and checks them from two sides: the hits a callback receives
 * and the profiling events the query emits. The result tests send hits into a recorder, read them
 * back as one row for each predicate and compare the rows with a brute-force answer. The label
 * test keeps a label recorder alive around one query, filters its events by kind and replays
 * region pushes and pops to learn where each kernel ran. Rows are sorted before they meet brute
 * force, because the tree reports hits in its own order.
 */
#include <Vornex_BVH.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TraversalPolicy.hpp>
#include <Vornex_TraversalTestSupport.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace
{

using VornexTest::ExecutionSpace;
using VornexTest::MemorySpace;
using Recorder = VornexTest::LabelRecorder;
using Vornex::Experimental::TraversalPolicy;

using VornexTest::Cases;
using VornexTest::indexedPredicates;
using VornexTest::spheresAround;

// Callers pass the number of points as the capacity, which is the most hits a single predicate can
// have.
template <class Tree, class Predicates>
std::vector<std::vector<unsigned int>>
queryRows(Tree const &tree, Predicates const &predicates, int n,
          int capacity, TraversalPolicy const &policy)
{
  VornexTest::RecordHits record(n, capacity);
  tree.query(ExecutionSpace{}, predicates, record, policy);
  // Kokkos kernels may still be running when the call that started them returns. Both
  // default-constructed spaces mean the same default instance, so this waits for the query before
  // the rows are read.
  ExecutionSpace{}.fence();
  return record.rows();
}

template <class Case>
using BVHQuery = VornexTest::QueryTest<Case>;
TYPED_TEST_SUITE(BVHQuery, Cases);

TYPED_TEST(BVHQuery, sorting_changes_nothing_a_callback_can_see)
{
  typename TestFixture::Scene const scene(4000, 11, 600, 12, 0.07);
  auto const predicates = scene.predicates();
  int const n = scene.spheres.size();
  int const capacity = scene.points.size();

  // The two policies differ only in the sort flag; the buffer size stays 0 in both.
  auto const sorted =
      queryRows(scene.tree, predicates, n, capacity, TraversalPolicy{0, true});
  auto const unsorted = queryRows(scene.tree, predicates, n, capacity,
                                  TraversalPolicy{0, false});

  // One predicate's walk is the same either way, so its hits come in the
  // same order; the indices are the caller's in both cases.
  EXPECT_EQ(sorted, unsorted);
  // Equal results could still be equally wrong, so one of them is held against the expected rows
  // as well; by the equality above that covers both.
  auto const expected = scene.expected();
  EXPECT_EQ(VornexTest::sortedRows(sorted), expected);
  std::size_t hits = 0;
  for (auto const &row : expected)
    hits += row.size();
  // Keeps the test from passing on nearly empty rows, which would agree whatever the query did.
  EXPECT_GT(hits, 1000u) << "the clouds should overlap";
}

TYPED_TEST(BVHQuery, predicates_from_an_adaptor_are_ordered_in_place)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;

  auto const points = VornexTest::randomPoints<D, T>(3000, 13);
  auto const tree = VornexTest::buildTree(points);
  auto const centres = VornexTest::randomPoints<D, T>(500, 14);
  T const radius = 0.1;
  // No array of spheres exists here: the adaptor combines the centres with one shared radius. The
  // radius is converted to T once, so that the adaptor and brute force use the same rounded value
  // of 0.1.
  Vornex::Experimental::AttachIndices<
      Vornex::Experimental::PrimitivesWithRadius<
          Kokkos::View<Vornex::Point<D, T> *, MemorySpace>>>
      predicates{{VornexTest::toDevice(centres, "Test::centres"), radius}};

  auto const sorted = queryRows(tree, predicates, centres.size(),
                                points.size(), TraversalPolicy{});
  EXPECT_EQ(VornexTest::sortedRows(sorted),
            VornexTest::bruteForce(points, spheresAround(centres, radius)));
}

TYPED_TEST(BVHQuery, stop_counts_with_sorting_on)
{
  typename TestFixture::Scene const scene(2000, 15, 300, 16, 0.1);
  auto const expected = scene.expected();

  // With k = 3, a predicate with ten matches has to count 3 and one with two matches has to count
  // 2: stopping one predicate must not cut short another.
  for (int k : {1, 3})
  {
    VornexTest::RecordHits record(scene.spheres.size(), scene.points.size(),
                                  k);
    scene.tree.query(ExecutionSpace{}, scene.predicates(), record,
                     TraversalPolicy{});
    auto const counts = record.countsOnHost();
    // k is an int and size() is not, so std::min needs its type spelled out.
    for (std::size_t i = 0; i < scene.spheres.size(); ++i)
      ASSERT_EQ(counts[i],
                static_cast<int>(std::min<std::size_t>(k, expected[i].size())))
          << "k " << k << ", predicate " << i;
  }
}

TEST(BVHQueryDegenerate, coincident_values_and_predicates_outside_the_bounds)
{
  // The tree's bounds are a single point, so every predicate gets the same
  // code; predicates far outside clamp to the box and match nothing.
  std::vector<Vornex::Point<3, float>> const points(50, {1.f, 2.f, 3.f});
  auto const tree = VornexTest::buildTree(points);
  std::vector<Vornex::Sphere<3, float>> const spheres{
      {{1.f, 2.f, 3.f}, 0.f},
      {{100.f, 200.f, 300.f}, 1.f},
      {{-100.f, 2.f, 3.f}, 10.f},
      {{1.f, 2.f, 4.f}, 1.f},
  };
  auto const rows = queryRows(tree, indexedPredicates(spheres), spheres.size(),
                              points.size(), TraversalPolicy{});
  EXPECT_EQ(VornexTest::sortedRows(rows),
            VornexTest::bruteForce(points, spheres));
  // Row 0 is a sphere of radius 0 on the points and row 3 touches them exactly (4 - 3 equals its
  // radius 1). Both must match all 50 copies, so the boundary belongs to the sphere.
  EXPECT_EQ(rows[0].size(), 50u);
  EXPECT_EQ(rows[3].size(), 50u);
}

// The region names open when each kernel starts, replaying pushes and pops.
std::vector<std::vector<std::string>>
regionStackAtKernels(std::vector<Recorder::Event> const &events,
                     std::vector<std::string> &stack_at_end)
{
  std::vector<std::vector<std::string>> result;
  std::vector<std::string> stack;
  for (auto const &e : events)
  {
    // A pop with nothing open is skipped, so pop_back() is not called on an empty vector. Each
    // entry of the result is a copy of the stack, in the order the kernels started.
    if (e.kind == Recorder::Kind::PushRegion)
      stack.push_back(e.name);
    else if (e.kind == Recorder::Kind::PopRegion && !stack.empty())
      stack.pop_back();
    else if (e.kind == Recorder::Kind::ParallelFor)
      result.push_back(stack);
  }
  stack_at_end = stack;
  return result;
}

TEST(BVHQueryLabels, regions_and_kernels_by_tree_size_predicates_and_policy)
{
  std::string const region = "Vornex::BVH::query::spatial";
  std::string const ordering = region + "::compute_permutation";
  std::string const one_leaf =
      "Vornex::TreeTraversal::spatial::degenerated_one_leaf_tree";
  std::string const full = "Vornex::TreeTraversal::spatial";

  struct Case
  {
    int leaves;
    int predicates;
    bool sort;
    std::string traversal; // empty: nothing may run at all
  };
  // Leaf counts 0, 1 and 5 lead to the three outcomes: nothing to run, the one-leaf kernel and the
  // full traversal.
  Case const cases[] = {
      {0, 3, true, ""},   {0, 3, false, ""},      {5, 0, true, ""},
      {5, 0, false, ""},  {0, 0, true, ""},       {1, 3, true, one_leaf},
      {1, 3, false, one_leaf}, {5, 3, true, full}, {5, 3, false, full},
  };

  for (auto const &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.leaves) + " leaves, " +
                 std::to_string(c.predicates) + " predicates, sorting " +
                 (c.sort ? "on" : "off"));
    VornexTest::QueryScene<3, double> const scene(c.leaves, 17, c.predicates,
                                                  18, 1.);
    auto const predicates = scene.predicates();
    // Eight slots hold any row, since the largest tree has five leaves; the recorder gets at least
    // one row even without predicates.
    VornexTest::RecordHits record(std::max(c.predicates, 1), 8);

    std::vector<Recorder::Event> events;
    {
      // The events are copied out before the recorder goes out of scope at the end of this block.
      Recorder recorder;
      scene.tree.query(ExecutionSpace{}, predicates, record,
                       TraversalPolicy{0, c.sort});
      events = recorder.all();
    }
    // Keeps the order of the events, so front() and back() below mean first and last in time.
    auto const kinds = [&](Recorder::Kind kind) {
      std::vector<std::string> names;
      for (auto const &e : events)
        if (e.kind == kind)
          names.push_back(e.name);
      return names;
    };
    auto const kernels = kinds(Recorder::Kind::ParallelFor);
    auto const pushes = kinds(Recorder::Kind::PushRegion);

    if (c.traversal.empty())
    {
      // A query with nothing to do still opens and closes its region, but starts no kernel and
      // allocates nothing.
      EXPECT_EQ(pushes, std::vector<std::string>{region});
      EXPECT_EQ(kinds(Recorder::Kind::PopRegion).size(), 1u);
      EXPECT_TRUE(kernels.empty());
      EXPECT_TRUE(kinds(Recorder::Kind::ParallelReduce).empty());
      EXPECT_TRUE(kinds(Recorder::Kind::Allocation).empty());
      auto const counts = record.countsOnHost();
      EXPECT_TRUE(std::all_of(counts.begin(), counts.end(),
                              [](int n) { return n == 0; }));
      continue;
    }

    // An assertion that ends the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.back(), c.traversal);
    EXPECT_EQ(std::count(kernels.begin(), kernels.end(), one_leaf) +
                  std::count(kernels.begin(), kernels.end(), full),
              1);
    std::vector<std::string> stack_at_end;
    auto const stacks = regionStackAtKernels(events, stack_at_end);
    // The last kernel is the traversal, so this also shows that the ordering region was closed
    // before it started.
    EXPECT_EQ(stacks.back(), std::vector<std::string>{region})
        << "the traversal runs in the query's region alone";
    EXPECT_TRUE(stack_at_end.empty()) << "every region is closed";
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.front(), region);

    bool const ordered =
        std::find(pushes.begin(), pushes.end(), ordering) != pushes.end();
    EXPECT_EQ(ordered, c.sort);
    auto const allocations = kinds(Recorder::Kind::Allocation);
    EXPECT_EQ(std::count(allocations.begin(), allocations.end(),
                         "Vornex::Sorting::permute"),
              c.sort ? 1 : 0);
    if (!c.sort)
    {
      // Without sorting the traversal is the only kernel, and there is no permutation to allocate.
      EXPECT_EQ(kernels, std::vector<std::string>{c.traversal});
      EXPECT_TRUE(allocations.empty());
    }
  }
}

} // namespace
