#pragma once

#include <Vornex_Box.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_Sphere.hpp>

#include <Kokkos_Macros.hpp>
#include <Kokkos_MathematicalFunctions.hpp>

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

// The sum of squares is accumulated in the coordinate type, in axis order,
// and one square root is taken at the end; the build keeps the compiler from
// fusing the multiply-adds so that results are the same on every backend.
template <class Point1, class Point2>
struct distance<PointTag, PointTag, Point1, Point2>
{
  using Coordinate = GeometryTraits::coordinate_type_t<Point1>;

  KOKKOS_FUNCTION static Coordinate apply(Point1 const &a, Point2 const &b)
  {
    constexpr int dim = GeometryTraits::dimension_v<Point1>;
    Coordinate sum = 0;
    for (int d = 0; d < dim; ++d)
    {
      Coordinate const diff = a[d] - b[d];
      sum += diff * diff;
    }
    return Kokkos::sqrt(sum);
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

  KOKKOS_FUNCTION static Coordinate apply(Point const &point, Box const &box)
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
    return distance<PointTag, PointTag, Point, Point>::apply(point, projected);
  }
};

template <class Box1, class Box2>
struct distance<BoxTag, BoxTag, Box1, Box2>
{
  using Coordinate = GeometryTraits::coordinate_type_t<Box1>;

  KOKKOS_FUNCTION static Coordinate apply(Box1 const &a, Box2 const &b)
  {
    constexpr int dim = GeometryTraits::dimension_v<Box1>;
    Coordinate sum = 0;
    for (int d = 0; d < dim; ++d)
    {
      Coordinate gap = 0;
      if (a.min_corner[d] > b.max_corner[d])
        gap = a.min_corner[d] - b.max_corner[d];
      else if (b.min_corner[d] > a.max_corner[d])
        gap = b.min_corner[d] - a.max_corner[d];
      sum += gap * gap;
    }
    return Kokkos::sqrt(sum);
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
