#pragma once

#include <Vornex_Box.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_Sphere.hpp>

#include <Kokkos_Macros.hpp>
#include <Kokkos_MathematicalFunctions.hpp>
#include <Kokkos_NumericTraits.hpp>

#include <type_traits>
#include <utility>

namespace Vornex::Details
{

// Every algorithm is a class template over the argument tags and types; the
// free functions below pick the specialisation from the tags, so overloads are
// settled at compile time and there is nothing virtual on the hot paths.
//
// NaN and signed zeros follow from one rule in both expansions: a held
// coordinate is replaced only when the incoming one is strictly smaller (for
// min_corner) or strictly larger (for max_corner). NaN compares false, so it
// never enters a box and a NaN already held stays; +0 and -0 compare equal,
// so neither replaces the other.
namespace Dispatch
{

using GeometryTraits::BoxTag;
using GeometryTraits::PointTag;
using GeometryTraits::SphereTag;

template <class Tag1, class Tag2, class Geometry1, class Geometry2>
struct expand;

template <class Tag1, class Tag2, class Geometry1, class Geometry2>
struct distance;

template <class Tag1, class Tag2, class Geometry1, class Geometry2>
struct intersects;

template <class Tag, class Geometry>
struct centroid;

template <class Box, class Point>
struct expand<BoxTag, PointTag, Box, Point>
{
  KOKKOS_FUNCTION static constexpr void apply(Box &box, Point const &point)
  {
    constexpr int dim = GeometryTraits::dimension_v<Box>;
    for (int d = 0; d < dim; ++d)
    {
      if (point[d] < box.min_corner[d])
        box.min_corner[d] = point[d];
      if (box.max_corner[d] < point[d])
        box.max_corner[d] = point[d];
    }
  }
};

template <class Box1, class Box2>
struct expand<BoxTag, BoxTag, Box1, Box2>
{
  KOKKOS_FUNCTION static constexpr void apply(Box1 &box, Box2 const &other)
  {
    constexpr int dim = GeometryTraits::dimension_v<Box1>;
    for (int d = 0; d < dim; ++d)
    {
      if (other.min_corner[d] < box.min_corner[d])
        box.min_corner[d] = other.min_corner[d];
      if (box.max_corner[d] < other.max_corner[d])
        box.max_corner[d] = other.max_corner[d];
    }
  }
};

// The one way a length is measured: the squares of the per-axis differences
// are accumulated from 0 in axis order by fused multiply-adds, each rounded
// once, and the correctly rounded square root is taken at the end, all in
// the coordinate type. Every distance of the library ends here (boxes
// through their nearest points), so a point, the box that holds it and a
// k-nearest radius compare consistently: the chain grows with every
// |difference|, hence a box is never farther than a point inside it, and a
// distance one search finds equals bit for bit the one another measures. A
// fused operation rounds once on every backend, whether or not the compiler
// would contract on its own. Where the compiler targets the processor's FMA
// instruction it is one instruction, elsewhere a call into the maths
// library, exact but slower (see the project's build flags).
//
// squared() is that chain before the root. The root is monotonic, so squared
// values order as the distances do, except that two of them may round to
// one distance: searches that compare squares settle such near ties on the
// roots.
template <class Point1, class Point2>
struct distance<PointTag, PointTag, Point1, Point2>
{
  using Coordinate = GeometryTraits::coordinate_type_t<Point1>;

  KOKKOS_FUNCTION static Coordinate squared(Point1 const &a, Point2 const &b)
  {
    constexpr int dim = GeometryTraits::dimension_v<Point1>;
    Coordinate sum = 0;
    for (int d = 0; d < dim; ++d)
    {
      Coordinate const diff = a[d] - b[d];
      sum = Kokkos::fma(diff, diff, sum);
    }
    return sum;
  }

  KOKKOS_FUNCTION static Coordinate apply(Point1 const &a, Point2 const &b)
  {
    return Kokkos::sqrt(squared(a, b));
  }
};

// The point is clamped into the box first. For the empty box the squared
// difference to the largest finite value overflows, so every finite point is
// at distance +infinity from it; a NaN coordinate is kept by the clamp and
// makes the distance NaN.
template <class Point, class Box>
struct distance<PointTag, BoxTag, Point, Box>
{
  using Coordinate = GeometryTraits::coordinate_type_t<Point>;

