#pragma once

#include <cstring>
#include <type_traits>

namespace VornexTest
{

// Equal bit for bit: tells the signs of zeros apart and matches a NaN only
// with the same NaN.
template <class X>
bool sameBits(X const &a, X const &b)
{
  static_assert(std::is_trivially_copyable_v<X>);
  return std::memcmp(&a, &b, sizeof(X)) == 0;
}

} // namespace VornexTest
