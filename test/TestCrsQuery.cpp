/*
 * Checks queries that return compressed rows: a values view with the rows one after another, and
 * an offsets view with one entry more than there are predicates. The builder tests call the
 * implementation directly with chosen row starts, permutations and buffer statuses, to force each
 * route to the result. The other query tests go through queryCrs and cover empty input, sizes at
 * the edge of the offset type, refused input and a comparison with brute force. Six points on a
 * line keep the expected rows readable, and a label recorder shows which kernels and regions ran.
 */
#include <Vornex_BVH.hpp>
#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_CrsGraphWrapperImpl.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_PermutedData.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_Sphere.hpp>
#include <Vornex_TraversalPolicy.hpp>

#include <Vornex_TestCases.hpp>
#include <Vornex_TestErrors.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using Vornex::Details::BufferStatus;
using VornexTest::errorOf;
using VornexTest::toDevice;
using VornexTest::toHost;

using Point3 = Vornex::Point<3, double>;
using Predicate3 = Vornex::Intersects<Vornex::Sphere<3, double>>;
using IndexedTree = Vornex::BoundingVolumeHierarchy<
    MemorySpace, Vornex::PairValueIndex<Point3, unsigned int>>;

// Compared whole, including the location after "failed at", so moving the check in the header
// means updating this text.
std::string const hard_overflow_message =
    "Vornex exception: buffer_status != BufferStatus::PreallocationHard, "
    "failed at src/spatial/detail/Vornex_CrsGraphWrapperImpl:270.";

// Lets one table of plain numbers serve each offset type under test.
template <class T, class U>
std::vector<T> convert(std::vector<U> const &v)
{
  return std::vector<T>(v.begin(), v.end());
}

int countOf(std::vector<std::string> const &names, std::string const &name)
{
  return std::count(names.begin(), names.end(), name);
}

// The depth may not drop below zero on the way, so a pop followed by a push is rejected although
// the two cancel out. Tests that expect an exception use this to see that regions are closed
// during unwinding too.
bool regionsBalanced(VornexTest::LabelRecorder const &recorder)
{
  int depth = 0;
  for (auto const &name : recorder.regions())
  {
    depth += (name == "pop") ? -1 : 1;
    if (depth < 0)
      return false;
  }
  return depth == 0;
}

// Six points on the x axis, at 0, 1, 2, 10, 11 and 20: the leaves follow x,
// so a predicate reports its points in ascending index order.
std::vector<Point3> linePoints()
{
  return {{0., 0., 0.},  {1., 0., 0.},  {2., 0., 0.},
          {10., 0., 0.}, {11., 0., 0.}, {20., 0., 0.}};
}

// Each point is stored together with its position in linePoints(), so a callback can report the
// index it found.
IndexedTree makeLineTree(ExecutionSpace const &space)
{
  return IndexedTree(space,
                     Vornex::Experimental::AttachIndices{toDevice(linePoints())});
}

// Spheres centred on the x axis, given as (centre x, radius).
Kokkos::View<Predicate3 *, MemorySpace>
makePredicates(std::vector<std::pair<double, double>> const &spheres)
{
  // An empty list gives an empty view, which the cases without predicates rely on.
  std::vector<Predicate3> predicates;
  for (auto const &[x, r] : spheres)
    predicates.push_back(
        Predicate3{Vornex::Sphere<3, double>{Point3{x, 0., 0.}, r}});
  return toDevice(predicates, "Test::predicates");
}

// Finds {0}, nothing and {3, 4}.
std::vector<std::pair<double, double>> const one_none_two = {
    {0., 0.5}, {100., 0.5}, {10.5, 0.6}};
// Finds {0, 1, 2}, nothing and {5}.
std::vector<std::pair<double, double>> const three_none_one = {
    {1., 1.1}, {100., 0.5}, {20., 0.5}};
// Finds nothing at all.
std::vector<std::pair<double, double>> const none = {
    {100., 0.5}, {-50., 1.}, {5., 0.5}};

// Not an index in the six-point tree, so a slot that still holds it was not written.
constexpr unsigned int sentinel = 99;

} // namespace

