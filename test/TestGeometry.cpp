/*
 * Checks the geometry types and their expand, distance, intersects and centroid functions for each
 * dimension and coordinate type in the case list. A typical test builds a table of inputs with
 * expected results, evaluates it on the host and again in a Kokkos kernel, and compares both with
 * the table. Boxes and numeric distances are compared by their bits, so the sign of a zero and the
 * last digit count. The tables are built with the fixture's point and box helpers, whose third
 * coordinate is dropped in 2-D.
 */
#include <Vornex_Algorithms.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_Sphere.hpp>

#include <Vornex_TestBits.hpp>
#include <Vornex_TestCases.hpp>
#include <Vornex_TestDistance.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace Vornex
{
// Readable failure messages: every digit, and the sign of zeros.
template <int D, class T>
void PrintTo(Point<D, T> const &p, std::ostream *os)
{
  *os << std::setprecision(std::numeric_limits<T>::max_digits10) << '(';
  for (int d = 0; d < D; ++d)
    *os << (d ? ", " : "") << p[d];
  *os << ')';
}
// GoogleTest finds these printers by argument-dependent lookup, so they have to stay in the
// namespace of the types they print.
template <int D, class T>
void PrintTo(Box<D, T> const &b, std::ostream *os)
{
  *os << '[';
  PrintTo(b.min_corner, os);
  *os << ", ";
  PrintTo(b.max_corner, os);
  *os << ']';
}
} // namespace Vornex

namespace
{

using VornexTest::Cases;
using VornexTest::sameBits;

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;

// Equal bit for bit, except that any NaN matches any NaN: the sign and
// payload of a NaN made by arithmetic are not ours to fix.
template <class T>
bool sameValue(T a, T b)
{
  // One NaN against a number ends here with false. Types without NaN, such as bool, skip the test
  // and are decided by their bits.
  if constexpr (std::is_floating_point_v<T>)
    if (std::isnan(a) || std::isnan(b))
      return std::isnan(a) && std::isnan(b);
  return sameBits(a, b);
}

// Point of dimension D from up to three coordinates; the third only counts
// in 3-D.
template <int D, class T>
Vornex::Point<D, T> pt(double x, double y, double z = 0)
{
  // Values travel through double, which holds every float exactly, so the float limits, infinities
  // and signed zeros reach the point unchanged.
  Vornex::Point<D, T> p{};
  p[0] = static_cast<T>(x);
  p[1] = static_cast<T>(y);
  // The branch is discarded in 2-D, where index 2 would lie past the last coordinate. So pt(1, 2,
  // 3) is (1, 2) there, and one table row serves both dimensions.
  if constexpr (D > 2)
    p[2] = static_cast<T>(z);
  return p;
}

// Applies op to every entry of the table on the host and, in one kernel, on
// the device; returns the device results.
template <class Entry, class Op>
auto runOnDevice(std::vector<Entry> const &table, Op op)
{
  using Result = std::remove_cvref_t<decltype(op(table[0]))>;
  // The call op(table[0]) above stands inside decltype and is not evaluated, so an empty table is
  // allowed and gives an empty result.
  int const n = table.size();
  Kokkos::View<Entry *, MemorySpace> entries(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "Test::entries"), n);
  // The unmanaged view wraps the vector's memory without owning it. The copy has finished when
  // deep_copy returns, so the table need not outlive this function.
  Kokkos::deep_copy(entries, Kokkos::View<Entry const *, Kokkos::HostSpace,
                                          Kokkos::MemoryUnmanaged>(
                                 table.data(), n));
  // Unlike the entries, the results are initialised by the view, so Result needs a default
  // constructor that can run in a kernel.
  Kokkos::View<Result *, MemorySpace> results("Test::results", n);
  // The lambda captures the views and op by value, so op must be copyable and callable on the
  // device.
  Kokkos::parallel_for(
      "Test::apply", Kokkos::RangePolicy<ExecutionSpace>(0, n),
      KOKKOS_LAMBDA(int i) { results(i) = op(entries(i)); });
  // This also waits for the kernel, which may still be running when parallel_for returns; reading
  // the results earlier would be a race.
  auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, results);
  return std::vector<Result>(host.data(), host.data() + n);
}

// Applies op to every entry of the table on the host and in one kernel, and
// expects both results to be the entry's expected value under same(a, b).
template <class Entry, class Op, class Same>
void expectTable(std::string const &name, std::vector<Entry> const &table,
                 Op op, Same same)
{
  // The same op object serves the kernel and the host loop below, so callers pass a KOKKOS_LAMBDA,
  // which is compiled for both.
  auto const on_device = runOnDevice(table, op);
  for (std::size_t i = 0; i < table.size(); ++i)
  {
    // Host and device are each held against the expected value rather than against each other, so
    // an error common to both still shows.
    auto const on_host = op(table[i]);
    EXPECT_TRUE(same(on_host, table[i].expected))
        << name << " case " << i << ": " << ::testing::PrintToString(on_host);
    EXPECT_TRUE(same(on_device[i], table[i].expected))
        << name << " case " << i
        << " (device): " << ::testing::PrintToString(on_device[i]);
  }
}

