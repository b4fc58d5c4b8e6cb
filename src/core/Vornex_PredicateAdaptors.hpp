#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_Sphere.hpp>

#include <Kokkos_Macros.hpp>

#include <cstddef>
#include <type_traits>

namespace Vornex::Details
{

// The points from which an adaptor builds one predicate each, in their
// access form.
template <class Points>
struct PredicatePoints
{
  using points_type = AccessValues<Points>;
  using point_type = AccessValueType<points_type>;

  points_type points;
};

} // namespace Vornex::Details

namespace Vornex::Experimental
{

// Pairs element i of a sequence with its position i in that sequence, as an
// Index. Values become PairValueIndex{element i, i}; predicates keep their
// geometry, k and tag and carry i as attached data (Vornex::getData).
// The number is the position in the wrapped sequence itself: wrapping a
// permuted sequence attaches the permuted position, and a reordering applied
// outside the adaptor leaves the numbers unchanged.
template <class Data, class Index = unsigned int>
struct AttachIndices
{
  static_assert(std::is_integral_v<Index>, "the index must be an integer");
  static_assert(Details::is_accessible_v<Data>,
                "AttachIndices wraps a readable sequence");

  Data _data;
};

template <class Data>
AttachIndices(Data) -> AttachIndices<Data>;

// One spatial predicate per point: Intersects of the sphere centred at
// point i with the common radius. Predicates are built on every read and
// never stored.
template <class Points>
struct PrimitivesWithRadius : Details::PredicatePoints<Points>
{
  using typename Details::PredicatePoints<Points>::point_type;
  using coordinate_type = GeometryTraits::coordinate_type_t<point_type>;

  static_assert(GeometryTraits::is_point_v<point_type>,
                "PrimitivesWithRadius reads a sequence of points");

  coordinate_type radius;

  KOKKOS_FUNCTION PrimitivesWithRadius(Points const &points_,
                                       coordinate_type radius_)
      : Details::PredicatePoints<Points>{{points_}}
      , radius(radius_)
  {}
};

// One k-nearest predicate per point, all with the same k.
template <class Points>
struct PrimitivesNearestK : Details::PredicatePoints<Points>
{
  static_assert(GeometryTraits::is_point_v<
                    typename Details::PredicatePoints<Points>::point_type>,
                "PrimitivesNearestK reads a sequence of points");

  int k;

  KOKKOS_FUNCTION PrimitivesNearestK(Points const &points_, int k_)
      : Details::PredicatePoints<Points>{{points_}}
      , k(k_)
  {}
};

} // namespace Vornex::Experimental

namespace Vornex
{

template <class Data, class Index>
struct AccessTraits<Experimental::AttachIndices<Data, Index>>
{
  using Self = Experimental::AttachIndices<Data, Index>;
  using memory_space = Details::AccessMemorySpace<Data>;

  KOKKOS_FUNCTION static auto size(Self const &x)
  {
    return Details::accessSize(x._data);
  }

  KOKKOS_FUNCTION static auto get(Self const &x, std::size_t i)
  {
    using Element = Details::AccessValueType<Data>;
    if constexpr (Details::is_predicate_v<Element>)
      return attach(Element(Details::accessGet(x._data, i)),
                    static_cast<Index>(i));
    else
      return PairValueIndex<Element, Index>{Details::accessGet(x._data, i),
                                            static_cast<Index>(i)};
  }
};

template <class Points>
struct AccessTraits<Experimental::PrimitivesWithRadius<Points>>
{
  using Self = Experimental::PrimitivesWithRadius<Points>;
  using memory_space = Details::AccessMemorySpace<typename Self::points_type>;

  KOKKOS_FUNCTION static auto size(Self const &x)
  {
    return Details::accessSize(x.points);
  }

  KOKKOS_FUNCTION static auto get(Self const &x, std::size_t i)
  {
    using Point = typename Self::point_type;
    constexpr int dim = GeometryTraits::dimension_v<Point>;
    using Coordinate = typename Self::coordinate_type;
    return Intersects{Sphere<dim, Coordinate>{Details::accessGet(x.points, i),
                                              x.radius}};
  }
};

template <class Points>
struct AccessTraits<Experimental::PrimitivesNearestK<Points>>
{
  using Self = Experimental::PrimitivesNearestK<Points>;
  using memory_space = Details::AccessMemorySpace<typename Self::points_type>;

  // The count is a 32-bit int, like every launch over the predicates.
  KOKKOS_FUNCTION static int size(Self const &x)
  {
    return static_cast<int>(Details::accessSize(x.points));
  }

  KOKKOS_FUNCTION static auto get(Self const &x, std::size_t i)
  {
    using Point = typename Self::point_type;
    return Nearest<Point>{Details::accessGet(x.points, i), x.k};
  }
};

} // namespace Vornex
