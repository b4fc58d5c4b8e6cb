/*
 * Checks the Morton codes that place geometries along a space-filling curve, and the ordering of
 * predicates built on those codes. Each coordinate is scaled to the scene box, turned into an
 * integer cell and clamped to the grid, and the cells' bits are interleaved into one code. The
 * project helper runs this on the device and hands the codes to the host, where axisValue takes
 * them apart again so that a wrong axis can be told from a wrong interleaving. The later tests
 * pass predicates through the same projection and a sort, and compare the resulting permutation.
 */
#include <Vornex_Box.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_Sphere.hpp>

#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestCoordinates.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using Kind = VornexTest::LabelRecorder::Kind;
using VornexTest::box;
using VornexTest::point;
using VornexTest::toDevice;
using VornexTest::toHost;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The value of axis a in a code of D interleaved axes, read bit by bit.
template <class Code>
std::uint64_t axisValue(Code code, int dim, int a)
{
  // Bit k of axis a sits at k * dim + (dim - 1 - a), so axis 0 holds the highest bit of each
  // group. In three dimensions axis 0 owns bits 2, 5, 8 and so on: 0x24924924 gives 1023 for axis
  // 0 and 0 for the others. The loop runs to the full width of Code, so stray bits above the used
  // ones also change a result; in a 32-bit code bits 30 and 31 are read for axes 2 and 1.
  std::uint64_t q = 0;
  for (int k = 0; k * dim + (dim - 1 - a) < int(8 * sizeof(Code)); ++k)
    q |= std::uint64_t((code >> (k * dim + (dim - 1 - a))) & 1u) << k;
  return q;
}

// Codes of the centroids of the given geometries, computed on the device by
// the projection over the geometries' indexables.
template <class Curve, class Geometry, class SceneBox>
auto project(SceneBox const &scene_box, std::vector<Geometry> const &values)
{
  using Code = std::invoke_result_t<Curve, SceneBox const &,
                                    decltype(Vornex::Details::centroid(
                                        std::declval<Geometry>()))>;
  auto const values_d = toDevice(values, "Test::values");
  // The element type is whatever the curve returns for a centroid of Geometry, so no code is
  // narrowed or widened before it is compared.
  Kokkos::View<Code *, MemorySpace> codes("Test::codes", values.size());
  Vornex::Details::projectOntoSpaceFillingCurve(
      ExecutionSpace{},
      Vornex::Details::Indexables{
          values_d, Vornex::Experimental::DefaultIndexableGetter{}},
      Curve{}, scene_box, codes);
  return toHost(codes);
}

template <class T>
class MortonCurves : public ::testing::Test
{};
using Coordinates = ::testing::Types<float, double>;
// Runs each typed test once with float and once with double. The plain TEST cases of the same name
// further down do not use this fixture and run once.
TYPED_TEST_SUITE(MortonCurves, Coordinates);

// One centroid with its expected result in two forms, the cell on each axis and the interleaved
// code, for both the 32-bit and the 64-bit curve.
template <int D>
struct CodeCase
{
  std::array<double, D> centroid;
  std::array<std::uint64_t, D> axes32;
  unsigned int code32;
  std::array<std::uint64_t, D> axes64;
  std::uint64_t code64;
};