// Expects the host and the device result of one table entry to be the
// expected box bit for bit.
template <class Box>
void expectSameBox(std::string const &name, Box const &on_host,
                   Box const &on_device, Box const &expected)
{
  // operator== would not do here: it takes -0 for +0 and finds a box holding NaN unequal to
  // itself. Comparing bits catches a changed zero sign and accepts a NaN that was kept.
  EXPECT_TRUE(sameBits(on_host, expected))
      << name << ": " << ::testing::PrintToString(on_host);
  EXPECT_TRUE(sameBits(on_device, expected))
      << name << " (device): " << ::testing::PrintToString(on_device);
}

// The case type C supplies the dimension and the coordinate type. The helpers are static so that
// tests can name them through TestFixture and use the constants in constant expressions.
template <class C>
struct Geometry : VornexTest::CaseTest<C>
{
  using Point = typename VornexTest::CaseTest<C>::Point;
  using Limits = std::numeric_limits<typename C::Coordinate>;

  static constexpr auto inf = Limits::infinity();
  static constexpr auto nan = Limits::quiet_NaN();
  // Also the min corner of an empty box, which lets the tables spell out the coordinates that an
  // expansion leaves untouched.
  static constexpr auto largest = Limits::max();
  // lowest() is the most negative finite value; min() would be the smallest positive normal one.
  static constexpr auto lowest = Limits::lowest();

  // Tests often keep this function as a pointer, and a default argument is not available through a
  // pointer. Calls made that way must therefore give z even though 2-D ignores it.
  static Point p(double x, double y, double z = 0)
  {
    return pt<C::dim, typename C::Coordinate>(x, y, z);
  }
  static Vornex::Box<C::dim, typename C::Coordinate> b(Point lo, Point hi)
  {
    // The corners are stored as given, with no ordering or NaN check, so tables can hold boxes
    // with NaN corners.
    return {lo, hi};
  }
};

TYPED_TEST_SUITE(Geometry, Cases);

TYPED_TEST(Geometry, layout_and_traits)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  using Point = typename TestFixture::Point;
  using Box = typename TestFixture::Box;
  using Sphere = typename TestFixture::Sphere;
  namespace GT = Vornex::GeometryTraits;

  // Boxes and points cross ranks as raw bytes: no padding, fixed order.
  static_assert(sizeof(Point) == D * sizeof(T));
  static_assert(sizeof(Box) == 2 * D * sizeof(T));
  // For three floats a point takes 12 bytes, a box 24 with its max corner at 12, and a sphere 16
  // with its radius at 12.
  static_assert(sizeof(Sphere) == (D + 1) * sizeof(T));
  static_assert(offsetof(Box, min_corner) == 0);
  static_assert(offsetof(Box, max_corner) == D * sizeof(T));
  static_assert(offsetof(Sphere, centre) == 0);
  static_assert(offsetof(Sphere, radius) == D * sizeof(T));
  // Copying the bytes of an object is defined for trivially copyable types only; a user-written
  // copy constructor or destructor in one of these types would stop the build here.
  static_assert(std::is_trivially_copyable_v<Point>);
  static_assert(std::is_trivially_copyable_v<Box>);
  static_assert(std::is_trivially_copyable_v<Sphere>);

  static_assert(std::is_same_v<GT::tag_t<Point>, GT::PointTag>);
  // The const in some of these arguments checks that the traits look through it, as code deducing
  // a const type needs.
  static_assert(std::is_same_v<GT::tag_t<Box const>, GT::BoxTag>);
  static_assert(std::is_same_v<GT::tag_t<Sphere>, GT::SphereTag>);
  static_assert(GT::dimension_v<Point> == D && GT::dimension_v<Box> == D &&
                GT::dimension_v<Sphere> == D);
  static_assert(std::is_same_v<typename GT::coordinate_type<Point>::type, T>);
  static_assert(std::is_same_v<typename GT::coordinate_type<Box>::type, T>);
  static_assert(std::is_same_v<GT::coordinate_type_t<Sphere const>, T>);
  static_assert(GT::is_point_v<Point> && !GT::is_point_v<Box>);
  // For a type that is no geometry the traits must answer false instead of failing to compile.
  static_assert(!GT::is_geometry_v<int> && !GT::is_box_v<double>);
  // The checks above are made at compile time, so by the time the test runs there is nothing left
  // to fail.
  SUCCEED();
}

