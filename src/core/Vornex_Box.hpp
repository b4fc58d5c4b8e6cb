#pragma once

#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Point.hpp>

#include <Kokkos_Macros.hpp>
#include <Kokkos_NumericTraits.hpp>

namespace Vornex
{

// An axis-aligned box: min_corner, then max_corner, nothing else.
// The default box is empty: every min_corner coordinate is the largest finite
// T and every max_corner coordinate the lowest finite T (finite values, not
// infinities). Since min exceeds max everywhere, expanding the empty box by
// any geometry yields exactly that geometry's box.
template <int D, class T>
struct Box
{
  Point<D, T> min_corner = filled(Kokkos::Experimental::finite_max_v<T>);
  Point<D, T> max_corner = filled(Kokkos::Experimental::finite_min_v<T>);

  KOKKOS_DEFAULTED_FUNCTION constexpr Box() = default;

  KOKKOS_FUNCTION constexpr Box(Point<D, T> const &min_corner_,
                                Point<D, T> const &max_corner_)
      : min_corner(min_corner_)
      , max_corner(max_corner_)
  {}

  friend KOKKOS_FUNCTION constexpr bool operator==(Box const &a, Box const &b)
  {
    return a.min_corner == b.min_corner && a.max_corner == b.max_corner;
  }

private:
  KOKKOS_FUNCTION static constexpr Point<D, T> filled(T value)
  {
    Point<D, T> p{};
    for (int d = 0; d < D; ++d)
      p[d] = value;
    return p;
  }
};

template <int D, class T>
Box(Point<D, T>, Point<D, T>) -> Box<D, T>;

namespace GeometryTraits
{
template <int D, class T>
struct dimension<Box<D, T>>
{
  static constexpr int value = D;
};
template <int D, class T>
struct tag<Box<D, T>>
{
  using type = BoxTag;
};
template <int D, class T>
struct coordinate_type<Box<D, T>>
{
  using type = T;
};
} // namespace GeometryTraits

} // namespace Vornex
