#pragma once

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace Vornex::Details
{

// The identity permutation of _count positions: element i is i. It stands
// where a permutation view would when nothing is reordered, so that one code
// path serves both cases, and costs neither storage nor a load.
template <class MemorySpace>
struct Iota
{
  using memory_space = MemorySpace;

  std::uint64_t _count;

  KOKKOS_FUNCTION constexpr std::uint64_t size() const { return _count; }

  template <class Index>
  KOKKOS_FUNCTION constexpr Index operator()(Index i) const
  {
    return i;
  }
};

// A sequence read in another order without moving it: element i is element
// permutation(i) of the data. Over a view the element is the view's own
// element, so writes land in the data, and nextInData(i) reads the element
// that follows it there (over row offsets: the end of the row that element i
// starts). The size is the data's; the permutation's length is never
// consulted, and users access only positions whose permutation entry lies
// inside the data.
template <class Data, class Permutation>
struct PermutedData
{
  using memory_space = typename Data::memory_space;

  Data _data;
  Permutation _permutation;

  KOKKOS_FUNCTION auto size() const { return _data.size(); }

  template <class Index>
  KOKKOS_FUNCTION decltype(auto) operator()(Index i) const
  {
    return _data(_permutation(i));
  }

  template <class Index>
  KOKKOS_FUNCTION decltype(auto) nextInData(Index i) const
  {
    return _data(_permutation(i) + 1);
  }
};

} // namespace Vornex::Details
