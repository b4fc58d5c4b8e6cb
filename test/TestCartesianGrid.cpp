/*
 * Checks a uniform grid laid over a box: how many cells each axis gets, which inputs are refused,
 * when the coordinates are too coarse for the cell size, and how points map to cell indices and
 * back to cell boxes. It also checks the step that turns a list of cell indices into the offsets
 * of its runs of equal values. Table-driven tests feed boxes from makeBox to the grid and compare
 * extents or exception texts. The mapping tests copy points to the device, compute indices there
 * and compare them on the host. The index runs fastest along axis 0: with 3 cells on each axis it
 * is x + 3y + 9z.
 */
#include <Vornex_Box.hpp>
#include <Vornex_CartesianGrid.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_FDBSCANDenseBox.hpp>
#include <Vornex_Point.hpp>

#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using Vornex::Details::CartesianGrid;
using Vornex::Details::NO_CELL_INDEX;
using VornexTest::toDevice;
using VornexTest::toHost;

// Both vectors need at least D entries. A lower bound above the upper one is passed on as it is,
// which is how the tables describe an empty axis.
template <int D, class T>
Vornex::Box<D, T> makeBox(std::vector<T> const &lo, std::vector<T> const &hi)
{
  Vornex::Box<D, T> box;
  for (int d = 0; d < D; ++d)
  {
    box.min_corner[d] = lo[d];
    box.max_corner[d] = hi[d];
  }
  return box;
}

template <int D, class T>
std::vector<std::uint64_t> extents(CartesianGrid<D, T> const &grid)
{
  std::vector<std::uint64_t> n;
  for (int d = 0; d < D; ++d)
    n.push_back(grid.extent(d));
  return n;
}

// Offset can't be deduced from the argument, so callers name both template arguments.
template <class SortedValue, class Offset>
std::vector<Offset> offsetsOf(std::vector<SortedValue> const &sorted)
{
  auto const view = toDevice(sorted, "Test::sorted");
  // Starts with no entries, so the result can only fit if the call resizes the view; the label
  // check below shows that the caller's label survives this.
  Kokkos::View<Offset *, MemorySpace> offsets("Test::offsets", 0);
  Vornex::Details::computeOffsetsInOrderedView(ExecutionSpace{}, view,
                                               offsets);
  EXPECT_EQ(offsets.label(), "Test::offsets");
  return toHost(offsets);
}

TEST(CartesianGrid, offsets_of_runs)
{
  struct OffsetCase
  {
    std::vector<std::uint64_t> sorted;
    std::vector<int> expected;
  };
  // The result holds the start of each run and then the total length: 7 7 | 3 3 3 | 9 gives 0, 2,
  // 5 and 6. Only neighbours are compared, so values may descend, and the 2 that returns in {2, 2,
  // 1, 2} opens a run of its own. Empty input still yields the single entry 0.
  OffsetCase const cases[] = {
      {{7, 7, 3, 3, 3, 9}, {0, 2, 5, 6}},
      {{}, {0}},
      {{4}, {0, 1}},
      {{5, 5, 5, 5}, {0, 4}},
      {{1, 2, 3}, {0, 1, 2, 3}},
      {{2, 2, 1, 2}, {0, 2, 3, 4}},
      {{0, NO_CELL_INDEX, NO_CELL_INDEX}, {0, 1, 3}},
  };
  for (auto const &c : cases)
  {
    // The extra parentheses keep the macro from splitting its arguments at the comma between the
    // template arguments.
    EXPECT_EQ((offsetsOf<std::uint64_t, int>(c.sorted)), c.expected);
    // Signed ids and 64-bit offsets, as the distributed clustering uses it.
    std::vector<int> ids(c.sorted.begin(), c.sorted.end());
    std::vector<std::uint64_t> expected(c.expected.begin(), c.expected.end());
    // Narrowing the values to int leaves the offsets unchanged as long as different neighbours
    // stay different.
    EXPECT_EQ((offsetsOf<int, std::uint64_t>(ids)), expected);
  }
}

