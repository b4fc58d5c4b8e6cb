#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_Predicates.hpp>

#include <Kokkos_Macros.hpp>

#include <cstddef>
#include <type_traits>

namespace Vornex
{
namespace Experimental
{

// The geometry that bounds and orders a stored value (its indexable): a
// point or a box is its own indexable, a PairValueIndex has its value's.
// Results are returned by value, so that the indexable of an element that an
// adaptor computes on the fly never refers to a temporary.
struct DefaultIndexableGetter
{
  template <class Geometry>
    requires GeometryTraits::is_geometry_v<Geometry>
  KOKKOS_FUNCTION constexpr Geometry operator()(Geometry const &geometry) const
  {
    return geometry;
  }

  template <class Value, class Index>
  KOKKOS_FUNCTION constexpr Value
  operator()(PairValueIndex<Value, Index> const &pair) const
  {
    return pair.value;
  }
};

} // namespace Experimental

namespace Details
{

// The indexables of a sequence of values: element i is the getter applied to
// value i. The values are held in their access form (Details::AccessValues).
template <class Values, class IndexableGetter>
struct Indexables
{
  using memory_space = AccessMemorySpace<Values>;

  Values _values;
  IndexableGetter _indexable_getter;

  KOKKOS_FUNCTION auto size() const { return accessSize(_values); }

  KOKKOS_FUNCTION auto operator()(std::size_t i) const
  {
    return _indexable_getter(accessGet(_values, i));
  }
};

template <class Values, class IndexableGetter>
Indexables(Values, IndexableGetter) -> Indexables<Values, IndexableGetter>;

// The geometries of a sequence of predicates: element i is the geometry of
// predicate i (a sphere, or the point of a nearest predicate). Attached
// indices and permutations around a predicate leave its geometry unchanged.
template <class Predicates>
struct PredicateIndexables
{
  using memory_space = AccessMemorySpace<Predicates>;

  Predicates _predicates;

  // Unsigned whatever the source reports (k-nearest adaptors count in int),
  // like the extents of the views the geometries are compared with.
  KOKKOS_FUNCTION std::size_t size() const
  {
    return static_cast<std::size_t>(accessSize(_predicates));
  }

  KOKKOS_FUNCTION auto operator()(std::size_t i) const
  {
    return getGeometry(accessGet(_predicates, i));
  }
};

template <class Predicates>
PredicateIndexables(Predicates) -> PredicateIndexables<Predicates>;

} // namespace Details

} // namespace Vornex
