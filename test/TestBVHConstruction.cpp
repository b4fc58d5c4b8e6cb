/*
 * Tests how a bounding volume hierarchy is built, first stage by stage and then through the tree's
 * constructor. Sorted codes go through generate() to the hierarchy stage and come back as host
 * records, while the scene box stage is called directly. Full trees are copied to the host by
 * HostTree, and checkStructure() then uses ropeWalk() to compare links and boxes with the leaves.
 * Nodes share one numbering: with n leaves, leaf j is node j, internal slot k is node n + k, and a
 * link of -1 ends the walk. A LabelRecorder sees what runs while it exists, so where it is created
 * decides which kernels, regions and allocations a test can list.
 */
#include <Vornex_AccessTraits.hpp>
#include <Vornex_BVH.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_TreeConstruction.hpp>

#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestCases.hpp>
#include <Vornex_TestCoordinates.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using Kind = VornexTest::LabelRecorder::Kind;
using Vornex::Experimental::DefaultIndexableGetter;
using VornexTest::box;
using VornexTest::Cases;
using VornexTest::point;
using VornexTest::randomPoints;
using VornexTest::toDevice;
using VornexTest::toHost;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Bitwise comparison of boxes, for coordinates that must agree exactly and
// may hold the empty box's extremes or NaN.
template <int D, class T>
bool sameBits(Vornex::Box<D, T> const &a, Vornex::Box<D, T> const &b)
{
  // The corners are compared one coordinate at a time, D times for each box. Equal bits make NaN
  // match the same NaN, but 0.0 and -0.0 count as different here.
  for (int d = 0; d < D; ++d)
    if (std::memcmp(&a.min_corner[d], &b.min_corner[d], sizeof(T)) != 0 ||
        std::memcmp(&a.max_corner[d], &b.max_corner[d], sizeof(T)) != 0)
      return false;
  return true;
}

template <int D, class T>
::testing::AssertionResult boxesEqual(Vornex::Box<D, T> const &a,
                                      Vornex::Box<D, T> const &b)
{
  // Either test is enough. The bitwise one accepts a NaN, which never equals itself numerically,
  // and a numeric one accepts 0.0 against -0.0, whose sign bits differ.
  if (sameBits(a, b) || a == b)
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  // Prints a and then b, each as its minimum corner, a bar and its maximum corner, so a failed
  // expectation shows both boxes in argument order.
  for (auto const *x : {&a, &b})
  {
    failure << "[";
    for (int d = 0; d < D; ++d)
      failure << x->min_corner[d] << " ";
    failure << "| ";
    for (int d = 0; d < D; ++d)
      failure << x->max_corner[d] << " ";
    failure << "] ";
  }
  return failure;
}

// The node records of a hierarchy, on the host.
template <class Tree>
struct HostTree
{
  std::vector<typename Tree::leaf_node_type> leaves;
  // Slot 0 is the root of a tree with two or more values. A tree of one value has no internal
  // nodes, and this vector is then empty.
  std::vector<typename Tree::internal_node_type> internals;

  explicit HostTree(Tree const &tree)
      : leaves(toHost(tree.leafNodes()))
      , internals(toHost(tree.internalNodes()))
  {}
};

// Walks the tree without a stack, from the root through left children and
// ropes, and returns the combined indices in the order visited.
template <class Leaf, class Internal>
std::vector<int> ropeWalk(std::vector<Leaf> const &leaves,
                          std::vector<Internal> const &internals)
{
  // Needs at least one leaf, since the start node is read before anything else is checked.
  int const n = leaves.size();
  std::vector<int> visited;
  // With n leaves the root is internal slot 0, which is node n. A single leaf is its own root,
  // node 0.
  int node = (n == 1) ? 0 : n;
  // A correct walk has 2n - 1 nodes. The size limit ends a walk caught in a cycle, and lets it
  // grow past 2n - 1 first, so that the caller's size check fails instead of the test hanging.
  while (node != -1 && visited.size() <= 2 * leaves.size())
  {
    visited.push_back(node);
    // An internal node is always entered through its left child, and a leaf hands over to its
    // rope, which is the next subtree in order. The right child needs no link of its own: it is
    // where the left subtree's last leaf leads.
    node = (node < n) ? leaves[node].rope : internals[node - n].left_child;
  }
  return visited;
}