  KOKKOS_FUNCTION static Coordinate squared(Point const &point,
                                            Box const &box)
  {
    constexpr int dim = GeometryTraits::dimension_v<Point>;
    Point projected;
    for (int d = 0; d < dim; ++d)
    {
      if (point[d] < box.min_corner[d])
        projected[d] = box.min_corner[d];
      else if (point[d] > box.max_corner[d])
        projected[d] = box.max_corner[d];
      else
        projected[d] = point[d];
    }
    return distance<PointTag, PointTag, Point, Point>::squared(point,
                                                               projected);
  }

  KOKKOS_FUNCTION static Coordinate apply(Point const &point, Box const &box)
  {
    return Kokkos::sqrt(squared(point, box));
  }
};

// The distance between two points, one on each side of every gap between
// the boxes: along an axis where they are apart, the facing corners; along
// one where they overlap (or a corner is NaN), 0 for both, so no gap. With
// the empty box a gap reaches the largest finite value and its square
// overflows, so the empty box is at +infinity from every box.
template <class Box1, class Box2>
struct distance<BoxTag, BoxTag, Box1, Box2>
{
  using Coordinate = GeometryTraits::coordinate_type_t<Box1>;
  using Point = std::remove_cvref_t<decltype(std::declval<Box1>().min_corner)>;

  KOKKOS_FUNCTION static Coordinate squared(Box1 const &a, Box2 const &b)
  {
    constexpr int dim = GeometryTraits::dimension_v<Box1>;
    Point from;
    Point to;
    for (int d = 0; d < dim; ++d)
    {
      from[d] = 0;
      to[d] = 0;
      if (a.min_corner[d] > b.max_corner[d])
      {
        from[d] = a.min_corner[d];
        to[d] = b.max_corner[d];
      }
      else if (b.min_corner[d] > a.max_corner[d])
      {
        from[d] = b.min_corner[d];
        to[d] = a.max_corner[d];
      }
    }
    return distance<PointTag, PointTag, Point, Point>::squared(from, to);
  }

  KOKKOS_FUNCTION static Coordinate apply(Box1 const &a, Box2 const &b)
  {
    return Kokkos::sqrt(squared(a, b));
  }
};

// The comparison is made on the distance itself, inclusively: a boundary
// point matches, a NaN distance or radius never does and a negative radius
// matches nothing.
template <class Sphere, class Point>
struct intersects<SphereTag, PointTag, Sphere, Point>
{
  KOKKOS_FUNCTION static bool apply(Sphere const &sphere, Point const &point)
  {
    using Centre = std::remove_cvref_t<decltype(sphere.centre)>;
    return distance<PointTag, PointTag, Centre, Point>::apply(
               sphere.centre, point) <= sphere.radius;
  }
};

template <class Sphere, class Box>
struct intersects<SphereTag, BoxTag, Sphere, Box>
{
  KOKKOS_FUNCTION static bool apply(Sphere const &sphere, Box const &box)
  {
    using Centre = std::remove_cvref_t<decltype(sphere.centre)>;
    return distance<PointTag, BoxTag, Centre, Box>::apply(sphere.centre,
                                                           box) <= sphere.radius;
  }
};

template <class Point>
struct centroid<PointTag, Point>
{
  KOKKOS_FUNCTION static constexpr Point apply(Point const &point)
  {
    return point;
  }
};

// The sum first, then halved: the two extremes of the empty box cancel
// exactly, so its centroid is the origin.
template <class Box>
struct centroid<BoxTag, Box>
{
  using Coordinate = GeometryTraits::coordinate_type_t<Box>;
  using Point = std::remove_cvref_t<decltype(std::declval<Box>().min_corner)>;

  KOKKOS_FUNCTION static constexpr Point apply(Box const &box)
  {
    constexpr int dim = GeometryTraits::dimension_v<Box>;
    Point c;
    for (int d = 0; d < dim; ++d)
    {
      Coordinate const sum = box.min_corner[d] + box.max_corner[d];
      c[d] = sum * Coordinate(0.5);
    }
    return c;
  }
};

template <class Sphere>
struct centroid<SphereTag, Sphere>
{
  using Point = std::remove_cvref_t<decltype(std::declval<Sphere>().centre)>;