// The empty box's bits, whether made on the host, by a view allocated with
// initialisation, or inside a kernel; points and spheres value-initialise to
// zeros the same three ways.
TYPED_TEST(Geometry, default_values)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  using Point = typename TestFixture::Point;
  using Box = typename TestFixture::Box;
  using Sphere = typename TestFixture::Sphere;
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  // The min corner starts at the largest finite value and the max corner at its negative, so the
  // two patterns differ in the sign bit alone. With such corners a first finite point replaces
  // both.
  Bits const min_bits = sizeof(T) == 4 ? 0x7F7FFFFFu : 0x7FEFFFFFFFFFFFFFull;
  Bits const max_bits = sizeof(T) == 4 ? 0xFF7FFFFFu : 0xFFEFFFFFFFFFFFFFull;

  struct Defaults
  {
    Box box;
    Point point;
    Sphere sphere;
  };
  // Allocation initialises both elements. The kernel below rewrites element 1 and leaves element 0
  // alone, so the two hold the view's defaults and the kernel's defaults.
  Kokkos::View<Defaults *, MemorySpace> made("Test::defaults", 2);
  Kokkos::parallel_for(
      "Test::make_defaults", Kokkos::RangePolicy<ExecutionSpace>(0, 1),
      KOKKOS_LAMBDA(int) {
        made(1).box = Box{};
        made(1).point = Point{};
        made(1).sphere = Sphere{};
      });
  auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, made);
  // The members are assigned from Box{}, Point{} and Sphere{} because the braces ask for
  // value-initialisation; a plain declaration need not zero a point or a sphere.
  Defaults on_host;
  on_host.box = Box{};
  on_host.point = Point{};
  on_host.sphere = Sphere{};

  for (Defaults const &v : {on_host, host(0), host(1)})
  {
    for (int d = 0; d < D; ++d)
    {
      EXPECT_EQ(std::bit_cast<Bits>(v.box.min_corner[d]), min_bits);
      EXPECT_EQ(std::bit_cast<Bits>(v.box.max_corner[d]), max_bits);
      // Comparing bits rather than values also rules out -0, which would compare equal to 0.
      EXPECT_EQ(std::bit_cast<Bits>(v.point[d]), Bits{0});
      EXPECT_EQ(std::bit_cast<Bits>(v.sphere.centre[d]), Bits{0});
    }
    EXPECT_EQ(std::bit_cast<Bits>(v.sphere.radius), Bits{0});
  }
  // The same limits stated as values, which ties the bit patterns above to numeric_limits.
  EXPECT_EQ(Box{}.min_corner[0], std::numeric_limits<T>::max());
  EXPECT_EQ(Box{}.max_corner[0], -std::numeric_limits<T>::max());
}

TYPED_TEST(Geometry, expand_by_point)
{
  using Point = typename TestFixture::Point;
  using Box = typename TestFixture::Box;
  using F = TestFixture;
  // p and b become function pointers here, so the calls in the table carry all three coordinates.
  auto const p = F::p;
  auto const b = F::b;
  constexpr auto inf = F::inf, nan = F::nan, largest = F::largest,
                 lowest = F::lowest;

  struct Entry
  {
    Box box;
    Point point;
    Box expected;
  };
  // Names and table rows are matched by index; a row added to one needs its name at the same place
  // in the other.
  std::vector<std::string> const names = {
      "empty box by a finite point",
      "point inside leaves the box",
      "NaN coordinate is skipped, the others expand",
      "NaN held by the box stays",
      "-0 does not replace +0 in min, +0 does not replace -0 in max",
      "+0 does not replace -0 in min",
      "+infinity enters max only",
      "-infinity enters min only",
  };
  // The rows agree with one rule: a held coordinate gives way only to one strictly smaller in min
  // or strictly larger in max. Comparisons with NaN are false and zeros of either sign are equal,
  // so neither replaces anything. In the third row, (nan, 2, -1) against the unit box leaves x at
  // 0 to 1, raises max y to 2 and lowers min z to -1.
  std::vector<Entry> const table = {
      {Box{}, p(1, 2, 3), b(p(1, 2, 3), p(1, 2, 3))},
      {b(p(0, 0, 0), p(2, 2, 2)), p(1, 1, 1), b(p(0, 0, 0), p(2, 2, 2))},
      {b(p(0, 0, 0), p(1, 1, 1)), p(nan, 2, -1), b(p(0, 0, -1), p(1, 2, 1))},
      {b(p(nan, 0, 0), p(nan, 1, 1)), p(5, 5, 5), b(p(nan, 0, 0), p(nan, 5, 5))},
      {b(p(0., 1, 1), p(-0., 2, 2)), p(-0., 1, 1), b(p(0., 1, 1), p(-0., 2, 2))},
      {b(p(-0., 1, 1), p(0., 2, 2)), p(0., 2, 2), b(p(-0., 1, 1), p(0., 2, 2))},
      {Box{}, p(inf, 1, 1), b(p(largest, 1, 1), p(inf, 1, 1))},
      {Box{}, p(-inf, 1, 1), b(p(-inf, 1, 1), p(lowest, 1, 1))},
  };
  auto const op = [](Entry const &e) {
    // expand changes its box in place, so a copy is expanded and returned while the table entry
    // stays as it was.
    Box box = e.box;
    Vornex::Details::expand(box, e.point);
    return box;
  };
  auto const on_device = runOnDevice(table, KOKKOS_LAMBDA(Entry const &e) {
    Box box = e.box;
    Vornex::Details::expand(box, e.point);
    return box;
  });
  for (std::size_t i = 0; i < table.size(); ++i)
    expectSameBox(names[i], op(table[i]), on_device[i], table[i].expected);
}

