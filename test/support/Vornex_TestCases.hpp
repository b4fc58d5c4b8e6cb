#pragma once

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

} // namespace VornexTest