// Checks what every hierarchy of n >= 2 values must satisfy: the walk meets
// every node once, leaves in ascending order, and every internal box is the
// union of the indexables of the leaves below it.
template <class Leaf, class Internal>
void checkStructure(std::vector<Leaf> const &leaves,
                    std::vector<Internal> const &internals)
{
  int const n = leaves.size();
  // The ASSERT macros return from this function only, so a caller carries on after a fatal failure
  // here.
  ASSERT_GE(n, 2);
  // A binary tree with n leaves and two children at each internal node has n - 1 internal nodes,
  // hence 2n - 1 nodes in all. For n = 5 that is 4 and 9.
  ASSERT_EQ(internals.size(), leaves.size() - 1);
  auto const walk = ropeWalk(leaves, internals);
  ASSERT_EQ(walk.size(), std::size_t(2 * n - 1));
  // The inverse of the walk: position[node] is the step at which the node was met, and -1 means
  // not met yet. Since 2n - 1 different nodes in range are met in 2n - 1 steps, no entry stays at
  // -1 after the loop.
  std::vector<int> position(2 * n - 1, -1);
  int expected_leaf = 0;
  for (int i = 0; i < 2 * n - 1; ++i)
  {
    ASSERT_GE(walk[i], 0);
    ASSERT_LT(walk[i], 2 * n - 1);
    ASSERT_EQ(position[walk[i]], -1) << "node " << walk[i] << " met twice";
    position[walk[i]] = i;
    if (walk[i] < n)
    {
      // The counter moves on only at leaves, so leaf 0 must be met first, then leaf 1, however
      // many internal nodes lie between them.
      ASSERT_EQ(walk[i], expected_leaf++);
    }
  }
  // A subtree is the stretch of the walk from its root up to its rope.
  for (int k = 0; k < n - 1; ++k)
  {
    int const begin = position[n + k];
    // The walk above goes down at each internal node and so never follows an internal rope. Those
    // ropes are tested here, because a wrong one gives a wrong stretch and, with it, usually a
    // different box.
    int const rope = internals[k].rope;
    // A rope of -1 means that the subtree reaches the end of the walk. In the worked example
    // below, node 6 is met at step 1 and its rope 7 at step 4, so its subtree is steps 1 to 3:
    // nodes 6, 0 and 1.
    int const end = (rope == -1) ? 2 * n - 1 : position[rope];
    ASSERT_LT(begin, end);
    // A default box is empty, with its minimum at the largest number and its maximum at the
    // lowest, so the first expand() sets both corners.
    typename Internal::bounding_volume_type expected;
    for (int i = begin; i < end; ++i)
      if (walk[i] < n)
        Vornex::Details::expand(
            expected, DefaultIndexableGetter{}(leaves[walk[i]].value));
    ASSERT_TRUE(boxesEqual(internals[k].bounding_volume, expected))
        << "internal node " << k;
  }
}

// Generation over given codes

using Point3 = Vornex::Point<3, float>;
using Box3 = Vornex::Box<3, float>;
using Leaf3 = Vornex::Details::LeafNode<Point3>;
using Internal3 = Vornex::Details::InternalNode<Box3>;

// Host copies of what one call to generateHierarchy() wrote, so the expectations can read them
// without touching device memory.
struct Generated
{
  std::vector<Leaf3> leaves;
  std::vector<Internal3> internals;
  Box3 bounds;
};

// Runs the hierarchy stage alone, without scene box, curve or sort. The codes must already be
// ascending, there must be at least two, and points needs one entry per code.
Generated generate(std::vector<std::uint64_t> const &codes,
                   std::vector<Point3> const &points)
{
  int const n = codes.size();
  // With the identity permutation leaf j holds points[j], so the expected leaf values can be read
  // straight from the input.
  std::vector<unsigned int> identity(n);
  for (int i = 0; i < n; ++i)
    identity[i] = i;
  auto const values = toDevice(points);
  auto const permutation = toDevice(identity, "Test::permutation");
  // std::uint64_t may be unsigned long, which is a different type from unsigned long long even at
  // the same width, so the codes are copied element by element.
  std::vector<unsigned long long> const codes_ull(codes.begin(), codes.end());
  auto const sorted_codes = toDevice(codes_ull, "Test::codes");
  Kokkos::View<Leaf3 *, MemorySpace> leaves("Test::leaves", n);
  Kokkos::View<Internal3 *, MemorySpace> internals("Test::internals", n - 1);
  Generated result;
  Vornex::Details::TreeConstruction::generateHierarchy(
      ExecutionSpace{}, values, DefaultIndexableGetter{}, permutation,
      sorted_codes, leaves, internals, result.bounds);
  result.leaves = toHost(leaves);
  result.internals = toHost(internals);
  return result;
}

