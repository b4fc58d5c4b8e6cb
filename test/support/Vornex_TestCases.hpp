#pragma once

#include <Vornex_Box.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_Sphere.hpp>

#include <gtest/gtest.h>

// The coordinate types and dimensions that typed suites run over.
namespace VornexTest
{

template <class T, int D>
struct Case
{
  using Coordinate = T;
  static constexpr int dim = D;
};

using Cases = ::testing::Types<Case<float, 2>, Case<float, 3>, Case<double, 2>,
                               Case<double, 3>>;

// The fixture of a suite typed over Cases, or the base of one: the
// coordinate type T, the dimension D and the geometries of both.
template <class C>
struct CaseTest : ::testing::Test
{
  using T = typename C::Coordinate;
  static constexpr int D = C::dim;
  using Point = Vornex::Point<D, T>;
  using Box = Vornex::Box<D, T>;
  using Sphere = Vornex::Sphere<D, T>;
};

} // namespace VornexTest
