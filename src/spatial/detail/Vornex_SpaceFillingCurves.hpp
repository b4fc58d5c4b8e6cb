#pragma once

#include <Vornex_Algorithms.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_SortUtils.hpp>

#include <Kokkos_Core.hpp>

#include <bit>
#include <type_traits>
#include <utility>

// Two Morton (Z-order) curves map a point, taken relative to a scene box, to
// an unsigned code so that sorting by code brings nearby points together.
// Morton64 orders the values of a hierarchy before it is generated; Morton32
// orders query predicates, which only need a coarser grid and sort faster on
// 32-bit keys. Both are evaluated for a whole sequence by
// projectOntoSpaceFillingCurve below.
//
// Per axis a (x = 0) with lo, hi the scene box's corners on that axis, and b
// bits per axis:
//  - t = (c - lo) / (hi - lo) in the coordinate type, or 0 when lo == hi;
//    nothing checks that c lies inside the box;
//  - s = t * 2^b, clamped into [0, 2^b - 1]; a NaN gives 0, as does anything
//    below 0;
//  - s is truncated toward zero. Morton32 and the 3-D Morton64 first round s
//    to single precision, so that double coordinates land where float
//    coordinates would: a double within half a float step below an integer
//    gives that integer. The 2-D Morton64 needs 31 bits per axis, more than
//    a float holds, and works in double throughout;
//  - bit k of axis a goes to bit k * D + (D - 1 - a) of the code: x takes the
//    highest bit of every group of D bits.
//
//   curve     D  b   code bits   largest code
//   Morton32  3  10  0-29        0x3FFFFFFF
//   Morton32  2  16  0-31        0xFFFFFFFF
//   Morton64  3  21  0-62        0x7FFFFFFFFFFFFFFF
//   Morton64  2  31  0-61        0x3FFFFFFFFFFFFFFF
//
// Bit 63 of a Morton64 code is always clear; hierarchy generation relies on
// it when it reads the exclusive-or of two codes as a signed number.

namespace Vornex::Details
{

template <class Values, class Curve, class SceneBox, class LinearOrdering>
struct ProjectOntoSpaceFillingCurve
{
  LinearOrdering _linear_ordering_indices;
  Curve _curve;
  SceneBox _scene_box;
  Values _values;

  KOKKOS_FUNCTION void operator()(int i) const
  {
    _linear_ordering_indices(i) =
        _curve(_scene_box, Details::centroid(_values(i)));
  }
};

// Writes the code of the centroid of every element of an indexable sequence
// (a point itself, the midpoint of a box, the centre of a sphere) relative to
// the scene box into linear_ordering_indices, in the sequence's order. The
// caller allocates the output with one element per indexable; the work is
// enqueued on space and not waited for.
//
// Throws SearchException when the output's length differs from the
// sequence's; nothing is launched then.
template <class ExecutionSpace, class Values, class Curve, class SceneBox,
          class LinearOrdering>
void projectOntoSpaceFillingCurve(ExecutionSpace const &space,
                                  Values const &values, Curve const &curve,
                                  SceneBox const &scene_box,
                                  LinearOrdering &linear_ordering_indices)
{
  static_assert(Kokkos::is_view_v<LinearOrdering> &&
                    LinearOrdering::rank() == 1,
                "the codes go into a rank-1 view");

  VORNEX_ASSERT(linear_ordering_indices.size() == values.size());

  Kokkos::parallel_for(
      "Vornex::SpaceFillingCurve::project_onto_space_filling_curve",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(
          space, 0, values.size()),
      ProjectOntoSpaceFillingCurve<Values, Curve, SceneBox, LinearOrdering>{
          linear_ordering_indices, curve, scene_box, values});
}

// Position of a coordinate along its axis of the scene box: 0 on an axis of
// zero extent, where nothing may be divided.
template <class T>
KOKKOS_INLINE_FUNCTION T normalizeMortonCoordinate(T c, T lo, T hi)
{
  return (lo == hi) ? T(0) : (c - lo) / (hi - lo);
}

// Clamps a scaled coordinate into [0, largest]. Writing the lower test as
// "not at least 0" sends NaN to 0 here, in one selection, rather than leaving
// it to a float-to-integer conversion that C++ does not define for NaN.
template <class S>
KOKKOS_INLINE_FUNCTION S clampMortonCoordinate(S s, S largest)
{
  s = (s >= S(0)) ? s : S(0);
  return (s > largest) ? largest : s;
}

// Axis value of b <= 21 bits, through single precision.
template <int bits, class T>
KOKKOS_INLINE_FUNCTION unsigned int quantizeMortonSingle(T t)
{
  static_assert(bits <= 24, "a float holds every axis value exactly");
  constexpr T scale = static_cast<T>(1u << bits);
  float const s =
      static_cast<float>(clampMortonCoordinate<T>(t * scale, scale - T(1)));
  return static_cast<unsigned int>(s);
}

// Axis value of 31 bits, in double precision.
template <class T>
KOKKOS_INLINE_FUNCTION unsigned long long quantizeMortonDouble31(T t)
{
  constexpr double scale = 2147483648.;
  double const s =
      clampMortonCoordinate(static_cast<double>(t) * scale, scale - 1.);
  return static_cast<unsigned long long>(s);
}

// The mask of the spreading step whose groups hold g bits: input bit
// i = q * g + r (r < g) then stands at bit q * D * g + r, and only the first
// `bits` input bits are kept.
template <int D, class UInt>
KOKKOS_INLINE_FUNCTION constexpr UInt spreadMortonMask(int bits, int g)
{
  UInt mask = 0;
  for (int i = 0; i < bits; ++i)
    mask |= UInt(1) << (i / g * D * g + i % g);
  return mask;
}

// Spreads the low Bits bits of x to every D-th bit by shift-or-and-mask
// steps, from groups of G bits down to single bits: each step moves the upper
// half of every group up by (D - 1) times the new group size, and its mask
// keeps the groups of the new layout. The masks are constants, so no loop
// and no lookup table is left at run time.
template <int D, int Bits, class UInt,
          int G = static_cast<int>(std::bit_floor(unsigned(Bits - 1)))>
KOKKOS_INLINE_FUNCTION UInt spreadMortonBits(UInt x)
{
  static_assert(D == 2 || D == 3,
                "the Morton curves are defined in 2 and 3 dimensions");
  constexpr UInt mask = spreadMortonMask<D, UInt>(Bits, G);
  x = (x | (x << ((D - 1) * G))) & mask;
  if constexpr (G > 1)
    return spreadMortonBits<D, Bits, UInt, G / 2>(x);
  else
    return x;
}

} // namespace Vornex::Details