TEST(CrsBufferStatus, is_the_sign_of_the_buffer_size)
{
  using Vornex::Details::toBufferStatus;
  struct Case
  {
    int buffer_size;
    BufferStatus status;
  };
  // INT_MIN is left out: its magnitude does not fit in an int, and queryCrs refuses it in a test
  // below.
  for (auto const &c : {Case{3, BufferStatus::PreallocationLenient},
                        Case{1, BufferStatus::PreallocationLenient},
                        Case{INT_MAX, BufferStatus::PreallocationLenient},
                        Case{0, BufferStatus::PreallocationAbsent},
                        Case{-2, BufferStatus::PreallocationHard},
                        Case{-INT_MAX, BufferStatus::PreallocationHard}})
    EXPECT_EQ(toBufferStatus(c.buffer_size), c.status) << c.buffer_size;
}

namespace
{

template <class Offset>
struct CrsBuilder : ::testing::Test
{
  // Must stay declared before the tree, whose initializer uses it; members are initialized in the
  // order of their declaration.
  ExecutionSpace space;
  IndexedTree tree = makeLineTree(space);

  // Runs the builder over the three permutations of three predicates that
  // matter (the identity, a rotation and the reversal); rows must not depend
  // on them.
  template <class F>
  void forEachPermutation(F const &f)
  {
    // The identity has another type than the two views, so f has to accept the permutation as a
    // generic parameter.
    f("identity", Vornex::Details::Iota<MemorySpace>{3});
    f("rotation", toDevice<unsigned int>({2, 0, 1}, "Test::permutation"));
    f("reversal", toDevice<unsigned int>({2, 1, 0}, "Test::permutation"));
  }
};

using OffsetTypes = ::testing::Types<int, unsigned long>;
TYPED_TEST_SUITE(CrsBuilder, OffsetTypes);

// The route a case must take through the builder. The results alone can't tell the routes apart,
// so the test recognises them by the number of traversals, the regions opened and whether the
// values stayed in their allocation.
enum class Path
{
  ExactFit,
  Compaction,
  SecondPass,
  NoResults
};

// One builder run and its outcome. The difference between neighbouring row_starts is the capacity
// of a row, and the last entry is the extent of the values, so there must be one entry more than
// there are spheres.
struct BuilderCase
{
  std::string name;
  std::vector<std::pair<double, double>> spheres;
  BufferStatus status;
  std::vector<long> row_starts; // preallocated; garbage when absent
  std::vector<long> offsets;
  std::vector<unsigned int> values;
  Path path;
};

} // namespace