// Projects all centroids with both curves in one batch each, then compares case by case. The
// expected values are the same for float and double, so the cases must use coordinates whose cells
// do not depend on the precision of T.
template <int D, class T>
void checkCodes(Vornex::Box<D, T> const &scene_box,
                std::vector<CodeCase<D>> const &cases)
{
  std::vector<Vornex::Point<D, T>> points;
  for (auto const &c : cases)
    points.push_back(point<D, T>(c.centroid));
  auto const codes32 =
      project<Vornex::Experimental::Morton32>(scene_box, points);
  auto const codes64 =
      project<Vornex::Experimental::Morton64>(scene_box, points);
  // Stops before the loop if a length is wrong, since the loop indexes both code vectors by case.
  ASSERT_EQ(codes32.size(), cases.size());
  ASSERT_EQ(codes64.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
  {
    // Adds the case index to the failure messages, which would otherwise show only the numbers.
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(codes32[i], cases[i].code32);
    EXPECT_EQ(codes64[i], cases[i].code64);
    for (int a = 0; a < D; ++a)
    {
      EXPECT_EQ(axisValue(codes32[i], D, a), cases[i].axes32[a])
          << "axis " << a;
      EXPECT_EQ(axisValue(codes64[i], D, a), cases[i].axes64[a])
          << "axis " << a;
    }
  }
}

TYPED_TEST(MortonCurves, worked_codes_in_three_dimensions)
{
  using T = TypeParam;
  // The largest cell with 21 bits per axis, 2^21 - 1. Three axes fill 63 bits, so the top bit of a
  // 64-bit code stays zero; the 32-bit curve has 10 bits per axis and leaves two bits zero.
  constexpr std::uint64_t m21 = 2097151;
  // Take {0.25, 1.5, 1} in the box up to {1, 2, 4}: the fractions 0.25, 0.75 and 0.25 times 1024
  // give cells 256, 768 and 256. Bit 9 is set on axis 1 only, which is code bit 28, and bit 8 is
  // set on all three axes, which is bits 26, 25 and 24; together 0x17000000. A coordinate on the
  // maximum face would scale to 1024 and is held at 1023.
  std::vector<CodeCase<3>> const cases = {
      {{0, 0, 0}, {0, 0, 0}, 0x00000000u, {0, 0, 0}, 0x0000000000000000ull},
      {{1, 2, 4},
       {1023, 1023, 1023},
       0x3FFFFFFFu,
       {m21, m21, m21},
       0x7FFFFFFFFFFFFFFFull},
      {{0.5, 1, 2},
       {512, 512, 512},
       0x38000000u,
       {1048576, 1048576, 1048576},
       0x7000000000000000ull},
      {{0.25, 1.5, 1},
       {256, 768, 256},
       0x17000000u,
       {524288, 1572864, 524288},
       0x2E00000000000000ull},
      {{1, 0, 0},
       {1023, 0, 0},
       0x24924924u,
       {m21, 0, 0},
       0x4924924924924924ull},
      {{0, 0, 4},
       {0, 0, 1023},
       0x09249249u,
       {0, 0, m21},
       0x1249249249249249ull},
      {{-1, 3, 2},
       {0, 1023, 512},
       0x1A492492u,
       {0, m21, 1048576},
       0x3492492492492492ull},
      {{nan, 1, 2},
       {0, 512, 512},
       0x18000000u,
       {0, 1048576, 1048576},
       0x3000000000000000ull},
  };
  checkCodes<3, T>(box<3, T>({0, 0, 0}, {1, 2, 4}), cases);
}

TYPED_TEST(MortonCurves, worked_codes_in_two_dimensions)
{
  using T = TypeParam;
  // The largest cell with 31 bits per axis, 2^31 - 1, which leaves the top two bits of the 64-bit
  // code zero. The 32-bit curve uses 16 bits per axis and so fills its whole code.
  constexpr std::uint64_t m31 = 2147483647;
  // For {1, 1.5} the fractions are 0.25 and 0.75, so the 32-bit cells are 16384 and 49152. Bit 15
  // of axis 1 is code bit 30, and bit 14 of axes 0 and 1 is bits 29 and 28, which gives
  // 0x70000000.
  std::vector<CodeCase<2>> const cases = {
      {{0, 0}, {0, 0}, 0x00000000u, {0, 0}, 0x0000000000000000ull},
      {{4, 2}, {65535, 65535}, 0xFFFFFFFFu, {m31, m31}, 0x3FFFFFFFFFFFFFFFull},
      {{2, 1},
       {32768, 32768},
       0xC0000000u,
       {1073741824, 1073741824},
       0x3000000000000000ull},
      {{1, 1.5},
       {16384, 49152},
       0x70000000u,
       {536870912, 1610612736},
       0x1C00000000000000ull},
      {{4, 0}, {65535, 0}, 0xAAAAAAAAu, {m31, 0}, 0x2AAAAAAAAAAAAAAAull},
      {{0, 2}, {0, 65535}, 0x55555555u, {0, m31}, 0x1555555555555555ull},
  };
  checkCodes<2, T>(box<2, T>({0, 0}, {4, 2}), cases);
}

TYPED_TEST(MortonCurves, an_axis_of_zero_extent_gives_zero)
{
  using T = TypeParam;
  // The third axis has equal bounds, where a plain division by the extent would be 0/0. Its cell
  // must be 0 while the other two axes keep their usual cells of 512, which set bits 29 and 28.
  checkCodes<3, T>(box<3, T>({0, 0, 5}, {1, 2, 5}), {{{0.5, 1, 5},
                                                      {512, 512, 0},
                                                      0x30000000u,
                                                      {1048576, 1048576, 0},
                                                      0x6000000000000000ull}});
}

TYPED_TEST(MortonCurves, a_scene_box_reduced_to_a_point_gives_every_code_zero)
{
  using T = TypeParam;
  auto const scene_box = box<3, T>({1, 2, 3}, {1, 2, 3});
  // With no extent on any axis the position no longer matters: the point on the box, one far from
  // it and one with NaN and infinities must all get code 0.
  std::vector<Vornex::Point<3, T>> const points = {
      point<3, T>({1, 2, 3}), point<3, T>({-7, 8, 100}),
      point<3, T>({nan, inf, -inf})};
  for (auto code : project<Vornex::Experimental::Morton32>(scene_box, points))
    EXPECT_EQ(code, 0u);
  for (auto code : project<Vornex::Experimental::Morton64>(scene_box, points))
    EXPECT_EQ(code, 0u);
}

// Infinite and far-away coordinates clamp to the face cells; NaN gives 0 on
// its axis, whatever the curve, the dimension or the coordinate type.
TYPED_TEST(MortonCurves, coordinates_outside_the_box_clamp_to_the_faces)
{
  using T = TypeParam;
  auto const scene_box = box<3, T>({0, 0, 0}, {1, 1, 1});
  // The first point tests infinities and NaN, the second large finite values. Even 1e30 times
  // 2^21, about 2e36, stays below the float maximum of about 3.4e38.
  std::vector<Vornex::Point<3, T>> const points = {
      point<3, T>({inf, -inf, nan}), point<3, T>({1e30, -1e30, 2})};
  auto const codes32 =
      project<Vornex::Experimental::Morton32>(scene_box, points);
  auto const codes64 =
      project<Vornex::Experimental::Morton64>(scene_box, points);
  // Axes 0 and 1 expect the same for both points: the last cell above the box and cell 0 below it.
  for (int i = 0; i < 2; ++i)
  {
    EXPECT_EQ(axisValue(codes32[i], 3, 0), 1023u);
    EXPECT_EQ(axisValue(codes32[i], 3, 1), 0u);
    EXPECT_EQ(axisValue(codes64[i], 3, 0), 2097151u);
    EXPECT_EQ(axisValue(codes64[i], 3, 1), 0u);
  }
  // Axis 2 differs between the points: NaN gives cell 0, while 2 lies beyond the maximum of 1 and
  // gives the last cell.
  EXPECT_EQ(axisValue(codes32[0], 3, 2), 0u);
  EXPECT_EQ(axisValue(codes64[0], 3, 2), 0u);
  EXPECT_EQ(axisValue(codes32[1], 3, 2), 1023u);
  EXPECT_EQ(axisValue(codes64[1], 3, 2), 2097151u);

  auto const scene_box_2d = box<2, T>({0, 0}, {1, 1});
  std::vector<Vornex::Point<2, T>> const points_2d = {point<2, T>({nan, inf}),
                                                      point<2, T>({-inf, nan})};
  auto const codes64_2d =
      project<Vornex::Experimental::Morton64>(scene_box_2d, points_2d);
  auto const codes32_2d =
      project<Vornex::Experimental::Morton32>(scene_box_2d, points_2d);
  // {nan, inf} leaves axis 0 at zero and fills axis 1, which owns the even bits. {-inf, nan} gives
  // zero on both axes.
  EXPECT_EQ(codes64_2d[0], 0x1555555555555555ull);
  EXPECT_EQ(codes64_2d[1], 0u);
  EXPECT_EQ(codes32_2d[0], 0x55555555u);
  EXPECT_EQ(codes32_2d[1], 0u);
}

// A box value is placed by the midpoint of its corners.
TYPED_TEST(MortonCurves, a_box_is_placed_by_its_centroid)
{
  using T = TypeParam;
  auto const scene_box = box<3, T>({0, 0, 0}, {2, 4, 8});
  // The midpoint is {0.5, 1, 2}, a quarter of the scene box on each axis. The minimum corner would
  // give cell 0 and the maximum corner cell 512, so the expected 256 singles out the centroid.
  std::vector<Vornex::Box<3, T>> const boxes = {
      box<3, T>({0, 0, 0}, {1, 2, 4})};
  auto const codes32 =
      project<Vornex::Experimental::Morton32>(scene_box, boxes);
  auto const codes64 =
      project<Vornex::Experimental::Morton64>(scene_box, boxes);
  // Cell 256 sets bit 8 on each axis, which is code bits 24 to 26; cell 524288 sets bit 19, which
  // is bits 57 to 59.
  EXPECT_EQ(codes32[0], 0x07000000u);
  EXPECT_EQ(codes64[0], 0x0E00000000000000ull);
  for (int a = 0; a < 3; ++a)
  {
    EXPECT_EQ(axisValue(codes32[0], 3, a), 256u);
    EXPECT_EQ(axisValue(codes64[0], 3, a), 524288u);
  }
}

// Double coordinates are rounded to single precision after scaling, except
// by the 2-D Morton64 curve, which truncates in double.
TEST(MortonCurves, double_coordinates_round_through_single_precision)
{
  struct Case
  {
    double t;
    std::uint64_t morton32_3d, morton32_2d, morton64_3d, morton64_2d;
  };
  // 0.49999999 * 1024 is 511.99998976, which would truncate to 511, but the nearest float is 512.
  // In the last column 0.49999999 * 2^31 is about 1073741802.5 and is cut to 1073741802 without
  // passing through float. The second row does the same just below a quarter.
  Case const cases[] = {
      {0.49999999, 512, 32768, 1048576, 1073741802},
      {0.249999999, 256, 16384, 524288, 536870909},
  };
  for (auto const &c : cases)
  {
    SCOPED_TRACE(c.t);
    // Unit boxes make the scaled coordinate equal to t itself, so the only rounding under test is
    // the one after scaling.
    auto const box3 = box<3, double>({0, 0, 0}, {1, 1, 1});
    auto const box2 = box<2, double>({0, 0}, {1, 1});
    std::vector<Vornex::Point<3, double>> const p3 = {
        point<3, double>({c.t, c.t, c.t})};
    std::vector<Vornex::Point<2, double>> const p2 = {
        point<2, double>({c.t, c.t})};
    auto const m32_3 = project<Vornex::Experimental::Morton32>(box3, p3)[0];
    auto const m64_3 = project<Vornex::Experimental::Morton64>(box3, p3)[0];
    auto const m32_2 = project<Vornex::Experimental::Morton32>(box2, p2)[0];
    auto const m64_2 = project<Vornex::Experimental::Morton64>(box2, p2)[0];
    for (int a = 0; a < 3; ++a)
    {
      EXPECT_EQ(axisValue(m32_3, 3, a), c.morton32_3d);
      EXPECT_EQ(axisValue(m64_3, 3, a), c.morton64_3d);
    }
    for (int a = 0; a < 2; ++a)
    {
      EXPECT_EQ(axisValue(m32_2, 2, a), c.morton32_2d);
      EXPECT_EQ(axisValue(m64_2, 2, a), c.morton64_2d);
    }
  }
}

// The curves are plain function objects, callable on the host as well, and
// give there what the projection gives on the device.
TEST(MortonCurves, host_calls_agree_with_the_projection)
{
  auto const scene_box = box<3, double>({-1, 0, 2}, {3, 0.5, 9});
  // The points run across the box and past it: x goes from -1.5 to about 3.1 against bounds of -1
  // and 3, while y and z pass their maxima of 0.5 and 9. Because 37 and 200 share no factor, (i *
  // 37) % 200 visits each value from 0 to 199 once, so z jumps about instead of rising with x and
  // y.
  std::vector<Vornex::Point<3, double>> points;
  for (int i = 0; i < 200; ++i)
    points.push_back(point<3, double>(
        {-1.5 + 0.0231 * i, 0.0029 * i, 2 + 0.041 * ((i * 37) % 200)}));
  auto const codes = project<Vornex::Experimental::Morton64>(scene_box, points);
  // A point is its own centroid, so the curve can be called directly with it. The comparison is
  // exact: one differing cell on any axis fails.
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_EQ(codes[i], Vornex::Experimental::Morton64{}(scene_box, points[i]));
}

TEST(SpaceFillingCurveProjection, runs_one_labelled_kernel)
{
  // A plain view of points goes in as it is here, without the Indexables wrapper that project
  // uses.
  auto const points =
      toDevice(std::vector<Vornex::Point<2, float>>{point<2, float>({1, 2}),
                                                    point<2, float>({3, 4})},
               "Test::points");
  Kokkos::View<unsigned int *, MemorySpace> codes("Test::codes", 2);
  // Created after both views, so the list below holds the projection's own kernels and not the
  // views' setup.
  VornexTest::LabelRecorder recorder;
  Vornex::Details::projectOntoSpaceFillingCurve(
      ExecutionSpace{}, points, Vornex::Experimental::Morton32{},
      box<2, float>({0, 0}, {4, 4}), codes);
  EXPECT_EQ(recorder.kernels(),
            std::vector<std::string>{
                "Vornex::SpaceFillingCurve::project_onto_space_filling_curve"});
  EXPECT_TRUE(recorder.regions().empty());
}

TEST(SpaceFillingCurveProjection, rejects_an_output_of_another_length)
{
  auto const points = toDevice(
      std::vector<Vornex::Point<3, double>>(3, point<3, double>({1, 2, 3})),
      "Test::points");
  // One shorter and one longer than the three points: the lengths must be equal, and a larger
  // output is refused too.
  for (int extent : {2, 4})
  {
    SCOPED_TRACE(extent);
    Kokkos::View<unsigned long long *, MemorySpace> codes("Test::codes",
                                                          extent);
    // A marker value for the check at the end of the loop, where finding 42 everywhere shows that
    // the failed call wrote nothing. It is filled in before the recorder starts, so this fill is
    // not counted as a kernel.
    Kokkos::deep_copy(codes, 42);
    VornexTest::LabelRecorder recorder;
    try
    {
      Vornex::Details::projectOntoSpaceFillingCurve(
          ExecutionSpace{}, points, Vornex::Experimental::Morton64{},
          box<3, double>({0, 0, 0}, {1, 1, 1}), codes);
      // Reached only if the call returns normally. The failure is not fatal, so the checks after
      // the catch still run.
      ADD_FAILURE() << "no exception";
    }
    catch (Vornex::SearchException const &e)
    {
      EXPECT_STREQ(e.what(),
                   "Vornex exception: linear_ordering_indices.size() == "
                   "values.size(), failed at "
                   "src/spatial/detail/Vornex_SpaceFillingCurves:83.");
    }
    EXPECT_TRUE(recorder.kernels().empty());
    for (auto code : toHost(codes))
      EXPECT_EQ(code, 42u);
  }
}

TEST(SpaceFillingCurveProjection, empty_input_writes_nothing)
{
  Kokkos::View<Vornex::Point<3, float> *, MemorySpace> points("Test::points",
                                                              0);
  // A default-constructed view has extent 0 and no memory behind it. It must pass the length check
  // just as the allocated view of length 0 does.
  Kokkos::View<unsigned int *, MemorySpace> unallocated;
  Kokkos::View<unsigned int *, MemorySpace> empty("Test::codes", 0);
  EXPECT_NO_THROW(Vornex::Details::projectOntoSpaceFillingCurve(
      ExecutionSpace{}, points, Vornex::Experimental::Morton32{},
      Vornex::Box<3, float>{}, unallocated));
  EXPECT_NO_THROW(Vornex::Details::projectOntoSpaceFillingCurve(
      ExecutionSpace{}, points, Vornex::Experimental::Morton32{},
      Vornex::Box<3, float>{}, empty));
}

// Predicate ordering

template <class T>
using Spheres =
    Kokkos::View<Vornex::Intersects<Vornex::Sphere<3, T>> *, MemorySpace>;

// Builds one intersection predicate per centre. An empty radii list gives every sphere radius 1;
// otherwise it needs at least one entry per centre, since it is indexed alongside them.
template <class T>
Spheres<T> spheres(std::vector<std::array<double, 3>> const &centres,
                   std::vector<double> radii = {})
{
  std::vector<Vornex::Intersects<Vornex::Sphere<3, T>>> v;
  for (std::size_t i = 0; i < centres.size(); ++i)
    v.emplace_back(Vornex::Sphere<3, T>{point<3, T>(centres[i]),
                                        T(radii.empty() ? 1 : radii[i])});
  return toDevice(v, "Test::predicates");
}

// Returns the indices of the predicates in the order of their 32-bit codes, copied to the host.
// The label is checked on every call, and with EXPECT, because the ASSERT macros cannot be used in
// a function that returns a value.
template <class Predicates, class T>
std::vector<unsigned int> orderPredicates(Predicates const &predicates,
                                          Vornex::Box<3, T> const &scene_box)
{
  auto const permutation = Vornex::Details::computeSpaceFillingCurvePermutation(
      ExecutionSpace{}, Vornex::Details::PredicateIndexables{predicates},
      Vornex::Experimental::Morton32{}, scene_box);
  EXPECT_EQ(permutation.label(), "Vornex::Sorting::permute");
  return toHost(permutation);
}

template <class T>
class PredicateOrdering : public ::testing::Test
{};
TYPED_TEST_SUITE(PredicateOrdering, Coordinates);

TYPED_TEST(PredicateOrdering, follows_the_codes_of_the_centres)
{
  using T = TypeParam;
  struct Case
  {
    char const *name;
    std::vector<std::array<double, 3>> centres;
    std::vector<double> radii;
    std::array<double, 3> lo, hi;
    std::vector<unsigned int> permutation;
  };
  // The worked example has codes 0x3FFFFFFF, 0, 0x38000000 and 0x17000000, so ascending order is
  // 1, 3, 2, 0. Equal codes fall back to ascending index, which settles the ties in the other
  // cases. With the box reduced to a point all codes are 0 and the order stays as given; centres
  // beyond the maximum clamp to 0x3FFFFFFF, the code of the corner itself, so 0, 2 and 3 follow 1.
  // The single predicate has minimum and maximum swapped, yet one element can only give {0}.
  std::vector<Case> const cases = {
      {"worked example",
       {{1, 2, 4}, {0, 0, 0}, {0.5, 1, 2}, {0.25, 1.5, 1}},
       {},
       {0, 0, 0},
       {1, 2, 4},
       {1, 3, 2, 0}},
      {"equal codes keep index order",
       {{0.5, 1, 2}, {0, 0, 0}, {0.5, 1, 2}},
       {},
       {0, 0, 0},
       {1, 2, 4},
       {1, 0, 2}},
      {"the radius is not read",
       {{0.5, 1, 2}, {0.5, 1, 2}, {0, 0, 0}},
       {5, 0.1, 3},
       {0, 0, 0},
       {1, 2, 4},
       {2, 0, 1}},
      {"one predicate", {{7, -3, 2}}, {}, {5, 5, 5}, {-5, -5, -5}, {0}},
      {"a scene box reduced to a point",
       {{1, 2, 3}, {0, 0, 0}, {9, 9, 9}, {1, 2, 3}},
       {},
       {1, 2, 3},
       {1, 2, 3},
       {0, 1, 2, 3}},
      {"centres beyond the maximum corner share its code",
       {{5, 5, 5}, {0.5, 1, 2}, {7, 8, 9}, {1, 2, 4}},
       {},
       {0, 0, 0},
       {1, 2, 4},
       {1, 0, 2, 3}},
  };
  for (auto const &c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        orderPredicates(spheres<T>(c.centres, c.radii), box<3, T>(c.lo, c.hi)),
        c.permutation);
  }
}