TYPED_TEST(Geometry, expand_by_box)
{
  using Box = typename TestFixture::Box;
  using F = TestFixture;
  auto const p = F::p;
  auto const b = F::b;
  constexpr auto nan = F::nan;

  struct Entry
  {
    Box box;
    Box other;
    Box expected;
  };
  std::vector<std::string> const names = {
      "empty box by a box gives that box",
      "a box by the empty box is unchanged",
      "componentwise min and max",
      "NaN coordinates of the other box are skipped",
      "NaN held by the box stays",
      "equal zeros of either sign keep the held ones",
  };
  Box const unit = b(p(0, 0, 0), p(1, 1, 1));
  // The empty box changes nothing because its min corner is above, and its max corner below, the
  // finite coordinates held. In the third row min takes -1 on x and keeps 0 elsewhere, while max
  // keeps 1 on x and takes 3 and 4.
  std::vector<Entry> const table = {
      {Box{}, b(p(-1, 2, 3), p(4, 5, 6)), b(p(-1, 2, 3), p(4, 5, 6))},
      {unit, Box{}, unit},
      {unit, b(p(-1, 0.5, 2), p(0.5, 3, 4)), b(p(-1, 0, 0), p(1, 3, 4))},
      {unit, b(p(nan, -1, -1), p(nan, 2, 2)), b(p(0, -1, -1), p(1, 2, 2))},
      {b(p(nan, 0, 0), p(nan, 1, 1)), b(p(-5, -5, -5), p(5, 5, 5)),
       b(p(nan, -5, -5), p(nan, 5, 5))},
      {b(p(0., 0., 0.), p(-0., -0., -0.)), b(p(-0., -0., -0.), p(0., 0., 0.)),
       b(p(0., 0., 0.), p(-0., -0., -0.))},
  };
  // The kernel goes through the free function and the host loop through the dispatch class, so
  // both entry points must give the table's result.
  auto const on_device = runOnDevice(table, KOKKOS_LAMBDA(Entry const &e) {
    Box box = e.box;
    Vornex::Details::expand(box, e.other);
    return box;
  });
  for (std::size_t i = 0; i < table.size(); ++i)
  {
    // The host calls the dispatch class directly, as the query front does.
    Box on_host = table[i].box;
    Vornex::Details::Dispatch::expand<Vornex::GeometryTraits::BoxTag,
                                      Vornex::GeometryTraits::BoxTag, Box,
                                      Box>::apply(on_host, table[i].other);
    expectSameBox(names[i], on_host, on_device[i], table[i].expected);
  }
}

// A reduction from the empty box gives the same box whatever the order of
// combination; NaN and infinite coordinates included.
TYPED_TEST(Geometry, expansion_is_order_independent)
{
  using Point = typename TestFixture::Point;
  using Box = typename TestFixture::Box;
  using F = TestFixture;
  auto const p = F::p;
  constexpr auto inf = F::inf, nan = F::nan;

  // There are no zeros among the coordinates: for zeros of opposite sign the held one stays, so
  // the bits of the result would depend on the order.
  std::vector<Point> const points = {p(3, -1, 2), p(nan, 7, -4), p(-2, nan, 5),
                                     p(inf, 0.5, nan), p(1, -8, 1),
                                     p(0.25, 2, -inf)};
  auto const reduce = [](std::vector<Point> const &order) {
    // Starting from the empty box means that no point needs special treatment as the first one,
    // and that a part without points would join without effect.
    Box box;
    for (auto const &q : order)
      Vornex::Details::expand(box, q);
    return box;
  };
  Box const forward = reduce(points);
  Box const backward = reduce(std::vector<Point>(points.rbegin(), points.rend()));
  // Partial boxes of two halves joined by box expansion, as a parallel
  // reduction does.
  Box left = reduce({points.begin(), points.begin() + 3});
  // The left half spans x -2 to 3, y -1 to 7 and z -4 to 5; this half spans x 0.25 to inf, y -8 to
  // 2 and z -inf to 1. Joining them gives the expected box.
  Box const right = reduce({points.begin() + 3, points.end()});
  Vornex::Details::expand(left, right);

  Box const expected = F::b(p(-2, -8, -inf), p(inf, 7, 5));
  EXPECT_TRUE(sameBits(forward, expected)) << ::testing::PrintToString(forward);
  EXPECT_TRUE(sameBits(backward, expected)) << ::testing::PrintToString(backward);
  EXPECT_TRUE(sameBits(left, expected)) << ::testing::PrintToString(left);
}