TYPED_TEST(CrsBuilder, every_buffer_status_gives_the_rows_in_caller_order)
{
  using Offset = TypeParam;
  auto const Lenient = BufferStatus::PreallocationLenient;
  auto const Hard = BufferStatus::PreallocationHard;
  auto const Absent = BufferStatus::PreallocationAbsent;

  // Capacity is judged row by row. Starts {0, 2, 4, 6} leave two slots for each predicate; counts
  // of 1, 0 and 2 fit but leave gaps, so the rows are compacted to offsets {0, 1, 1, 3}. Starts
  // {0, 1, 4, 6} offer six slots for only four results, yet the first row needs 3 and has 1, so a
  // second pass is due. With {0, 3, 3, 5} the same results fit with one slot to spare.
  std::vector<BuilderCase> const cases = {
      {"partial rows compact", one_none_two, Lenient, {0, 2, 4, 6},
       {0, 1, 1, 3}, {0, 3, 4}, Path::Compaction},
      {"hard without overflow compacts", one_none_two, Hard, {0, 2, 4, 6},
       {0, 1, 1, 3}, {0, 3, 4}, Path::Compaction},
      {"lenient exact fit", one_none_two, Lenient, {0, 1, 1, 3}, {0, 1, 1, 3},
       {0, 3, 4}, Path::ExactFit},
      {"hard exact fit", one_none_two, Hard, {0, 1, 1, 3}, {0, 1, 1, 3},
       {0, 3, 4}, Path::ExactFit},
      {"overflowing row", three_none_one, Lenient, {0, 2, 4, 6}, {0, 3, 3, 4},
       {0, 1, 2, 5}, Path::SecondPass},
      {"overflow below the preallocated total", three_none_one, Lenient,
       {0, 1, 4, 6}, {0, 3, 3, 4}, {0, 1, 2, 5}, Path::SecondPass},
      {"row of capacity zero overflows", three_none_one, Lenient, {0, 0, 3, 6},
       {0, 3, 3, 4}, {0, 1, 2, 5}, Path::SecondPass},
      {"rows of their own capacities fit", three_none_one, Lenient,
       {0, 3, 3, 5}, {0, 3, 3, 4}, {0, 1, 2, 5}, Path::Compaction},
      {"no preallocation", three_none_one, Absent, {7, 7, 7, 7}, {0, 3, 3, 4},
       {0, 1, 2, 5}, Path::SecondPass},
      {"nothing found without preallocation", none, Absent, {7, 7, 7, 7},
       {0, 0, 0, 0}, {}, Path::NoResults},
      {"nothing found with hard preallocation", none, Hard, {0, 2, 4, 6},
       {0, 0, 0, 0}, {}, Path::NoResults},
  };

  for (auto const &c : cases)
  {
    auto const predicates = makePredicates(c.spheres);
    this->forEachPermutation([&](std::string const &permutation_name,
                                 auto const &permutation) {
      SCOPED_TRACE(c.name + ", " + permutation_name);
      // Offsets go in as the preallocated row starts and come out as the final offsets, so each
      // permutation needs a fresh copy.
      auto offsets = toDevice(convert<Offset>(c.row_starts), "Test::offsets");
      // The preallocated rows tile the values; without preallocation the
      // values view has an unrelated extent.
      std::size_t const extent = (c.status == BufferStatus::PreallocationAbsent)
                                     ? 2
                                     : c.row_starts.back();
      auto values = toDevice(std::vector<unsigned int>(extent, sentinel),
                           "Test::values");
      // Kept to find out later whether the results stayed in the caller's allocation.
      auto const *data_on_entry = values.data();

      // Created after the input views, so their setup is not among the recorded events.
      VornexTest::LabelRecorder recorder;
      Vornex::Details::CrsGraphWrapperImpl::queryImpl(
          this->space, this->tree, predicates,
          Vornex::Experimental::ExtractPairIndexCallback{}, values, offsets,
          permutation, c.status);

      EXPECT_EQ(toHost(offsets), convert<Offset>(c.offsets));
      EXPECT_EQ(toHost(values), c.values);
      // The caller's label has to survive even when the view was replaced by a new allocation.
      EXPECT_EQ(values.label(), "Test::values");
      EXPECT_TRUE(regionsBalanced(recorder));

      auto const kernels = recorder.kernels();
      auto const regions = recorder.regions();
      int const traversals = countOf(kernels, "Vornex::TreeTraversal::spatial");
      // Each region may be opened at most once; a count of 2 would read as false here and fail the
      // case that expects it.
      bool const second_pass =
          countOf(regions, "Vornex::CrsGraphWrapper::two_pass:second_pass") == 1;
      bool const compaction =
          countOf(regions, "Vornex::CrsGraphWrapper::two_pass:copy_values") == 1;
      switch (c.path)
      {
      case Path::ExactFit:
        // The rows already lie without gaps, so they must not be moved.
        EXPECT_EQ(values.data(), data_on_entry);
        EXPECT_EQ(traversals, 1);
        EXPECT_FALSE(second_pass || compaction);
        break;
      case Path::Compaction:
        // Compaction copies from the old allocation to the new one, so both exist at once and
        // their addresses must differ.
        EXPECT_NE(values.data(), data_on_entry);
        EXPECT_EQ(traversals, 1);
        EXPECT_TRUE(compaction && !second_pass);
        EXPECT_EQ(
            countOf(kernels, "Vornex::CrsGraphWrapper::copy_valid_values"), 1);
        break;
      case Path::SecondPass:
        // The first traversal finds the true counts and the second writes the rows. The address is
        // not compared, since an allocator may hand out the same one again.
        EXPECT_EQ(traversals, 2);
        EXPECT_TRUE(second_pass && !compaction);
        break;
      case Path::NoResults:
        // With all counts at zero there is nothing to write, so one traversal is enough whether or
        // not slots were preallocated.
        EXPECT_EQ(traversals, 1);
        EXPECT_FALSE(second_pass || compaction);
        break;
      }
    });
  }
}