TYPED_TEST(PredicateOrdering, reads_predicates_through_adaptors)
{
  using T = TypeParam;
  auto const points =
      toDevice(std::vector<Vornex::Point<3, T>>{point<3, T>({1, 2, 4}),
                                                point<3, T>({0, 0, 0}),
                                                point<3, T>({0.5, 1, 2}),
                                                point<3, T>({0.25, 1.5, 1})},
               "Test::points");
  // No view of predicates exists here: they come from the points and one shared radius, through
  // the access adaptors. The centres are those of the worked example above, so the permutation
  // must be the same.
  EXPECT_EQ(
      orderPredicates(
          Vornex::Details::AccessValues<
              Vornex::Experimental::PrimitivesWithRadius<decltype(points)>>{
              {points, T(0.5)}},
          box<3, T>({0, 0, 0}, {1, 2, 4})),
      (std::vector<unsigned int>{1, 3, 2, 0}));
}

TEST(PredicateOrdering, labels_its_codes)
{
  auto const predicates = spheres<float>({{1, 2, 4}, {0, 0, 0}});
  VornexTest::LabelRecorder recorder;
  auto const permutation = Vornex::Details::computeSpaceFillingCurvePermutation(
      ExecutionSpace{}, Vornex::Details::PredicateIndexables{predicates},
      Vornex::Experimental::Morton32{}, box<3, float>({0, 0, 0}, {1, 2, 4}));
  // The codes are a temporary of the permutation call and never reach the caller, so the recorded
  // allocation label is the way to see them here.
  EXPECT_TRUE(recorder.contains(Kind::Allocation,
                                "Vornex::SpaceFillingCurve::linear_ordering"));
  EXPECT_TRUE(recorder.contains(
      Kind::ParallelFor,
      "Vornex::SpaceFillingCurve::project_onto_space_filling_curve"));
  // The first centre is the maximum corner with the largest code and the second the minimum corner
  // with code 0, so they swap.
  EXPECT_EQ(toHost(permutation), (std::vector<unsigned int>{1, 0}));
}

TEST(PredicateOrdering, no_predicates_give_an_empty_permutation)
{
  // With nothing to order, the result must still be a view with the usual label and length 0.
  auto const permutation = Vornex::Details::computeSpaceFillingCurvePermutation(
      ExecutionSpace{},
      Vornex::Details::PredicateIndexables{spheres<double>({})},
      Vornex::Experimental::Morton32{}, box<3, double>({0, 0, 0}, {1, 1, 1}));
  EXPECT_EQ(permutation.extent(0), 0u);
  EXPECT_EQ(permutation.label(), "Vornex::Sorting::permute");
}

} // namespace
