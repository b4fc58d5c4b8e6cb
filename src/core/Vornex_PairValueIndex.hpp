#pragma once

#include <Kokkos_Macros.hpp>

#include <type_traits>

namespace Vornex
{

// A stored value (a point or a box) followed by an integer index, typically
// its position in the caller's list or the rank that owns it. A plain record:
// value-initialisation gives the value's default (the origin, or the empty
// box) and index 0, and arrays of it travel between ranks as raw bytes.
template <class Value, class Index = unsigned int>
struct PairValueIndex
{
  static_assert(std::is_integral_v<Index>, "the index must be an integer");

  using value_type = Value;
  using index_type = Index;

  Value value;
  Index index;

  friend KOKKOS_FUNCTION constexpr bool operator==(PairValueIndex const &a,
                                                   PairValueIndex const &b)
  {
    return a.value == b.value && a.index == b.index;
  }
};

} // namespace Vornex
