#pragma once

#include <Vornex_Box.hpp>
#include <Vornex_Point.hpp>

#include <array>
#include <random>
#include <vector>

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

// n points drawn uniformly from the unit cube; the seed fixes the cloud.
template <int D, class T>
std::vector<Vornex::Point<D, T>> randomPoints(int n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> coordinate(0., 1.);
  std::vector<Vornex::Point<D, T>> points(n);
  for (auto &p : points)
    for (int d = 0; d < D; ++d)
      p[d] = static_cast<T>(coordinate(gen));
  return points;
}

} // namespace VornexTest