TYPED_TEST(CrsBuilder, hard_overflow_throws_with_exact_offsets_and_partial_rows)
{
  using Offset = TypeParam;
  auto const predicates = makePredicates(three_none_one);
  this->forEachPermutation([&](std::string const &permutation_name,
                               auto const &permutation) {
    SCOPED_TRACE(permutation_name);
    auto offsets = toDevice<Offset>({0, 2, 4, 6}, "Test::offsets");
    // Sentinels make dropped outputs and untouched slots visible after the exception.
    auto values =
        toDevice(std::vector<unsigned int>(6, sentinel), "Test::values");
    auto const *data_on_entry = values.data();

    VornexTest::LabelRecorder recorder;
    EXPECT_EQ(errorOf([&] {
                Vornex::Details::CrsGraphWrapperImpl::queryImpl(
                    this->space, this->tree, predicates,
                    Vornex::Experimental::ExtractPairIndexCallback{}, values,
                    offsets, permutation, BufferStatus::PreallocationHard);
              }),
              hard_overflow_message);

    // The offsets already describe the true rows; the values keep the
    // preallocated layout with each row's first outputs up to its capacity.
    EXPECT_EQ(toHost(offsets), (std::vector<Offset>{0, 3, 3, 4}));
    EXPECT_EQ(values.data(), data_on_entry);
    // Row 0 has slots 0 and 1, keeps the results 0 and 1 and drops 2. Row 1 finds nothing, so
    // slots 2 and 3 keep the sentinel. Row 2 starts at slot 4 and stores 5 there.
    EXPECT_EQ(toHost(values), (std::vector<unsigned int>{
                                    0, 1, sentinel, sentinel, 5, sentinel}));
    EXPECT_TRUE(regionsBalanced(recorder));
    // A hard limit means the rows are not computed again with more room; the exception takes the
    // place of the second pass.
    EXPECT_EQ(countOf(recorder.regions(),
                      "Vornex::CrsGraphWrapper::two_pass:second_pass"),
              0);
  });
}

TEST(CrsQuery, empty_tree_or_no_predicates_give_zero_offsets_and_no_values)
{
  ExecutionSpace space;
  IndexedTree const empty_tree(
      space, Vornex::Experimental::AttachIndices{toDevice<Point3>({})});
  IndexedTree const tree = makeLineTree(space);

  struct Case
  {
    std::string name;
    IndexedTree const *tree;
    std::vector<std::pair<double, double>> spheres;
    Vornex::Experimental::TraversalPolicy policy;
  };
  std::vector<std::pair<double, double>> const five = {
      {0., 1.}, {1., 1.}, {2., 1.}, {10., 1.}, {20., 1.}};
  // Both kinds of empty input run with no, lenient and hard preallocation, and the outcome must be
  // the same: a hard limit is not exceeded when nothing is found.
  std::vector<Case> const cases = {
      {"empty tree", &empty_tree, five, {0, true}},
      {"empty tree, lenient", &empty_tree, five, {3, false}},
      {"empty tree, hard", &empty_tree, five, {-2, true}},
      {"no predicates", &tree, {}, {0, true}},
      {"no predicates, lenient", &tree, {}, {3, false}},
      {"no predicates, hard", &tree, {}, {-2, true}},
  };

  for (auto const &c : cases)
  {
    SCOPED_TRACE(c.name);
    auto const predicates = makePredicates(c.spheres);
    // Both views start with the wrong size and old contents, so the query has to resize them as
    // well as clear them.
    auto values = toDevice<unsigned int>({1, 2, 3, 4}, "Test::values");
    auto offsets = toDevice<int>({5, 6}, "Test::offsets");

    VornexTest::LabelRecorder recorder;
    c.tree->queryCrs(space, predicates,
                     Vornex::Experimental::ExtractPairIndexCallback{}, values,
                     offsets, c.policy);

    // Five predicates give six zeros, and no predicates still give one, so the last offset can be
    // read as the total in either case.
    EXPECT_EQ(toHost(offsets), std::vector<int>(c.spheres.size() + 1, 0));
    EXPECT_EQ(values.extent(0), 0u);
    EXPECT_EQ(values.label(), "Test::values");
    // Only the two outer regions appear, one inside the other; none of the pass regions may open.
    EXPECT_EQ(recorder.regions(),
              (std::vector<std::string>{"Vornex::BVH::query_crs",
                                        "Vornex::CrsGraphWrapper::query::spatial",
                                        "pop", "pop"}));
    // Searches for a part of the name, which rules out the one-leaf traversal as well as the full
    // one. Other kernels, such as one that fills the offsets, are allowed.
    for (auto const &kernel : recorder.kernels())
      EXPECT_EQ(kernel.find("TreeTraversal"), std::string::npos) << kernel;
  }
}