TYPED_TEST(Geometry, distances)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  using Point = typename TestFixture::Point;
  using Box = typename TestFixture::Box;
  using F = TestFixture;
  auto const p = F::p;
  auto const b = F::b;
  constexpr auto inf = F::inf, nan = F::nan;
  // Gaps of 1 on each axis add up to exactly D, so the expected distance is a single rounded root
  // and can be compared by bits.
  T const sqrt_d = std::sqrt(T(D));

  struct PointPoint
  {
    Point a;
    Point q;
    T expected;
  };
  std::vector<PointPoint> const point_point = {
      {p(0, 0, 0), p(3, 4, 0), 5},
      {p(1, 2, 3), p(1, 2, 3), 0},
      {p(-1, -1, -1), p(0, 0, 0), sqrt_d},
      {p(nan, 0, 0), p(0, 0, 0), nan},
      {p(inf, 0, 0), p(0, 0, 0), inf},
  };
  // The result must stay in the coordinate type; a float distance widened to double would round
  // differently and fail the bit comparisons.
  static_assert(
      std::is_same_v<decltype(Vornex::Details::distance(Point{}, Point{})), T>);
  // sameValue is a template and cannot be passed by its bare name, so a lambda fixes its type.
  auto const same_value = [](T a, T b) { return sameValue(a, b); };
  expectTable("point-point", point_point,
              KOKKOS_LAMBDA(PointPoint const &e) {
                return Vornex::Details::distance(e.a, e.q);
              },
              same_value);

  Box const unit = b(p(0, 0, 0), p(1, 1, 1));
  struct PointBox
  {
    Point a;
    Box box;
    T expected;
  };
  // A point is compared with its nearest place in the box, so (3, 0.5, 0.5) is 2 away from the
  // unit box along x alone. Against the empty box the gap is near the largest finite value and its
  // square overflows, which is where the infinity comes from.
  std::vector<PointBox> const point_box = {
      {p(0.5, 0.5, 0.5), unit, 0},           // inside
      {p(1, 0.5, 0), unit, 0},               // on the boundary
      {p(3, 0.5, 0.5), unit, 2},             // beside one face
      {p(2, 2, 2), unit, sqrt_d},            // beyond the corner
      {p(-3, 0.5, 0.5), unit, 3},            // below the min corner
      {p(0, 0, 0), Box{}, inf},              // the empty box
      {p(nan, 0.5, 0.5), unit, nan},         // NaN is kept by the clamp
      {p(1e30, -1e30, 0), Box{}, inf},       // far, still infinitely far
  };
  expectTable("point-box", point_box,
              KOKKOS_LAMBDA(PointBox const &e) {
                return Vornex::Details::distance(e.a, e.box);
              },
              same_value);

  struct BoxBox
  {
    Box a;
    Box c;
    T expected;
  };
  // The first two rows are one pair in both orders: the x gap is 3 - 1 = 2, y touches at 1 and z
  // overlaps. Overlap counts as a gap of 0, not as a negative one.
  std::vector<BoxBox> const box_box = {
      {b(p(0, 0, 0), p(1, 1, 1)), b(p(3, 1, 0), p(4, 2, 1)), 2},
      {b(p(3, 1, 0), p(4, 2, 1)), b(p(0, 0, 0), p(1, 1, 1)), 2},
      {unit, b(p(0.5, 0.5, 0.5), p(3, 3, 3)), 0}, // overlapping
      {unit, b(p(1, 1, 1), p(2, 2, 2)), 0},       // touching at a corner
      {unit, b(p(2, 2, 2), p(3, 3, 3)), sqrt_d},  // gap on every axis
  };
  expectTable("box-box", box_box,
              KOKKOS_LAMBDA(BoxBox const &e) {
                return Vornex::Details::distance(e.a, e.c);
              },
              same_value);
}

TYPED_TEST(Geometry, sphere_tests_are_inclusive_and_reject_nan)
{
  using T = typename TestFixture::T;
  using Point = typename TestFixture::Point;
  using Box = typename TestFixture::Box;
  using Sphere = typename TestFixture::Sphere;
  using F = TestFixture;
  auto const p = F::p;
  auto const b = F::b;
  constexpr auto inf = F::inf, nan = F::nan, largest = F::largest;

  Point const origin = p(0, 0, 0);
  Sphere const unit_sphere{origin, 1};
  Sphere const point_sphere{origin, 0};
  // The two boxes put the origin well inside and on the border, so a sphere of radius 0 is tried
  // at distance 0 both ways.
  Box const around_origin = b(p(-1, -1, -1), p(1, 1, 1));
  Box const origin_on_face = b(p(0, 0, 0), p(1, 1, 1));

  // A point exactly at the radius by the distance, but not by the squared
  // distance: sqrt(a*a + b*b) rounds to r while a*a + b*b exceeds r*r.
  Point boundary;
  T boundary_radius;
  // Each precision needs its own numbers, because whether the root rounds down to the radius
  // depends on the width of the mantissa.
  if constexpr (std::is_same_v<T, float>)
  {
    boundary = p(0x1.c1989cp-1, 0x1.d62c94p-3, 0);
    boundary_radius = 0x1.d0b526p-1f;
  }
  else
  {
    boundary = p(0x1.fe8f01d6d583fp-1, 0x1.dd78289170ce6p-1, 0);
    boundary_radius = 0x1.5d8438a17e50fp+0;
  }

  struct WithPoint
  {
    Sphere sphere;
    Point point;
    bool expected;
  };
  // A negative radius refuses even the sphere's own centre, since 0 <= -1 is false, and a NaN in
  // the centre, radius or point makes the comparison false. With an infinite radius, the float
  // squares of 1e30 overflow and inf <= inf still holds.
  std::vector<WithPoint> const with_point = {
      {unit_sphere, p(1, 0, 0), true},
      {unit_sphere, p(0, -1, 0), true},
      {unit_sphere, p(1.5, 0, 0), false},
      {unit_sphere, origin, true},
      {point_sphere, origin, true},
      {point_sphere, p(0.5, 0, 0), false},
      {Sphere{p(nan, 0, 0), 1}, origin, false},
      {Sphere{origin, nan}, origin, false},
      {unit_sphere, p(nan, 0, 0), false},
      {Sphere{origin, -1}, origin, false},
      {Sphere{origin, inf}, p(1e30, 1e30, 1e30), true},
      {Sphere{origin, boundary_radius}, boundary, true},
  };
  expectTable("sphere-point", with_point,
              KOKKOS_LAMBDA(WithPoint const &e) {
                return Vornex::Details::intersects(e.sphere, e.point);
              },
              std::equal_to<>{});

  struct WithBox
  {
    Sphere sphere;
    Box box;
    bool expected;
  };
  // The nearest place of the first box is 0.5 away on each axis, about 0.87 in 3-D and 0.71 in
  // 2-D, so it meets the unit sphere. The empty box is infinitely far and is refused even at the
  // largest finite radius.
  std::vector<WithBox> const with_box = {
      {unit_sphere, b(p(0.5, 0.5, 0.5), p(2, 2, 2)), true},
      {unit_sphere, b(p(1.5, 1.5, 1.5), p(2, 2, 2)), false},
      {unit_sphere, b(p(1, -5, -5), p(2, 5, 5)), true}, // touches a face
      {point_sphere, around_origin, true},
      {point_sphere, origin_on_face, true},
      {point_sphere, b(p(0.5, 0.5, 0.5), p(1, 1, 1)), false},
      {Sphere{p(nan, 0, 0), 1}, around_origin, false},
      {Sphere{origin, nan}, around_origin, false},
      {Sphere{origin, -1}, around_origin, false},
      {unit_sphere, Box{}, false},
      {Sphere{origin, largest}, Box{}, false},
  };
  expectTable("sphere-box", with_box,
              KOKKOS_LAMBDA(WithBox const &e) {
                return Vornex::Details::intersects(e.sphere, e.box);
              },
              std::equal_to<>{});
}