// In binary the codes are 001, 010, 100, 101, 101. The highest bit splits leaves 0-1 from 2-4, the
// lowest then splits leaf 2 from 3-4, and the equal pair is split by position. This gives slot 1
// the run 0-1, slot 2 the run 2-4 and slot 3 the run 3-4; a slot's number is one end of its run.
TEST(HierarchyGeneration, worked_example_record_for_record)
{
  std::vector<Point3> const points = {
      point<3, float>({0, 0, 0}), point<3, float>({1, 0, 0}),
      point<3, float>({4, 1, 0}), point<3, float>({5, 2, 1}),
      point<3, float>({5, 2, 3})};
  VornexTest::LabelRecorder recorder;
  auto const tree = generate({1, 2, 4, 5, 5}, points);

  // Ropes are node numbers, and with five leaves node 7 is slot 2 and node 8 is slot 3. Leaf 1
  // ends the left half and so leads to node 7, the right child of the root.
  int const leaf_ropes[] = {1, 7, 8, 4, -1};
  for (int j = 0; j < 5; ++j)
  {
    EXPECT_EQ(tree.leaves[j].rope, leaf_ropes[j]) << "leaf " << j;
    EXPECT_EQ(tree.leaves[j].value, points[j]) << "leaf " << j;
  }

  struct Expected
  {
    int left_child;
    int rope;
    Box3 bounding_volume;
  };
  Expected const internals[] = {
      {6, -1, box<3, float>({0, 0, 0}, {5, 2, 3})},
      {0, 7, box<3, float>({0, 0, 0}, {1, 0, 0})},
      {2, -1, box<3, float>({4, 1, 0}, {5, 2, 3})},
      {3, -1, box<3, float>({5, 2, 1}, {5, 2, 3})},
  };
  ASSERT_EQ(tree.internals.size(), 4u);
  for (int k = 0; k < 4; ++k)
  {
    SCOPED_TRACE("slot " + std::to_string(k));
    EXPECT_EQ(tree.internals[k].left_child, internals[k].left_child);
    EXPECT_EQ(tree.internals[k].rope, internals[k].rope);
    EXPECT_TRUE(boxesEqual(tree.internals[k].bounding_volume,
                           internals[k].bounding_volume));
  }
  EXPECT_TRUE(boxesEqual(tree.bounds, box<3, float>({0, 0, 0}, {5, 2, 3})));
  EXPECT_EQ(ropeWalk(tree.leaves, tree.internals),
            (std::vector<int>{5, 6, 0, 1, 7, 2, 8, 3, 4}));

  EXPECT_TRUE(recorder.contains(Kind::Allocation, "Vornex::BVH::BVH::ranges"));
  // The recorder was created before generate(), so it also covers the copies to and from the
  // device. Only names with the library's prefix are compared.
  std::vector<std::string> own_kernels;
  for (auto const &name : recorder.kernels())
    if (name.rfind("Vornex::", 0) == 0)
      own_kernels.push_back(name);
  EXPECT_EQ(own_kernels, std::vector<std::string>{
                             "Vornex::TreeConstruction::generate_hierarchy"});
  EXPECT_TRUE(recorder.regions().empty());
}

// Leaf j is the point (j, -j, j / 2), so the box of a run [l, r] is known.
TEST(HierarchyGeneration, shapes_of_equal_and_extreme_codes)
{
  // Every bit below the highest one is set. Next to 0 it gives the widest difference between two
  // codes that these cases use.
  constexpr std::uint64_t top = 0x7FFFFFFFFFFFFFFFull;
  struct Internal
  {
    int left_child;
    int rope;
    // First and last leaf of the run below the node, both included.
    int l, r;
  };
  struct ShapeCase
  {
    char const *name;
    std::vector<std::uint64_t> codes;
    std::vector<int> leaf_ropes;
    std::vector<Internal> internals;
  };
  // Equal codes are split by leaf position, which keeps the tree balanced instead of a chain. For
  // six equal codes, positions 0-5 split into 0-3 and 4-5, and 0-3 into 0-1 and 2-3. The root's
  // left child is therefore node 9, which is slot 3 with the run 0-3.
  std::vector<ShapeCase> const cases = {
      {"two distinct codes", {7, 9}, {1, -1}, {{0, -1, 0, 1}}},
      {"two equal codes", {5, 5}, {1, -1}, {{0, -1, 0, 1}}},
      {"four equal codes",
       {3, 3, 3, 3},
       {1, 6, 3, -1},
       {{5, -1, 0, 3}, {0, 6, 0, 1}, {2, -1, 2, 3}}},
      {"six equal codes",
       {0, 0, 0, 0, 0, 0},
       {1, 8, 3, 10, 5, -1},
       {{9, -1, 0, 5},
        {0, 8, 0, 1},
        {2, 10, 2, 3},
        {7, 10, 0, 3},
        {4, -1, 4, 5}}},
      {"equal codes then a larger one",
       {1, 1, 2},
       {1, 2, -1},
       {{4, -1, 0, 2}, {0, 2, 0, 1}}},
      {"the largest code next to zero", {0, top}, {1, -1}, {{0, -1, 0, 1}}},
      {"the largest code at the end",
       {0, 1, top},
       {1, 2, -1},
       {{4, -1, 0, 2}, {0, 2, 0, 1}}},
  };
  for (auto const &c : cases)
  {
    SCOPED_TRACE(c.name);
    int const n = c.codes.size();
    std::vector<Point3> points;
    for (int j = 0; j < n; ++j)
      points.push_back(point<3, float>({double(j), -double(j), 0.5 * j}));
    // Repeated, so that different interleavings of the threads get a chance
    // to produce the same records.
    for (int repeat = 0; repeat < 5; ++repeat)
    {
      auto const tree = generate(c.codes, points);
      ASSERT_EQ(tree.leaves.size(), c.leaf_ropes.size());
      for (int j = 0; j < n; ++j)
      {
        EXPECT_EQ(tree.leaves[j].rope, c.leaf_ropes[j]) << "leaf " << j;
        EXPECT_EQ(tree.leaves[j].value, points[j]) << "leaf " << j;
      }
      ASSERT_EQ(tree.internals.size(), c.internals.size());
      for (int k = 0; k < n - 1; ++k)
      {
        auto const &e = c.internals[k];
        EXPECT_EQ(tree.internals[k].left_child, e.left_child) << "slot " << k;
        EXPECT_EQ(tree.internals[k].rope, e.rope) << "slot " << k;
        // The second coordinate falls as j grows, so its minimum comes from the last leaf of the
        // run. For the run 2-3 the box goes from (2, -3, 1) to (3, -2, 1.5).
        EXPECT_TRUE(
            boxesEqual(tree.internals[k].bounding_volume,
                       box<3, float>({double(e.l), -double(e.r), 0.5 * e.l},
                                     {double(e.r), -double(e.l), 0.5 * e.r})))
            << "slot " << k;
      }
      EXPECT_TRUE(boxesEqual(tree.bounds, tree.internals[0].bounding_volume));
      checkStructure(tree.leaves, tree.internals);
    }
  }
}