TEST(CrsQuery, hard_overflow_through_the_front_keeps_the_preallocated_values)
{
  ExecutionSpace space;
  IndexedTree const tree = makeLineTree(space);
  auto const predicates = makePredicates(three_none_one);
  for (bool sort : {true, false})
  {
    SCOPED_TRACE(sort ? "sorted" : "unsorted");
    // Both views start empty, so the query itself has to lay out the preallocated rows.
    Kokkos::View<unsigned int *, MemorySpace> values("Test::values", 0);
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);

    VornexTest::LabelRecorder recorder;
    EXPECT_EQ(errorOf([&] {
                // The magnitude of -2 is the number of slots for each predicate, and the negative
                // sign makes that a hard limit.
                tree.queryCrs(space, predicates,
                              Vornex::Experimental::ExtractPairIndexCallback{},
                              values, offsets, {-2, sort});
              }),
              hard_overflow_message);
    EXPECT_TRUE(regionsBalanced(recorder));

    // Rows of two slots were preallocated for the three predicates.
    EXPECT_EQ(toHost(offsets), (std::vector<int>{0, 3, 3, 4}));
    EXPECT_EQ(values.extent(0), 6u);
    EXPECT_EQ(values.label(), "Test::values");
    // Only slots that must have been written are compared; no sentinel was placed in the others,
    // so their contents are not specified here. Row 2 starts at slot 2 * 2 = 4 in the caller's
    // order, with sorting on or off.
    auto const stored = toHost(values);
    EXPECT_EQ(std::vector<unsigned int>(stored.begin(), stored.begin() + 2),
              (std::vector<unsigned int>{0, 1}));
    EXPECT_EQ(stored[4], 5u);
  }
}

TEST(CrsQuery, buffer_sizes_without_a_representable_preallocation_are_refused)
{
  ExecutionSpace space;
  IndexedTree const tree = makeLineTree(space);
  auto const predicates = makePredicates(three_none_one);

  struct Case
  {
    int buffer_size;
    std::string condition;
  };
  // The limit is tested by division, which can't overflow: INT_MAX / 715827883 is 2, less than the
  // 3 rows. Multiplying in int would already have overflowed.
  std::string const too_many_slots =
      "buffer_size_magnitude == 0 || n <= max_offset / buffer_size_magnitude";
  // Three rows of 715827883 slots need 2147483649 offsets.
  for (auto const &c :
       {Case{INT_MIN, "buffer_size != std::numeric_limits<int>::min()"},
        Case{715827883, too_many_slots}, Case{-715827883, too_many_slots},
        Case{INT_MAX, too_many_slots}})
  {
    SCOPED_TRACE(c.buffer_size);
    auto values = toDevice<unsigned int>({1, 2}, "Test::values");
    auto offsets = toDevice<int>({5, 6, 7}, "Test::offsets");
    // The addresses are kept because a refused call must leave both views untouched, not replace
    // them with equal copies.
    auto const *values_data = values.data();
    auto const *offsets_data = offsets.data();

    VornexTest::LabelRecorder recorder;
    auto const what = errorOf([&] {
      tree.queryCrs(space, predicates,
                    Vornex::Experimental::ExtractPairIndexCallback{}, values,
                    offsets, {c.buffer_size, true});
    });
    // A search from position 0 that returns 0 means "starts with". The location after the last
    // colon is left open, so the checks may move within the header.
    EXPECT_EQ(what.rfind("Vornex exception: " + c.condition +
                             ", failed at "
                             "src/spatial/detail/Vornex_CrsGraphWrapperImpl:",
                         0),
              0u)
        << what;
    EXPECT_TRUE(regionsBalanced(recorder));
    // The sizes are refused before any work starts, so no kernel has run and there is nothing to
    // undo.
    EXPECT_TRUE(recorder.kernels().empty());
    EXPECT_EQ(values.data(), values_data);
    EXPECT_EQ(offsets.data(), offsets_data);
    EXPECT_EQ(toHost(values), (std::vector<unsigned int>{1, 2}));
    EXPECT_EQ(toHost(offsets), (std::vector<int>{5, 6, 7}));
  }
}