// Every distance is the one fused chain: squares accumulated from 0 by fused
// multiply-adds in axis order, then the square root. The worked point is one
// where a chain of separately rounded products and sums ends one unit lower.
// Because the chain grows with every difference, a box is never farther than
// a point it holds, so a sphere through a point meets every box around it.
TYPED_TEST(Geometry, distances_are_one_fused_chain_and_boxes_never_farther)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  using Point = typename TestFixture::Point;
  using Box = typename TestFixture::Box;
  using Sphere = typename TestFixture::Sphere;
  using F = TestFixture;

  Point const origin = F::p(0, 0, 0);
  Point worked;
  T fused;
  // The expected distance depends on the dimension as well as the precision, because the 2-D point
  // drops the third coordinate and its chain ends one step earlier.
  if constexpr (std::is_same_v<T, float>)
  {
    worked = F::p(0x1.1a8466p+0, 0x1.860fc2p+0, 0x1.40bd16p+0);
    fused = (D == 3) ? 0x1.21535cp+1f : 0x1.e1a05cp+0f;
  }
  else
  {
    worked = F::p(0x1.4aeb08d23638fp+0, 0x1.bb87680a1130cp+0,
                  0x1.752cd8698327bp+0);
    fused = (D == 3) ? 0x1.4db91cc2fdd96p+1 : 0x1.14b01814ea791p+1;
  }
  EXPECT_TRUE(sameBits(Vornex::Details::distance(origin, worked), fused));
  // Exchanging the arguments flips the sign of each difference, which squaring removes, so the
  // bits must not change.
  EXPECT_TRUE(sameBits(Vornex::Details::distance(worked, origin), fused));
  // A box with equal corners is a single point and must give the same distance as that point.
  EXPECT_TRUE(sameBits(Vornex::Details::distance(origin, F::b(worked, worked)),
                       fused));

  struct Entry
  {
    Point centre;
    Point point;
    Box box; // holds point
  };
  // The fixed seed makes a failing index reproducible with the same standard library.
  std::mt19937 gen(31);
  std::uniform_real_distribution<double> unit(-1., 1.);
  std::uniform_real_distribution<double> slack(0., 0.01);
  std::vector<Entry> table;
  for (int i = 0; i < 2000; ++i)
  {
    // The exponent runs from -20 to 19, so the entries cover sizes from about a millionth to half
    // a million.
    double const scale = std::ldexp(1., (i % 40) - 20);
    Entry e{};
    for (int d = 0; d < D; ++d)
    {
      e.centre[d] = static_cast<T>(scale * unit(gen));
      e.point[d] = static_cast<T>(scale * unit(gen));
      // Every third box shrinks to the point itself. Its distance then has to equal the radius
      // exactly, leaving no slack to hide a rounding difference.
      bool const degenerate = (i % 3 == 0);
      // The slack is never negative and rounding to T keeps order, so the corners cannot cross the
      // point and the box does hold it.
      e.box.min_corner[d] = degenerate
                                ? e.point[d]
                                : static_cast<T>(e.point[d] - scale * slack(gen));
      e.box.max_corner[d] = degenerate
                                ? e.point[d]
                                : static_cast<T>(e.point[d] + scale * slack(gen));
    }
    table.push_back(e);
  }
  struct Outcome
  {
    bool meets_point;
    bool meets_box;
    bool box_not_farther;
  };
  auto const check = [](Entry const &e) {
    auto const r = Vornex::Details::distance(e.centre, e.point);
    // The radius is the computed distance itself, so the point lies exactly on the sphere. A test
    // that rounded differently from distance would miss it for some entries.
    Sphere const sphere{e.centre, r};
    return Outcome{Vornex::Details::intersects(sphere, e.point),
                   Vornex::Details::intersects(sphere, e.box),
                   Vornex::Details::distance(e.centre, e.box) <= r};
  };
  auto const on_device = runOnDevice(table, KOKKOS_LAMBDA(Entry const &e) {
    auto const r = Vornex::Details::distance(e.centre, e.point);
    Sphere const sphere{e.centre, r};
    return Outcome{Vornex::Details::intersects(sphere, e.point),
                   Vornex::Details::intersects(sphere, e.box),
                   Vornex::Details::distance(e.centre, e.box) <= r};
  });
  for (std::size_t i = 0; i < table.size(); ++i)
  {
    auto const &e = table[i];
    // This holds the library against a separately written reference. The checks below compare
    // library results with each other and would not notice an error shared by them.
    ASSERT_TRUE(sameBits(Vornex::Details::distance(e.centre, e.point),
                         VornexTest::fusedDistance(e.centre, e.point)))
        << i;
    auto const host = check(e);
    for (auto const &outcome : {host, on_device[i]})
    {
      EXPECT_TRUE(outcome.meets_point) << i;
      EXPECT_TRUE(outcome.meets_box) << i;
      EXPECT_TRUE(outcome.box_not_farther) << i;
    }
  }
}