TEST(HierarchyGeneration, nan_coordinates_stay_in_their_leaves_only)
{
  std::vector<Point3> const points = {point<3, float>({1, nan, 2}),
                                      point<3, float>({3, nan, 0}),
                                      point<3, float>({0, 5, nan})};
  // Codes 1, 2 and 4 put leaves 0 and 1 under slot 1, and leaf 2 directly under the root.
  auto const tree = generate({1, 2, 4}, points);
  EXPECT_TRUE(std::isnan(tree.leaves[0].value[1]));
  EXPECT_TRUE(std::isnan(tree.leaves[2].value[2]));
  float const big = std::numeric_limits<float>::max();
  // Leaves 0 and 1 are NaN on y, so their parent keeps the empty box there.
  EXPECT_TRUE(boxesEqual(tree.internals[1].bounding_volume,
                         box<3, float>({1, big, 0}, {3, -big, 2})));
  // On y only leaf 2 has a number, so the root gets 5 for both corners. On z the NaN of leaf 2
  // adds nothing, and the range 0 to 2 comes from slot 1.
  EXPECT_TRUE(boxesEqual(tree.bounds, box<3, float>({0, 5, 0}, {3, 5, 2})));
}

// Scene box

TEST(SceneBoundingBox, unions_the_indexables_and_overwrites_the_result)
{
  using Box = Vornex::Box<3, double>;
  double const big = std::numeric_limits<double>::max();
  struct SceneCase
  {
    char const *name;
    std::vector<std::array<double, 3>> points;
    Box expected;
  };
  // In the last case, inf is not below the largest finite number, so the x minimum keeps its empty
  // value while the x maximum becomes inf. On y the same happens the other way round with -inf.
  std::vector<SceneCase> const cases = {
      {"no values", {}, Box{}},
      {"one point", {{1, 2, 3}}, box<3, double>({1, 2, 3}, {1, 2, 3})},
      {"several points",
       {{1, -2, 3}, {-4, 5, 0}, {2, 2, 2}},
       box<3, double>({-4, -2, 0}, {2, 5, 3})},
      {"a NaN coordinate is left out",
       {{1, nan, 3}, {2, 4, nan}},
       box<3, double>({1, 4, 3}, {2, 4, 3})},
      {"an axis without numbers keeps the empty box there",
       {{nan, 1, 1}, {nan, 2, 2}},
       box<3, double>({big, 1, 1}, {-big, 2, 2})},
      {"infinities enter one corner only",
       {{inf, -inf, 0}},
       box<3, double>({big, -inf, 0}, {inf, -big, 0})},
  };
  for (auto const &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<Vornex::Point<3, double>> points;
    for (auto const &p : c.points)
      points.push_back(point<3, double>(p));
    auto const values = toDevice(points);
    // Starts as a real box and not an empty one, so a stage that merged into the old content would
    // fail. The case without values, for instance, would return this box instead of an empty one.
    Box scene_box = box<3, double>({-1, -1, -1}, {1, 1, 1});
    VornexTest::LabelRecorder recorder;
    Vornex::Details::TreeConstruction::calculateBoundingBoxOfTheScene(
        ExecutionSpace{},
        Vornex::Details::Indexables{values, DefaultIndexableGetter{}},
        scene_box);
    EXPECT_TRUE(boxesEqual(scene_box, c.expected));
    EXPECT_EQ(
        recorder.kernels(),
        std::vector<std::string>{
            "Vornex::TreeConstruction::calculate_bounding_box_of_the_scene"});
  }
}