namespace
{

// Emits one character per match, the found index as a digit: rows of
// characters keep large preallocations small.
struct DigitCallback
{
  template <class Predicate, class Value, class OutputFunctor>
  KOKKOS_FUNCTION void operator()(Predicate const &, Value const &value,
                                  OutputFunctor const &out) const
  {
    // Gives a digit for indices 0 to 9 only; the line tree stays within 0 to 5.
    out(static_cast<char>('0' + value.index));
  }
};

} // namespace

// Preallocations whose slots just fit the offsets: the row starts and the
// final offsets are scanned without ever summing past the total, where the
// previous contents of the offsets' last entry would take them.
TEST(CrsQuery, preallocations_up_to_the_largest_offset_are_scanned_exactly)
{
  ExecutionSpace space;
  IndexedTree const tree = makeLineTree(space);
  struct Case
  {
    std::vector<std::pair<double, double>> spheres;
    int buffer_size;
    std::vector<int> offsets;
    std::string values;
  };
  // 1 row of 2^31 - 1 slots, and 7 rows of 306783378 (2^31 - 2 in all).
  for (auto const &c :
       {Case{{{1., 1.1}}, INT_MAX, {0, 3}, "012"},
        Case{{{1., 1.1}, {100., 0.5}, {20., 0.5}, {0., 0.5}, {1., 1.1},
              {10.5, 0.6}, {-5., 1.}},
             INT_MAX / 7,
             {0, 3, 3, 4, 5, 8, 10, 10},
             "0125001234"}})
  {
    SCOPED_TRACE(c.buffer_size);
    Kokkos::View<char *, MemorySpace> values("Test::values", 0);
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    // In both cases the slots add up to about 2^31, so even at one byte each the query
    // preallocates close to 2 GiB.
    tree.queryCrs(space, makePredicates(c.spheres), DigitCallback{}, values,
                  offsets, {c.buffer_size, true});
    // The seven predicates find 3, 0, 1, 1, 3, 2 and 0 points. Their running sums are the expected
    // offsets, and the characters read 012, 5, 0, 012, 34 row by row.
    EXPECT_EQ(toHost(offsets), c.offsets);
    auto const chars = toHost(values);
    EXPECT_EQ(std::string(chars.begin(), chars.end()), c.values);
  }
}

namespace
{

// Emits the found index `per_match` times for every match.
struct RepeatIndexCallback
{
  // 64 bits wide because one case asks for 2^31 + 1 outputs per match, more than an int holds; the
  // loop counter has to match.
  std::int64_t per_match;

  template <class Predicate, class Value, class OutputFunctor>
  KOKKOS_FUNCTION void operator()(Predicate const &, Value const &value,
                                  OutputFunctor const &out) const
  {
    for (std::int64_t k = 0; k < per_match; ++k)
      out(value.index);
  }
};

} // namespace

