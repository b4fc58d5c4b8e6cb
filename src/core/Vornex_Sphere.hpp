#pragma once

#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Point.hpp>

#include <Kokkos_Macros.hpp>

namespace Vornex
{

// A ball: centre, then radius, nothing else. Value-initialisation gives the
// sphere of radius 0 at the origin.
template <int D, class T>
struct Sphere
{
  Point<D, T> centre;
  T radius;

  KOKKOS_DEFAULTED_FUNCTION constexpr Sphere() = default;

  KOKKOS_FUNCTION constexpr Sphere(Point<D, T> const &centre_, T radius_)
      : centre(centre_)
      , radius(radius_)
  {}

  friend KOKKOS_FUNCTION constexpr bool operator==(Sphere const &a,
                                                   Sphere const &b)
  {
    return a.centre == b.centre && a.radius == b.radius;
  }
};

template <int D, class T>
Sphere(Point<D, T>, T) -> Sphere<D, T>;

namespace GeometryTraits
{
template <int D, class T>
struct dimension<Sphere<D, T>>
{
  static constexpr int value = D;
};
template <int D, class T>
struct tag<Sphere<D, T>>
{
  using type = SphereTag;
};
template <int D, class T>
struct coordinate_type<Sphere<D, T>>
{
  using type = T;
};
} // namespace GeometryTraits

} // namespace Vornex