// Whole boxes are joined, not their centres: y reaches 5 through the upper corner of the second
// box. The attached indices 7 and 2 play no part.
TEST(SceneBoundingBox, encloses_box_values)
{
  using Value = Vornex::PairValueIndex<Vornex::Box<2, float>, int>;
  auto const values =
      toDevice(std::vector<Value>{{box<2, float>({0, 0}, {1, 1}), 7},
                                  {box<2, float>({-2, 3}, {-1, 5}), 2}});
  Vornex::Box<2, float> scene_box;
  Vornex::Details::TreeConstruction::calculateBoundingBoxOfTheScene(
      ExecutionSpace{},
      Vornex::Details::Indexables{values, DefaultIndexableGetter{}}, scene_box);
  EXPECT_TRUE(boxesEqual(scene_box, box<2, float>({-2, 0}, {1, 5})));
}

// Construction

template <class C>
struct BVHConstruction : VornexTest::CaseTest<C>
{
  using Point = typename VornexTest::CaseTest<C>::Point;
  using Tree = Vornex::BoundingVolumeHierarchy<MemorySpace, Point>;
  using IndexedTree = Vornex::BoundingVolumeHierarchy<
      MemorySpace, Vornex::PairValueIndex<Point, unsigned int>>;

  // The point whose coordinate d is x + d.
  static Point uniform(double x)
  {
    Point p;
    for (int d = 0; d < C::dim; ++d)
      p[d] = static_cast<typename C::Coordinate>(x + d);
    return p;
  }
};
TYPED_TEST_SUITE(BVHConstruction, Cases);

TYPED_TEST(BVHConstruction, without_values)
{
  using Tree = typename TestFixture::Tree;
  using Box = typename TestFixture::Box;

  // A default tree has no arrays at all, whereas a tree built from an empty source has allocated,
  // labelled arrays of length 0. Both report an empty box.
  Tree const default_tree;
  EXPECT_EQ(default_tree.size(), 0u);
  EXPECT_TRUE(default_tree.empty());
  EXPECT_TRUE(boxesEqual(default_tree.bounds(), Box{}));
  EXPECT_FALSE(default_tree.leafNodes().is_allocated());
  EXPECT_FALSE(default_tree.internalNodes().is_allocated());

  auto const values = toDevice(std::vector<typename TestFixture::Point>{});
  VornexTest::LabelRecorder recorder;
  Tree const tree(ExecutionSpace{}, values);
  EXPECT_EQ(tree.size(), 0u);
  EXPECT_TRUE(tree.empty());
  EXPECT_TRUE(boxesEqual(tree.bounds(), Box{}));
  EXPECT_EQ(tree.leafNodes().extent(0), 0u);
  EXPECT_EQ(tree.internalNodes().extent(0), 0u);
  EXPECT_EQ(tree.leafNodes().label(), "Vornex::BVH::leaf_nodes");
  EXPECT_EQ(tree.internalNodes().label(), "Vornex::BVH::internal_nodes");
  // Without values the constructor enters its outer region and leaves it again, and no kernel
  // starts.
  EXPECT_TRUE(recorder.kernels().empty());
  EXPECT_EQ(recorder.regions(),
            (std::vector<std::string>{"Vornex::BVH::BVH", "pop"}));
}

TYPED_TEST(BVHConstruction, one_value)
{
  using Tree = typename TestFixture::Tree;
  auto const p = TestFixture::uniform(1.5);
  auto const values = toDevice(std::vector{p});
  VornexTest::LabelRecorder recorder;
  Tree const tree(ExecutionSpace{}, values);
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_FALSE(tree.empty());
  EXPECT_TRUE(boxesEqual(tree.bounds(), typename TestFixture::Box{p, p}));
  HostTree<Tree> const nodes(tree);
  ASSERT_EQ(nodes.leaves.size(), 1u);
  EXPECT_EQ(nodes.leaves[0].rope, -1);
  EXPECT_EQ(nodes.leaves[0].value, p);
  EXPECT_TRUE(nodes.internals.empty());

  // One value takes its own path: no scene box, no codes and no sort, just one kernel that fills
  // the leaf.
  EXPECT_EQ(recorder.kernels(),
            std::vector<std::string>{
                "Vornex::TreeConstruction::initialize_single_leaf_tree"});
  EXPECT_EQ(recorder.regions(),
            (std::vector<std::string>{"Vornex::BVH::BVH", "pop"}));
  EXPECT_EQ(recorder.names(Kind::Allocation),
            (std::vector<std::string>{
                "Vornex::BVH::leaf_nodes", "Vornex::BVH::internal_nodes",
                "Vornex::BVH::getSingleLeafBounds::bounding_volume"}));
}