TEST(CrsQuery, a_total_beyond_the_offset_range_throws_before_any_output)
{
  ExecutionSpace space;
  IndexedTree const tree = makeLineTree(space);

  struct Case
  {
    std::string name;
    std::vector<std::pair<double, double>> spheres;
    std::int64_t per_match;
  };
  std::vector<Case> const cases = {
      // Each row holds 3 * 2^29 outputs, which fits; the total of 3 * 2^30
      // does not.
      {"rows fit, the total does not", {{1., 1.1}, {1., 1.1}}, 1 << 29},
      // One row of 2^32 + 2 outputs, which a 32-bit counter would see as 2.
      {"a row wraps 32 bits", {{10.5, 0.6}}, (std::int64_t{1} << 31) + 1},
  };

  for (auto const &c : cases)
  {
    SCOPED_TRACE(c.name);
    auto const predicates = makePredicates(c.spheres);
    auto values = toDevice<unsigned int>({1, 2}, "Test::values");
    // Starts empty, so the zeros expected at the end show that the view was sized for the
    // predicates before the total was refused.
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    auto const *values_data = values.data();

    VornexTest::LabelRecorder recorder;
    auto const what = errorOf([&] {
      tree.queryCrs(space, predicates, RepeatIndexCallback{c.per_match},
                    values, offsets);
    });
    // Matches only the start of the text, so the location of the check is left open.
    EXPECT_EQ(what.rfind("Vornex exception: total <= max_total, failed at "
                         "src/spatial/detail/Vornex_CrsGraphWrapperImpl:",
                         0),
              0u)
        << what;
    EXPECT_TRUE(regionsBalanced(recorder));

    // Nothing after the counting pass ran: no offsets were computed from the
    // counts, and the values were neither resized nor written.
    for (auto const &kernel : recorder.kernels())
      EXPECT_EQ(kernel.find("Vornex::CrsGraphWrapper::copy_"),
                std::string::npos)
          << kernel;
    EXPECT_EQ(toHost(offsets), std::vector<int>(c.spheres.size() + 1, 0));
    // Address and contents are both checked: a new allocation with the same numbers would also
    // count as touching the values.
    EXPECT_EQ(values.data(), values_data);
    EXPECT_EQ(toHost(values), (std::vector<unsigned int>{1, 2}));
  }
}

TEST(CrsQuery, default_callback_stores_the_found_values)
{
  ExecutionSpace space;
  // Built from the bare points, so the tree stores no indices and the callback can only pass on
  // the points themselves.
  Vornex::BoundingVolumeHierarchy const tree(space, toDevice(linePoints()));
  auto const predicates = makePredicates(three_none_one);
  Kokkos::View<Point3 *, MemorySpace> values("Test::values", 0);
  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);

  tree.queryCrs(space, predicates, Vornex::Details::DefaultCallback{}, values,
                offsets);

  EXPECT_EQ(toHost(offsets), (std::vector<int>{0, 3, 3, 4}));
  auto const points = linePoints();
  // The comparison is order-sensitive and relies on the leaves following x. The offsets 0, 3, 3, 4
  // split these into points 0 to 2, an empty row and point 5.
  EXPECT_EQ(toHost(values),
            (std::vector<Point3>{points[0], points[1], points[2], points[5]}));
}

namespace
{

using VornexTest::Cases;

template <class C>
struct CrsQueryCloud : ::testing::Test
{};
TYPED_TEST_SUITE(CrsQueryCloud, Cases);

} // namespace