// A squared distance against squaredRadiusBound(r) decides as its root
// against r: around the bound, at the ends of the range and for NaN and
// negative radii, on the host and in a kernel. The squared distance is the
// square the distance takes the root of.
TYPED_TEST(Geometry, squared_radius_bound_decides_as_the_root)
{
  using T = typename TestFixture::T;
  using F = TestFixture;
  // Zeros of both signs, the smallest subnormal, the largest value, infinity, NaN and a negative
  // radius are the places where squaring underflows, overflows or loses the sign.
  std::vector<T> radii = {T(0),      -T(0),     T(1),  T(-1),
                          T(0.006),  T(0.05),   F::largest,
                          F::inf,    F::nan,    std::numeric_limits<T>::denorm_min()};
  std::mt19937 gen(47);
  std::uniform_real_distribution<double> mantissa(1., 2.);
  for (int e = -40; e <= 40; e += 4)
    radii.push_back(static_cast<T>(std::ldexp(mantissa(gen), e)));

  struct Entry
  {
    T radius;
    T squared;
  };
  std::vector<Entry> table;
  for (T r : radii)
  {
    T const bound = Vornex::Details::squaredRadiusBound(r);
    // The neighbours on either side of the bound are where a bound off by one step would decide
    // wrongly. The filter below drops negative squares, which no distance has, but keeps NaN
    // because NaN < 0 is false.
    for (T s : {bound, std::nextafter(bound, F::inf),
                std::nextafter(bound, T(0)), T(r * r), T(0), F::inf, F::nan})
      if (!(s < 0))
        table.push_back({r, s});
  }
  // The entry passes when both comparisons agree, whether both accept or both refuse. For r = -1
  // the root test refuses even a square of 0, so r * r = 1 would not serve as the bound.
  auto const decide = [](Entry const &e) {
    return (e.squared <= Vornex::Details::squaredRadiusBound(e.radius)) ==
           (Kokkos::sqrt(e.squared) <= e.radius);
  };
  auto const on_device = runOnDevice(table, KOKKOS_LAMBDA(Entry const &e) {
    return (e.squared <= Vornex::Details::squaredRadiusBound(e.radius)) ==
           (Kokkos::sqrt(e.squared) <= e.radius);
  });
  for (std::size_t i = 0; i < table.size(); ++i)
  {
    EXPECT_TRUE(decide(table[i]))
        << "radius " << table[i].radius << " squared " << table[i].squared;
    EXPECT_TRUE(on_device[i]) << "radius " << table[i].radius << " squared "
                              << table[i].squared << " (device)";
  }

  auto const a = F::p(0.25, -3, 7);
  auto const c = F::p(1, 2, 3);
  auto const box = F::b(F::p(0.5, 0.5, 0.5), c);
  // The squares are 0.5625 + 25 + 16 = 41.5625 in 3-D and 25.5625 in 2-D. For the point and the
  // box below, the gaps 0.25, 3.5 and 4 give 28.3125 in 3-D.
  EXPECT_TRUE(sameBits(Kokkos::sqrt(Vornex::Details::squaredDistance(a, c)),
                       Vornex::Details::distance(a, c)));
  EXPECT_TRUE(sameBits(Kokkos::sqrt(Vornex::Details::squaredDistance(a, box)),
                       Vornex::Details::distance(a, box)));
  auto const far_box = F::b(F::p(4, 4, 4), F::p(5, 5, 5));
  // The gaps between the boxes are 3, 2 and 1, so the squared distance is 14 in 3-D and 13 in 2-D.
  EXPECT_TRUE(
      sameBits(Kokkos::sqrt(Vornex::Details::squaredDistance(box, far_box)),
               Vornex::Details::distance(box, far_box)));
}