TEST(CartesianGrid, extents_along_each_axis)
{
  using Grid3 = CartesianGrid<3, double>;
  double const inf = std::numeric_limits<double>::infinity();
  double const big = std::numeric_limits<double>::max();
  struct ExtentCase
  {
    char const *name;
    std::vector<double> lo;
    std::vector<double> hi;
    double h;
    std::vector<std::uint64_t> expected;
  };
  // In the first case axis 1 spans 2.5 and needs 3 cells of size 1, while axis 2 spans 0.5 and
  // needs one. For the huge extent the width overflows to infinity, and infinity divided by
  // infinity is NaN, yet one cell is still expected.
  ExtentCase const cases[] = {
      {"fractional extents round up", {0, -1, 2}, {10, 1.5, 2.5}, 1, {10, 3, 1}},
      {"flat axes have one cell", {3, 3, 3}, {3, 4, 3}, 0.5, {1, 2, 1}},
      // An axis whose points are all NaN leaves the box empty there.
      {"empty axis", {0, big, 0}, {1, -big, 1}, 0.25, {4, 1, 4}},
      // Scene boxes of points whose coordinates on axis 1 are all infinite.
      {"+infinity only", {0, big, 0}, {1, inf, 1}, 0.5, {2, 1, 2}},
      {"-infinity only", {0, -inf, 0}, {1, -big, 1}, 0.5, {2, 1, 2}},
      {"both infinities", {0, -inf, 0}, {1, inf, 1}, 0.5, {2, 1, 2}},
      // An infinite eps: one cell holds every finite point.
      {"infinite h", {0, -1, 2}, {10, 1.5, 2.5}, inf, {1, 1, 1}},
      {"infinite h, huge extent", {-big, 0, 0}, {big, 1, 0}, inf, {1, 1, 1}},
      // 2^31 cells along an axis, beyond the 32-bit coordinate range.
      {"beyond 32 bits", {0, 0, 0}, {2147483648., 1, 1}, 1, {2147483648u, 1, 1}},
  };
  for (auto const &c : cases)
    EXPECT_EQ(extents(Grid3(makeBox<3>(c.lo, c.hi), c.h)), c.expected)
        << c.name;
}

TEST(CartesianGrid, preconditions)
{
  // The texts are compared whole, including the location after "failed at", so moving one of these
  // checks in the header means updating its text here.
  std::string const h_message =
      "Vornex exception: h > 0, failed at "
      "src/cluster/detail/Vornex_CartesianGrid:33.";
  std::string const zero_message =
      "Vornex exception: _n[d] > 0, failed at "
      "src/cluster/detail/Vornex_CartesianGrid:102.";
  std::string const overflow_message =
      "Vornex exception: _n[d] < m, failed at "
      "src/cluster/detail/Vornex_CartesianGrid:118.";
  double const inf = std::numeric_limits<double>::infinity();
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const two32 = 4294967296.;
  struct ErrorCase
  {
    char const *name;
    // Selects the 2D or 3D grid in the loop; lo and hi must have this many entries.
    int dim;
    std::vector<double> lo;
    std::vector<double> hi;
    double h;
    std::string message;
  };
  // NaN fails h > 0 just as 0 and -1 do. The product of the counts must stay below 2^64: 2^32 x
  // 2^32 reaches it exactly and is refused. On the flat grid the second axis has one cell, so 1e25
  // on the first is already too many.
  ErrorCase const cases[] = {
      {"h 0", 3, {0, 0, 0}, {1, 1, 1}, 0, h_message},
      {"h negative", 2, {0, 0}, {1, 1}, -1, h_message},
      {"h NaN", 2, {0, 0}, {1, 1}, nan, h_message},
      // extent / h underflows to 0 on axis 1.
      {"underflow", 3, {0, 0, 0}, {1, 1e-300, 1}, 1e300, zero_message},
      {"2^32 x 2^32 x 2 cells", 3, {0, 0, 0}, {two32, two32, 2}, 1,
       overflow_message},
      {"2^32 x 2^32 cells", 2, {0, 0}, {two32, two32}, 1, overflow_message},
      // Counts that do not fit in 64 bits are not converted.
      {"infinite extent on axis 0", 2, {-inf, 0}, {0, 1}, 1, overflow_message},
      {"infinite extent on axis 2", 3, {0, 0, 0}, {1, 1, inf}, 1,
       overflow_message},
      {"extent / h infinite", 2, {-1e300, 0}, {1e300, 1}, 1e-300,
       overflow_message},
      {"1e25 cells on a flat grid", 2, {0, 0}, {1e25, 0}, 1,
       overflow_message},
      {"2^64 cells on axis 1", 3, {0, 0, 0}, {1, 18446744073709551616., 1}, 1,
       overflow_message},
  };
  for (auto const &c : cases)
  {
    // Stays in place if nothing is thrown, so a missing exception shows up as a readable mismatch.
    std::string error = "no exception";
    try
    {
      if (c.dim == 2)
        CartesianGrid<2, double>(makeBox<2>(c.lo, c.hi), c.h);
      else
        CartesianGrid<3, double>(makeBox<3>(c.lo, c.hi), c.h);
    }
    catch (Vornex::SearchException const &e)
    {
      error = e.what();
    }
    EXPECT_EQ(error, c.message) << c.name;
  }

  // Float: a float h that narrowed to 0.
  EXPECT_THROW((CartesianGrid<3, float>(makeBox<3>(std::vector<float>{0, 0, 0},
                                                   std::vector<float>{1, 1, 1}),
                                        static_cast<float>(1e-50))),
               Vornex::SearchException);
}