TYPED_TEST(BVHConstruction, one_value_with_a_nan_coordinate)
{
  using Tree = typename TestFixture::Tree;
  using Box = typename TestFixture::Box;
  auto p = TestFixture::uniform(2);
  p[0] = std::numeric_limits<typename TestFixture::T>::quiet_NaN();
  Tree const tree(ExecutionSpace{}, toDevice(std::vector{p}));
  // Axis 0 stays empty because its only coordinate is NaN. The other axes collapse to the value
  // itself.
  Box expected;
  for (int d = 1; d < TestFixture::D; ++d)
    expected.min_corner[d] = expected.max_corner[d] = p[d];
  EXPECT_TRUE(boxesEqual(tree.bounds(), expected));
  HostTree<Tree> const nodes(tree);
  EXPECT_TRUE(std::isnan(nodes.leaves[0].value[0]));
}

TYPED_TEST(BVHConstruction, two_values)
{
  using Tree = typename TestFixture::Tree;
  // The source order is a, b, the reverse of the expected leaf order, so leaves that merely kept
  // the source order would fail.
  auto const a = TestFixture::uniform(3);
  auto const b = TestFixture::uniform(-1);
  Tree const tree(ExecutionSpace{}, toDevice(std::vector{a, b}));
  EXPECT_EQ(tree.size(), 2u);
  HostTree<Tree> const nodes(tree);
  ASSERT_EQ(nodes.internals.size(), 1u);
  // b lies at the minimum corner of the scene, so it comes first.
  EXPECT_EQ(nodes.leaves[0].value, b);
  EXPECT_EQ(nodes.leaves[1].value, a);
  EXPECT_EQ(nodes.leaves[0].rope, 1);
  EXPECT_EQ(nodes.leaves[1].rope, -1);
  EXPECT_EQ(nodes.internals[0].left_child, 0);
  EXPECT_EQ(nodes.internals[0].rope, -1);
  typename TestFixture::Box const expected{b, a};
  EXPECT_TRUE(boxesEqual(nodes.internals[0].bounding_volume, expected));
  EXPECT_TRUE(boxesEqual(tree.bounds(), expected));
}

TYPED_TEST(BVHConstruction,
           leaves_follow_the_morton_order_and_name_their_source)
{
  using Tree = typename TestFixture::IndexedTree;
  constexpr int D = TestFixture::D;
  using T = typename TestFixture::T;
  auto points = randomPoints<D, T>(3000, 17);
  // Coincident points share a code and keep their source order; a NaN point
  // is a leaf like any other.
  for (int i = 0; i < 50; ++i)
    points[100 + 7 * i] = points[5];
  points[2999][0] = std::numeric_limits<T>::quiet_NaN();
  auto const points_d = toDevice(points);

  // Attaching indices stores each value's source position in its leaf, which lets the checks below
  // trace a leaf back to its point.
  Tree const tree(ExecutionSpace{},
                  Vornex::Experimental::AttachIndices{points_d});
  ASSERT_EQ(tree.size(), points.size());
  HostTree<Tree> const nodes(tree);
  checkStructure(nodes.leaves, nodes.internals);

  // Rebuilt on the host from the same points. It serves as the expected bounds, and then as the
  // frame in which the codes are recomputed.
  typename TestFixture::Box scene_box;
  for (auto const &p : points)
    Vornex::Details::expand(scene_box, p);
  EXPECT_TRUE(boxesEqual(tree.bounds(), scene_box));

  std::vector<bool> seen(points.size(), false);
  std::uint64_t previous_code = 0;
  unsigned int previous_index = 0;
  for (std::size_t j = 0; j < nodes.leaves.size(); ++j)
  {
    auto const &value = nodes.leaves[j].value;
    ASSERT_LT(value.index, points.size());
    // As many leaves as points, indices in range and no repeats together mean that each point sits
    // in exactly one leaf.
    EXPECT_FALSE(seen[value.index]);
    seen[value.index] = true;
    // Compared as bytes because the point with the NaN coordinate would not equal itself.
    EXPECT_TRUE(std::memcmp(&value.value, &points[value.index],
                            sizeof(value.value)) == 0)
        << "leaf " << j;
    auto const code = Vornex::Experimental::Morton64{}(scene_box, value.value);
    if (j > 0)
    {
      ASSERT_LE(previous_code, code) << "leaf " << j;
      // The 51 coincident points share a code, and there the source indices must rise. This holds
      // only if the sort is stable.
      if (previous_code == code)
      {
        EXPECT_LT(previous_index, value.index) << "leaf " << j;
      }
    }
    previous_code = code;
    previous_index = value.index;
  }
}

