#pragma once

#include <Vornex_Point.hpp>

#include <cmath>

namespace VornexTest
{

// The distance as the library defines it, computed here on its own: the
// squares of the differences accumulated from 0 by fused multiply-adds in
// axis order, then the square root, in the coordinate type.
template <int D, class T>
T fusedDistance(Vornex::Point<D, T> const &a, Vornex::Point<D, T> const &b)
{
  T sum = 0;
  for (int d = 0; d < D; ++d)
  {
    T const diff = a[d] - b[d];
    sum = std::fma(diff, diff, sum);
  }
  return std::sqrt(sum);
}

} // namespace VornexTest