TEST(CartesianGrid, precision_guard)
{
  std::string const message =
      "Vornex exception: FDBSCAN-DenseBox algorithm will experience loss of "
      "precision, undetectably producing wrong results. Please switch to "
      "using FDBSCAN.";
  struct GuardCase
  {
    char const *name;
    std::vector<double> lo;
    std::vector<double> hi;
    double h;
    bool throws;
  };
  double const big = std::numeric_limits<double>::max();
  // What counts is the gap between neighbouring doubles compared with h. Near 1e20 the gap is
  // 16384, above both h = 1 and h = 1e4; near 1e15 it is 0.125, about a tenth of h = 1.2, and that
  // passes.
  GuardCase const double_cases[] = {
      {"min 1e20", {1e20, 0}, {1e20 + 1e6, 1}, 1, true},
      {"min 0", {0, 0}, {1e6, 1}, 1, false},
      {"min -1e20 on axis 1", {0, -1e20}, {1, -1e20 + 1e6}, 1, true},
      // 1e16 cells: the min corner passes, the max corner fails.
      {"max 1e20 only", {0, 0}, {1e20, 1}, 1e4, true},
      {"just above the threshold", {1e15, 0}, {1e15 + 1, 1}, 1.2, false},
      {"empty axis", {0, big}, {1, -big}, 0.1, false},
  };
  for (auto const &c : double_cases)
  {
    // Built outside the try block, so an exception from the constructor can't be taken for one
    // from the precision check.
    CartesianGrid<2, double> const grid(makeBox<2>(c.lo, c.hi), c.h);
    std::string error = "no exception";
    try
    {
      Vornex::Details::checkGridPrecision(grid);
    }
    catch (Vornex::SearchException const &)
    {
      // Matches neither expected text, so an exception of this type fails the case.
      error = "SearchException";
    }
    catch (std::runtime_error const &e)
    {
      error = e.what();
    }
    EXPECT_EQ(error, c.throws ? message : "no exception") << c.name;
  }

  // A float box from 0 to 1e9: the min corner passes (h / 0 is infinite),
  // but near the max face the float spacing is 64, far above h.
  auto const float_grid = [](float lo, float hi) {
    return CartesianGrid<3, float>(
        makeBox<3>(std::vector<float>{lo, 0, 0}, std::vector<float>{hi, 1, 1}),
        1.f);
  };
  EXPECT_THROW(Vornex::Details::checkGridPrecision(float_grid(0, 1e9f)),
               std::runtime_error);
  // Near 1e5 floats are less than 0.01 apart, far below h = 1.
  EXPECT_NO_THROW(Vornex::Details::checkGridPrecision(float_grid(0, 1e5f)));
  // A box of zero width has a single cell on axis 0 but is still refused: near 1e7 the float
  // spacing is 1, as large as h itself.
  EXPECT_THROW(Vornex::Details::checkGridPrecision(float_grid(1e7f, 1e7f)),
               std::runtime_error);
}