TYPED_TEST(BVHConstruction, labels_and_regions)
{
  using Tree = typename TestFixture::Tree;
  auto const values =
      toDevice(randomPoints<TestFixture::D, typename TestFixture::T>(100, 3));
  VornexTest::LabelRecorder recorder;
  Tree const tree(ExecutionSpace{}, values);

  std::vector<std::string> own_regions;
  int depth = 0;
  for (auto const &name : recorder.regions())
  {
    // The recorder lists a region's end as "pop", so the running sum is the nesting depth. It must
    // not drop below zero and has to end at zero.
    depth += (name == "pop") ? -1 : 1;
    ASSERT_GE(depth, 0);
    if (name.rfind("Vornex::BVH::", 0) == 0)
      own_regions.push_back(name);
  }
  EXPECT_EQ(depth, 0);
  // The order matters as well as the names: codes are computed relative to the scene box, the sort
  // needs the codes, and the hierarchy needs them sorted.
  EXPECT_EQ(own_regions, (std::vector<std::string>{
                             "Vornex::BVH::BVH",
                             "Vornex::BVH::BVH::calculate_scene_bounding_box",
                             "Vornex::BVH::BVH::compute_linear_ordering",
                             "Vornex::BVH::BVH::sort_linearized_order",
                             "Vornex::BVH::BVH::generate_hierarchy"}));

  std::vector<std::string> own_kernels;
  // Kernels with other prefixes are skipped, so the list does not depend on how the sort does its
  // work.
  for (auto const &name : recorder.kernels())
    if (name.rfind("Vornex::TreeConstruction::", 0) == 0 ||
        name.rfind("Vornex::SpaceFillingCurve::", 0) == 0)
      own_kernels.push_back(name);
  EXPECT_EQ(own_kernels,
            (std::vector<std::string>{
                "Vornex::TreeConstruction::calculate_bounding_box_of_the_scene",
                "Vornex::SpaceFillingCurve::project_onto_space_filling_curve",
                "Vornex::TreeConstruction::generate_hierarchy"}));

  for (char const *label :
       {"Vornex::BVH::leaf_nodes", "Vornex::BVH::internal_nodes",
        "Vornex::BVH::BVH::linear_ordering", "Vornex::Sorting::permute",
        "Vornex::BVH::BVH::ranges"})
    EXPECT_TRUE(recorder.contains(Kind::Allocation, label)) << label;
}

TEST(BVHConstruction, box_values_with_indices)
{
  using Value = Vornex::PairValueIndex<Vornex::Box<3, double>, int>;
  std::vector<Value> const values = {
      {box<3, double>({0, 0, 0}, {1, 1, 1}), 4},
      {box<3, double>({5, -1, 2}, {6, 0, 9}), 1},
      {box<3, double>({-3, 2, 2}, {-2, 3, 3}), 0}};
  Vornex::BoundingVolumeHierarchy<MemorySpace, Value> const tree(
      ExecutionSpace{}, toDevice(values));
  EXPECT_TRUE(
      boxesEqual(tree.bounds(), box<3, double>({-3, -1, 0}, {6, 3, 9})));
  HostTree<decltype(tree)> const nodes(tree);
  checkStructure(nodes.leaves, nodes.internals);
  // Which leaf holds which box is not checked here. The indices are sorted first, and only their
  // survival as a set matters; 4, 1 and 0 are not source positions, so they must come from the
  // values.
  std::vector<int> indices;
  for (auto const &leaf : nodes.leaves)
    indices.push_back(leaf.value.index);
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 4}));
}

TEST(BVHConstruction, copies_share_the_node_arrays)
{
  using Tree = Vornex::BoundingVolumeHierarchy<MemorySpace, Point3>;
  auto const points = randomPoints<3, float>(10, 5);
  Tree tree(ExecutionSpace{}, toDevice(points));
  {
    Tree const copy = tree;
    EXPECT_EQ(copy.size(), tree.size());
    EXPECT_TRUE(boxesEqual(copy.bounds(), tree.bounds()));
    EXPECT_EQ(copy.leafNodes().data(), tree.leafNodes().data());
    EXPECT_EQ(copy.internalNodes().data(), tree.internalNodes().data());
    // One owner is the tree and the other the copy. Once the copy is gone the count must be back
    // to 1, and the nodes must still be readable through the tree.
    EXPECT_EQ(tree.leafNodes().use_count(), 2);
  }
  EXPECT_EQ(tree.leafNodes().use_count(), 1);
  HostTree<Tree> const nodes(tree);
  checkStructure(nodes.leaves, nodes.internals);
}