namespace Vornex::Experimental
{

// The 32-bit Morton curve: 10 bits per axis in 3-D, 16 in 2-D.
struct Morton32
{
  template <int D, class T>
  KOKKOS_FUNCTION unsigned int operator()(Box<D, T> const &scene_box,
                                          Point<D, T> const &p) const
  {
    constexpr int bits = (D == 3) ? 10 : 16;
    unsigned int code = 0;
    for (int a = 0; a < D; ++a)
    {
      T const t = Details::normalizeMortonCoordinate(
          p[a], scene_box.min_corner[a], scene_box.max_corner[a]);
      unsigned int const q = Details::quantizeMortonSingle<bits>(t);
      code |= Details::spreadMortonBits<D, bits>(q) << (D - 1 - a);
    }
    return code;
  }
};

// The 64-bit Morton curve: 21 bits per axis in 3-D, 31 in 2-D.
struct Morton64
{
  template <int D, class T>
  KOKKOS_FUNCTION unsigned long long operator()(Box<D, T> const &scene_box,
                                                Point<D, T> const &p) const
  {
    constexpr int bits = (D == 3) ? 21 : 31;
    unsigned long long code = 0;
    for (int a = 0; a < D; ++a)
    {
      T const t = Details::normalizeMortonCoordinate(
          p[a], scene_box.min_corner[a], scene_box.max_corner[a]);
      unsigned long long q;
      if constexpr (D == 3)
        q = Details::quantizeMortonSingle<bits>(t);
      else
        q = Details::quantizeMortonDouble31(t);
      code |= Details::spreadMortonBits<D, bits>(q) << (D - 1 - a);
    }
    return code;
  }
};

} // namespace Vornex::Experimental

namespace Vornex::Details
{

// Orders predicates along a space-filling curve relative to a scene box (the
// bounds of the tree about to be queried): entry j of the returned sorting
// permutation is the index of the predicate with the j-th smallest code of
// its geometry's centroid, equal codes in ascending index order. Predicates
// are never moved; callers read them through the permutation. The codes are
// released before returning. Nothing is rejected: centres outside the box,
// infinite or NaN coordinates and a degenerate box all give codes.
template <class ExecutionSpace, class PredicateIndexables, class Curve,
          class SceneBox>
auto computeSpaceFillingCurvePermutation(
    ExecutionSpace const &space,
    PredicateIndexables const &predicate_indexables, Curve const &curve,
    SceneBox const &scene_box)
{
  using Point = std::remove_cvref_t<decltype(Details::centroid(
      std::declval<PredicateIndexables const &>()(0)))>;
  using LinearOrderingValueType =
      std::invoke_result_t<Curve const &, SceneBox const &, Point const &>;
  using MemorySpace = typename ExecutionSpace::memory_space;

  auto const n = predicate_indexables.size();
  Kokkos::View<LinearOrderingValueType *, MemorySpace> linear_ordering_indices(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::SpaceFillingCurve::linear_ordering"),
      n);
  projectOntoSpaceFillingCurve(space, predicate_indexables, curve, scene_box,
                               linear_ordering_indices);
  return sortObjects(space, linear_ordering_indices);
}

} // namespace Vornex::Details