  KOKKOS_FUNCTION static constexpr Point apply(Sphere const &sphere)
  {
    return sphere.centre;
  }
};

} // namespace Dispatch

namespace Impl
{
template <class Geometry1, class Geometry2>
constexpr void checkCompatible()
{
  static_assert(GeometryTraits::is_geometry_v<Geometry1> &&
                    GeometryTraits::is_geometry_v<Geometry2>,
                "both arguments must be geometries");
  static_assert(GeometryTraits::dimension_v<Geometry1> ==
                    GeometryTraits::dimension_v<Geometry2>,
                "the two geometries must have the same dimension");
  static_assert(std::is_same_v<GeometryTraits::coordinate_type_t<Geometry1>,
                               GeometryTraits::coordinate_type_t<Geometry2>>,
                "the two geometries must have the same coordinate type");
}
} // namespace Impl

// Grows the box in place so that it contains the other geometry (a point or
// a box).
template <class Box, class Geometry>
KOKKOS_INLINE_FUNCTION constexpr void expand(Box &box, Geometry const &other)
{
  Impl::checkCompatible<Box, Geometry>();
  Dispatch::expand<GeometryTraits::tag_t<Box>, GeometryTraits::tag_t<Geometry>,
                   Box, Geometry>::apply(box, other);
}

// Euclidean distance of (point, point), (point, box) or (box, box), in the
// coordinate type.
template <class Geometry1, class Geometry2>
KOKKOS_INLINE_FUNCTION auto distance(Geometry1 const &a, Geometry2 const &b)
{
  Impl::checkCompatible<Geometry1, Geometry2>();
  return Dispatch::distance<GeometryTraits::tag_t<Geometry1>,
                            GeometryTraits::tag_t<Geometry2>, Geometry1,
                            Geometry2>::apply(a, b);
}

// The square of distance(a, b) for (point, point), (point, box) or (box,
// box), exactly as distance computes it before its square root.
template <class Geometry1, class Geometry2>
KOKKOS_INLINE_FUNCTION auto squaredDistance(Geometry1 const &a,
                                            Geometry2 const &b)
{
  Impl::checkCompatible<Geometry1, Geometry2>();
  return Dispatch::distance<GeometryTraits::tag_t<Geometry1>,
                            GeometryTraits::tag_t<Geometry2>, Geometry1,
                            Geometry2>::squared(a, b);
}

// The largest value s of the coordinate type whose correctly rounded root is
// at most radius, so that Kokkos::sqrt(s) <= radius exactly when s <= the
// bound, for every s a squared distance can take (NaN and +infinity
// included): the root never decreases as s grows. A test of squared
// distances against the bound is thus the test of distances against the
// radius, without a root per test. A NaN or negative radius gives -infinity,
// which nothing reaches.
template <class Coordinate>
KOKKOS_INLINE_FUNCTION Coordinate squaredRadiusBound(Coordinate radius)
{
  constexpr Coordinate infinity = Kokkos::Experimental::infinity_v<Coordinate>;
  if (!(radius >= 0))
    return -infinity;
  // radius * radius is within a few units in the last place of the bound.
  Coordinate bound = radius * radius;
  while (bound > 0 && !(Kokkos::sqrt(bound) <= radius))
    bound = Kokkos::nextafter(bound, Coordinate(0));
  while (bound < infinity)
  {
    Coordinate const next = Kokkos::nextafter(bound, infinity);
    if (!(Kokkos::sqrt(next) <= radius))
      break;
    bound = next;
  }
  return bound;
}

// Whether a sphere meets a point or a box (inclusive, on the distance).
template <class Sphere, class Geometry>
KOKKOS_INLINE_FUNCTION bool intersects(Sphere const &sphere,
                                       Geometry const &other)
{
  Impl::checkCompatible<Sphere, Geometry>();
  return Dispatch::intersects<GeometryTraits::tag_t<Sphere>,
                              GeometryTraits::tag_t<Geometry>, Sphere,
                              Geometry>::apply(sphere, other);
}

// The point that places a geometry on a space-filling curve.
template <class Geometry>
KOKKOS_INLINE_FUNCTION constexpr auto centroid(Geometry const &geometry)
{
  static_assert(GeometryTraits::is_geometry_v<Geometry>,
                "the argument must be a geometry");
  return Dispatch::centroid<GeometryTraits::tag_t<Geometry>,
                            Geometry>::apply(geometry);
}

} // namespace Vornex::Details