TEST(BVHConstruction, one_value_tree_checks_its_inputs)
{
  struct CheckCase
  {
    int leaves;
    int values;
    char const *message;
  };
  // Each case breaks one condition and satisfies the other, so each message can come from one
  // check only. The whole text is compared, including the position at its end, so moving a check
  // in its source changes the expected string.
  CheckCase const cases[] = {
      {2, 1,
       "Vornex exception: leaf_nodes.extent(0) == 1, failed at "
       "src/spatial/detail/Vornex_TreeConstruction:50."},
      {1, 2,
       "Vornex exception: values.size() == 1, failed at "
       "src/spatial/detail/Vornex_TreeConstruction:51."},
  };
  for (auto const &c : cases)
  {
    auto const values = toDevice(std::vector<Point3>(c.values));
    Kokkos::View<Leaf3 *, MemorySpace> leaves("Test::leaves", c.leaves);
    Box3 bounds;
    // Created after the input views, so their allocations are not recorded. The empty lists below
    // then show that the checks throw before any kernel or allocation.
    VornexTest::LabelRecorder recorder;
    try
    {
      Vornex::Details::TreeConstruction::initializeSingleLeafTree(
          ExecutionSpace{}, values, DefaultIndexableGetter{}, leaves, bounds);
      ADD_FAILURE() << "no exception";
    }
    catch (Vornex::SearchException const &e)
    {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(recorder.kernels().empty());
    EXPECT_TRUE(recorder.names(Kind::Allocation).empty());
  }
}

// A source too large for 32-bit node indices; it is never read.
struct OversizedSource
{};

} // namespace

// A specialization has to stand in a namespace that encloses the template's own, so the unnamed
// namespace is closed before this and opened again after it.
template <>
struct Vornex::AccessTraits<OversizedSource>
{
  using memory_space = MemorySpace;
  KOKKOS_FUNCTION static std::size_t size(OversizedSource const &)
  {
    // A tree of n values uses node numbers up to 2n - 2. For 2^30 + 1 values that is 2^31, one
    // more than a signed 32-bit integer can hold, while 2^30 values would end at 2^31 - 2.
    return (std::size_t{1} << 30) + 1;
  }
  KOKKOS_FUNCTION static Point3 get(OversizedSource const &, std::size_t)
  {
    return {};
  }
};

namespace
{

TEST(BVHConstruction, rejects_more_values_than_node_indices_can_name)
{
  VornexTest::LabelRecorder recorder;
  try
  {
    Vornex::BoundingVolumeHierarchy<MemorySpace, Point3> const tree(
        ExecutionSpace{}, OversizedSource{});
    ADD_FAILURE() << "no exception";
  }
  catch (Vornex::SearchException const &e)
  {
    EXPECT_STREQ(e.what(), "Vornex exception: n <= max_hierarchy_size, "
                           "failed at src/spatial/Vornex_BVH:45.");
  }
  // The size is refused before the node arrays are allocated and before the constructor's outer
  // region opens, so no region is left without its end.
  EXPECT_TRUE(recorder.names(Kind::Allocation).empty());
  EXPECT_TRUE(recorder.kernels().empty());
  EXPECT_TRUE(recorder.regions().empty());
}

// Threads meet through compare-and-swap at every internal node; the records
// must not depend on who arrives first, and the second thread must see what
// the first wrote before it.
TEST(BVHConstruction, repeated_builds_give_identical_records)
{
  using Tree = Vornex::BoundingVolumeHierarchy<MemorySpace, Point3>;
  auto const points = toDevice(randomPoints<3, float>(100000, 2024));
  // The first build is checked for structure in full; the later ones only have to match it record
  // by record.
  Tree const reference_tree(ExecutionSpace{}, points);
  HostTree<Tree> const reference(reference_tree);
  checkStructure(reference.leaves, reference.internals);

  for (int build = 0; build < 30; ++build)
  {
    Tree const tree(ExecutionSpace{}, points);
    HostTree<Tree> const nodes(tree);
    ASSERT_EQ(nodes.leaves.size(), reference.leaves.size());
    ASSERT_EQ(nodes.internals.size(), reference.internals.size());
    // Differences are counted and asserted once per build. With 199,999 records in a tree, one
    // expectation for each could flood the output. Exact equality is fair for the boxes, since
    // minima and maxima do not depend on the order in which children are joined.
    int mismatches = 0;
    for (std::size_t j = 0; j < nodes.leaves.size(); ++j)
      mismatches += !(nodes.leaves[j].rope == reference.leaves[j].rope &&
                      nodes.leaves[j].value == reference.leaves[j].value);
    for (std::size_t k = 0; k < nodes.internals.size(); ++k)
      mismatches += !(nodes.internals[k].left_child ==
                          reference.internals[k].left_child &&
                      nodes.internals[k].rope == reference.internals[k].rope &&
                      nodes.internals[k].bounding_volume ==
                          reference.internals[k].bounding_volume);
    ASSERT_EQ(mismatches, 0) << "build " << build;
    EXPECT_TRUE(boxesEqual(tree.bounds(), reference_tree.bounds()));
  }
}

} // namespace