TYPED_TEST(CrsQueryCloud, every_policy_gives_the_same_rows_as_brute_force)
{
  using T = typename TypeParam::Coordinate;
  constexpr int D = TypeParam::dim;
  using Point = Vornex::Point<D, T>;
  using Sphere = Vornex::Sphere<D, T>;
  using Predicate = Vornex::Intersects<Sphere>;

  // The fixed seed gives the same clouds on each run with a given standard library.
  std::mt19937 generator(20240611);
  std::uniform_real_distribution<T> coordinate(0, 1);
  // Centres may lie up to 0.1 outside the unit box that holds the points, so spheres that reach
  // over its edge are covered too.
  std::uniform_real_distribution<T> centre(-0.1, 1.1);
  std::uniform_real_distribution<T> radius(0, 0.3);
  int const n_points = 300;
  int const n_predicates = 80;

  std::vector<Point> points(n_points);
  for (auto &p : points)
    for (int d = 0; d < D; ++d)
      p[d] = coordinate(generator);
  std::vector<Predicate> predicates;
  for (int i = 0; i < n_predicates; ++i)
  {
    Point c;
    for (int d = 0; d < D; ++d)
      c[d] = centre(generator);
    predicates.push_back(Predicate{Sphere{c, radius(generator)}});
  }

  // Brute force, as sorted rows.
  std::vector<std::vector<unsigned int>> expected(n_predicates);
  // The inner loop goes through the points in ascending order, so these rows are already sorted by
  // index.
  for (int i = 0; i < n_predicates; ++i)
    for (int j = 0; j < n_points; ++j)
    {
      T sum = 0;
      for (int d = 0; d < D; ++d)
      {
        T const diff = points[j][d] - predicates[i].geometry.centre[d];
        sum += diff * diff;
      }
      // A point on the surface counts as inside, and the distance is computed in T, the type of
      // the coordinates.
      if (std::sqrt(sum) <= predicates[i].geometry.radius)
        expected[i].push_back(j);
    }

  ExecutionSpace space;
  Vornex::BoundingVolumeHierarchy const tree(
      space, Vornex::Experimental::AttachIndices{toDevice(points)});
  auto const predicates_view = toDevice(predicates);

  // The longest row is the smallest number of slots per predicate at which no row overflows.
  std::size_t longest = 0;
  for (auto const &row : expected)
    longest = std::max(longest, row.size());
  int const fits = static_cast<int>(longest);

  // Needs one offset more than there are rows; row i runs from offsets[i] up to, but not
  // including, offsets[i + 1].
  auto const rowsOf = [](auto const &offsets, auto const &values) {
    std::vector<std::vector<unsigned int>> rows;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i)
      rows.emplace_back(values.begin() + offsets[i],
                        values.begin() + offsets[i + 1]);
    return rows;
  };

  std::vector<std::vector<unsigned int>> reference;
  std::vector<int> reference_offsets;
  // Covers counting first (0), a small lenient buffer that longer rows exceed (3), and buffers
  // sized to the longest row. The hard sizes are never smaller than that row, because a hard
  // overflow throws.
  for (Vornex::Experimental::TraversalPolicy const policy :
       {Vornex::Experimental::TraversalPolicy{0, true},
        Vornex::Experimental::TraversalPolicy{0, false},
        Vornex::Experimental::TraversalPolicy{3, true},
        Vornex::Experimental::TraversalPolicy{3, false},
        Vornex::Experimental::TraversalPolicy{fits, true},
        Vornex::Experimental::TraversalPolicy{-fits, false},
        Vornex::Experimental::TraversalPolicy{-fits - 5, true}})
  {
    SCOPED_TRACE(std::to_string(policy.buffer_size) +
                 (policy.sort_predicates ? ", sorted" : ", unsorted"));
    Kokkos::View<unsigned int *, MemorySpace> values("Test::values", 0);
    Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
    // The same query is repeated with a second offset type, whose results must agree with the int
    // ones.
    Kokkos::View<unsigned long *, MemorySpace> long_offsets("Test::offsets",
                                                            0);
    Kokkos::View<unsigned int *, MemorySpace> long_values("Test::values", 0);
    tree.queryCrs(space, predicates_view,
                  Vornex::Experimental::ExtractPairIndexCallback{}, values,
                  offsets, policy);
    tree.queryCrs(space, predicates_view,
                  Vornex::Experimental::ExtractPairIndexCallback{},
                  long_values, long_offsets, policy);

    auto const host_offsets = toHost(offsets);
    auto const host_values = toHost(values);
    // Stops the test on a wrong size, because the lines below read the last offset and use the
    // offsets to cut the values into rows.
    ASSERT_EQ(host_offsets.size(), std::size_t(n_predicates + 1));
    // No spare slots may remain, even after a preallocation larger than the results.
    EXPECT_EQ(values.extent(0), std::size_t(host_offsets.back()));
    EXPECT_EQ(convert<int>(toHost(long_offsets)), host_offsets);
    EXPECT_EQ(toHost(long_values), host_values);

    auto const rows = rowsOf(host_offsets, host_values);
    // The first policy fills the reference and is checked against brute force; the later ones are
    // compared with the reference, which ties them to brute force as well. The reference can't
    // stay empty, since there are 80 rows even if some have no hits.
    if (reference.empty())
    {
      reference = rows;
      reference_offsets = host_offsets;
      auto sorted = rows;
      // Only a copy is sorted, so the reference keeps the order in which the tree delivered the
      // hits.
      for (auto &row : sorted)
        std::sort(row.begin(), row.end());
      EXPECT_EQ(sorted, expected);
    }
    else
    {
      // Same rows in the same order within each row: the order is the
      // tree's leaf order whatever the traversal order of predicates.
      EXPECT_EQ(host_offsets, reference_offsets);
      EXPECT_EQ(rows, reference);
    }
  }
}