TEST(CartesianGrid, cell_indices_and_boxes)
{
  using Point = Vornex::Point<3, double>;
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // A lattice of spacing h = 1 from 0 to 3: the points on the max faces fall
  // into the last cells.
  CartesianGrid<3, double> const grid(
      makeBox<3>(std::vector<double>{0, 0, 0}, std::vector<double>{3, 3, 3}),
      1.);
  ASSERT_EQ(extents(grid), (std::vector<std::uint64_t>{3, 3, 3}));
  std::vector<Point> points = {{0., 0., 0.},   {1., 0., 0.}, {0., 1., 0.},
                               {0., 0., 1.},   {3., 3., 3.}, {2.5, 3., 0.},
                               {0.999, 2., 1.}, {nan, 0., 0.}, {0., 0., nan}};
  // The point (3, 3, 3) is pulled back into cell (2, 2, 2), giving 2 + 6 + 18 = 26, and (2.5, 3,
  // 0) gives 2 + 6 = 8. One NaN coordinate is enough to leave a point without a cell.
  std::vector<std::uint64_t> const expected = {
      0, 1, 3, 9, 26, 8, 0 + 3 * 2 + 9 * 1, NO_CELL_INDEX, NO_CELL_INDEX};

  auto const device_points = toDevice(points, "Test::points");
  auto const indices = toHost(Vornex::Details::computeCellIndices(
      ExecutionSpace{}, device_points, grid));
  EXPECT_EQ(indices, expected);

  for (std::size_t i = 0; i < points.size(); ++i)
  {
    // A point without a cell has no box to look up, and its NaN would fail the comparisons.
    if (expected[i] == NO_CELL_INDEX)
      continue;
    auto const box = grid.cellBox(expected[i]);
    for (int d = 0; d < 3; ++d)
    {
      EXPECT_LE(box.min_corner[d], points[i][d]) << i;
      EXPECT_GE(box.max_corner[d], points[i][d]) << i;
      // Exact equality holds because these corners are small whole numbers, which a double stores
      // without rounding.
      EXPECT_EQ(box.max_corner[d] - box.min_corner[d], 1.) << i;
    }
  }

  // Cell coordinates beyond 32 bits, and the cell boxes back from them.
  CartesianGrid<2, double> const wide(
      makeBox<2>(std::vector<double>{-1, 0}, std::vector<double>{1e12, 4}),
      1.);
  ASSERT_EQ(extents(wide), (std::vector<std::uint64_t>{1000000000001u, 4}));
  // Measured from the corner at -1, the first coordinate lies in cell 8589934595, which is 2^33 +
  // 3. Cut to 32 bits it would become 3, so a narrow intermediate would give a visibly wrong
  // index.
  Vornex::Point<2, double> const far{8589934594.5, 2.5};
  std::uint64_t const far_index = 8589934595u + 1000000000001u * 2;
  EXPECT_EQ(wide.cellIndex(far), far_index);
  auto const far_box = wide.cellBox(far_index);
  EXPECT_EQ(far_box.min_corner[0], 8589934594.);
  EXPECT_EQ(far_box.min_corner[1], 2.);
  // The max corner belongs to the last cell on each axis: 1000000000000 on the first and 3 on the
  // second.
  EXPECT_EQ(wide.cellIndex(Vornex::Point<2, double>{1e12, 4.}),
            1000000000000u + 1000000000001u * 3);
}

// Random points: every point lies in the box of its cell, and every cell
// index is the one its box's centre maps to.
TEST(CartesianGrid, cells_contain_their_points)
{
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> uniform(-3.f, 7.f);
  using Point = Vornex::Point<2, float>;
  std::vector<Point> points(2000);
  Vornex::Box<2, float> box;
  for (auto &p : points)
  {
    p = Point{uniform(gen), uniform(gen)};
    Vornex::Details::expand(box, p);
  }
  CartesianGrid<2, float> const grid(box, 0.3f);
  auto const indices = toHost(Vornex::Details::computeCellIndices(
      ExecutionSpace{}, toDevice(points, "Test::points"), grid));
  // Failures are counted and checked once at the end, so a broken mapping doesn't print thousands
  // of messages.
  int failures = 0;
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    auto const cell = grid.cellBox(indices[i]);
    Point centre;
    for (int d = 0; d < 2; ++d)
    {
      // Both ends are inclusive, since a point may lie on a face. Negating the whole condition
      // makes a NaN corner count as a failure too.
      failures += !(cell.min_corner[d] <= points[i][d] &&
                    points[i][d] <= cell.max_corner[d]);
      centre[d] = (cell.min_corner[d] + cell.max_corner[d]) / 2;
    }
    // The centre is used because it is half a cell away from the faces, where rounding could tip a
    // point into the neighbouring cell.
    failures += grid.cellIndex(centre) != indices[i];
  }
  EXPECT_EQ(failures, 0);
}

} // namespace
