#pragma once

#include <Vornex_GeometryTraits.hpp>

#include <Kokkos_Macros.hpp>

#include <type_traits>

namespace Vornex
{

// D coordinates of type T, stored contiguously in axis order and nothing else,
// so that arrays of points travel between ranks as raw bytes.
// Value-initialisation (Point<D, T>{}) gives the origin; default
// initialisation leaves the coordinates undetermined, like a plain array.
template <int D, class T>
struct Point
{
  static_assert(D > 0, "a point has at least one coordinate");
  static_assert(std::is_floating_point_v<T>,
                "the coordinate type must be a floating-point type");

  T _coords[D];

  KOKKOS_DEFAULTED_FUNCTION constexpr Point() = default;

  template <class... Coordinates>
    requires(sizeof...(Coordinates) == D &&
             (std::is_convertible_v<Coordinates, T> && ...))
  KOKKOS_FUNCTION constexpr Point(Coordinates... coords)
      : _coords{static_cast<T>(coords)...}
  {}

  KOKKOS_FUNCTION constexpr T &operator[](int d) { return _coords[d]; }
  KOKKOS_FUNCTION constexpr T const &operator[](int d) const
  {
    return _coords[d];
  }

  // Coordinate-wise ==: NaN differs from everything and +0 equals -0.
  friend KOKKOS_FUNCTION constexpr bool operator==(Point const &a,
                                                   Point const &b)
  {
    for (int d = 0; d < D; ++d)
      if (!(a._coords[d] == b._coords[d]))
        return false;
    return true;
  }
};

template <class T, class... U>
  requires(std::is_floating_point_v<T> && (std::is_same_v<T, U> && ...))
Point(T, U...) -> Point<1 + sizeof...(U), T>;

namespace GeometryTraits
{
template <int D, class T>
struct dimension<Point<D, T>>
{
  static constexpr int value = D;
};
template <int D, class T>
struct tag<Point<D, T>>
{
  using type = PointTag;
};
template <int D, class T>
struct coordinate_type<Point<D, T>>
{
  using type = T;
};
} // namespace GeometryTraits

} // namespace Vornex