TYPED_TEST(Geometry, centroids)
{
  using Point = typename TestFixture::Point;
  using Box = typename TestFixture::Box;
  using Sphere = typename TestFixture::Sphere;
  using F = TestFixture;
  auto const p = F::p;
  auto const b = F::b;
  constexpr auto inf = F::inf, largest = F::largest;

  struct Entry
  {
    Point point;
    Box box;
    Sphere sphere;
  };
  // One record carries the three centroids, so a single kernel run over the table covers all three
  // overloads.
  struct Result
  {
    Point of_point;
    Box of_box_as_box; // the box centroid, held twice to keep one record
    Point of_sphere;
  };
  auto const op = [](Entry const &e) {
    Point const c = Vornex::Details::centroid(e.box);
    return Result{Vornex::Details::centroid(e.point), Box{c, c},
                  Vornex::Details::centroid(e.sphere)};
  };
  std::vector<Entry> const table = {
      {p(1, 2, 3), b(p(0, 2, 2), p(4, 6, 6)), Sphere{p(-1, 5, 7), 3}},
      {p(-0., 0, 0), Box{}, Sphere{p(0.5, 0.25, 0.125), 0}},
      // The sum comes first: a box at the largest finite value overflows.
      {p(0, 0, 0), b(p(largest, 0, 0), p(largest, 0, 0)), Sphere{}},
  };
  // The first box gives (0 + 4) / 2 = 2 and (2 + 6) / 2 = 4. In the empty box the corners cancel
  // to 0 before halving. Doubling the largest value gives infinity, which halving does not bring
  // back.
  std::vector<Result> const expected = {
      {p(1, 2, 3), b(p(2, 4, 4), p(2, 4, 4)), p(-1, 5, 7)},
      {p(-0., 0, 0), b(p(0, 0, 0), p(0, 0, 0)), p(0.5, 0.25, 0.125)},
      {p(0, 0, 0), b(p(inf, 0, 0), p(inf, 0, 0)), p(0, 0, 0)},
  };
  static_assert(std::is_same_v<decltype(Vornex::Details::centroid(Box{})), Point>);
  static_assert(
      std::is_same_v<decltype(Vornex::Details::centroid(Sphere{})), Point>);
  auto const on_device = runOnDevice(table, KOKKOS_LAMBDA(Entry const &e) {
    Point const c = Vornex::Details::centroid(e.box);
    return Result{Vornex::Details::centroid(e.point), Box{c, c},
                  Vornex::Details::centroid(e.sphere)};
  });
  for (std::size_t i = 0; i < table.size(); ++i)
  {
    Result const on_host = op(table[i]);
    // The point's centroid is the point itself, and comparing bits makes sure that its -0
    // survives.
    EXPECT_TRUE(sameBits(on_host.of_point, expected[i].of_point)) << i;
    EXPECT_TRUE(sameBits(on_host.of_box_as_box, expected[i].of_box_as_box))
        << i << ": " << ::testing::PrintToString(on_host.of_box_as_box);
    EXPECT_TRUE(sameBits(on_host.of_sphere, expected[i].of_sphere)) << i;
    EXPECT_TRUE(sameBits(on_device[i].of_point, expected[i].of_point)) << i;
    EXPECT_TRUE(
        sameBits(on_device[i].of_box_as_box, expected[i].of_box_as_box))
        << i << " (device)";
    EXPECT_TRUE(sameBits(on_device[i].of_sphere, expected[i].of_sphere)) << i;
  }
}

// The typed suites are registered under names with an index added, so this plain test forms a
// suite of its own. It needs no case type because it names its types outright.
TEST(Geometry, construction_forms)
{
  using Point3 = Vornex::Point<3, float>;
  // Coordinates convert to the point's type, and CTAD reads the dimension
  // from the argument count.
  constexpr Point3 a{1, 2.5, 3.f};
  // Reading the coordinates in a static_assert also proves that construction and indexing work in
  // constant expressions.
  static_assert(a[0] == 1.f && a[1] == 2.5f && a[2] == 3.f);
  constexpr Vornex::Point b{1., 2.};
  // Two doubles give a 2-D double point. The const that constexpr adds is removed first, or the
  // types would differ.
  static_assert(std::is_same_v<std::remove_cv_t<decltype(b)>,
                               Vornex::Point<2, double>>);
  constexpr Vornex::Box box{Point3{0, 0, 0}, Point3{1, 1, 1}};
  static_assert(box.max_corner[2] == 1.f);
  constexpr Vornex::Sphere sphere{Point3{1, 1, 1}, 0.5f};
  static_assert(sphere.radius == 0.5f && sphere.centre == Point3{1, 1, 1});
  // Equality is coordinate-wise: NaN differs from itself, zeros agree.
  float const nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE((Point3{nan, 0, 0} == Point3{nan, 0, 0}));
  EXPECT_TRUE((Point3{-0.f, 0, 0} == Point3{0.f, 0, 0}));
  // Empty boxes compare equal because their corners are finite limits; corners of NaN would make
  // them differ.
  EXPECT_TRUE((Vornex::Box<3, float>{} == Vornex::Box<3, float>{}));
}

} // namespace
