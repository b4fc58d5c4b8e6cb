#pragma once

#include <Vornex_Box.hpp>
#include <Vornex_Point.hpp>

#include <array>

// Points and boxes of any coordinate type, written with double coordinates
// (each converted once).
namespace VornexTest
{

template <int D, class T>
Vornex::Point<D, T> point(std::array<double, D> const &c)
{
  Vornex::Point<D, T> p;
  for (int d = 0; d < D; ++d)
    p[d] = static_cast<T>(c[d]);
  return p;
}

template <int D, class T>
Vornex::Box<D, T> box(std::array<double, D> const &lo,
                      std::array<double, D> const &hi)
{
  return {point<D, T>(lo), point<D, T>(hi)};
}

} // namespace VornexTest
