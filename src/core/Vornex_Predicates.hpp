#pragma once

#include <Vornex_Algorithms.hpp>

#include <Kokkos_Macros.hpp>

#include <type_traits>

namespace Vornex
{
namespace Details
{

// Every predicate type names one of these as its member type Tag; queries and
// traversals choose their spatial or nearest branch from it at compile time.
struct SpatialPredicateTag
{};
struct NearestPredicateTag
{};

template <class Tag>
inline constexpr bool is_valid_predicate_tag_v =
    std::is_same_v<Tag, SpatialPredicateTag> ||
    std::is_same_v<Tag, NearestPredicateTag>;

namespace Impl
{
template <class T, class Tag>
constexpr bool hasPredicateTag()
{
  if constexpr (requires { typename std::remove_cvref_t<T>::Tag; })
    return std::is_same_v<typename std::remove_cvref_t<T>::Tag, Tag>;
  else
    return false;
}
} // namespace Impl

template <class T>
inline constexpr bool is_spatial_predicate_v =
    Impl::hasPredicateTag<T, SpatialPredicateTag>();
template <class T>
inline constexpr bool is_nearest_predicate_v =
    Impl::hasPredicateTag<T, NearestPredicateTag>();
template <class T>
inline constexpr bool is_predicate_v =
    is_spatial_predicate_v<T> || is_nearest_predicate_v<T>;

template <class Predicate>
using PredicateTag = typename std::remove_cvref_t<Predicate>::Tag;

} // namespace Details

// Spatial predicate: matches the values whose indexable the geometry meets
// (a sphere here: a value at a distance of at most the radius from the
// centre). A record of the geometry alone; value-initialised it is all zeros.
template <class Geometry>
struct Intersects
{
  using Tag = Details::SpatialPredicateTag;

  Geometry geometry;

  KOKKOS_DEFAULTED_FUNCTION constexpr Intersects() = default;

  KOKKOS_FUNCTION constexpr explicit Intersects(Geometry const &geometry_)
      : geometry(geometry_)
  {}

  // Whether the predicate's geometry meets the other geometry (a point or a
  // box), by the inclusive tests of Details::intersects.
  template <class Other>
  KOKKOS_FUNCTION bool operator()(Other const &other) const
  {
    return Details::intersects(geometry, other);
  }
};

template <class Geometry>
Intersects(Geometry) -> Intersects<Geometry>;

// k-nearest predicate: the k stored values closest to the geometry (a point).
// geometry, then k as a signed 32-bit count; value-initialised it holds the
// origin and k = 0.
template <class Geometry>
struct Nearest
{
  using Tag = Details::NearestPredicateTag;

  Geometry geometry;
  int k;

  KOKKOS_DEFAULTED_FUNCTION constexpr Nearest() = default;

  KOKKOS_FUNCTION constexpr Nearest(Geometry const &geometry_, int k_)
      : geometry(geometry_)
      , k(k_)
  {}
};

template <class Geometry>
Nearest(Geometry, int) -> Nearest<Geometry>;

namespace Details
{

// A predicate carrying an integer (or any small record) for its callback.
// It derives from the predicate, so it keeps the predicate's geometry, k and
// Tag and every traversal treats it exactly as the bare predicate.
template <class Predicate, class Data>
struct PredicateWithAttachment : Predicate
{
  static_assert(is_predicate_v<Predicate>,
                "only predicates can carry an attachment");

  using predicate_type = Predicate;
  using data_type = Data;

  Data _data;

  KOKKOS_DEFAULTED_FUNCTION constexpr PredicateWithAttachment() = default;

  KOKKOS_FUNCTION constexpr PredicateWithAttachment(Predicate const &predicate,
                                                    Data const &data)
      : Predicate(predicate)
      , _data(data)
  {}
};

template <class T>
inline constexpr bool is_predicate_with_attachment_v = false;
template <class Predicate, class Data>
inline constexpr bool
    is_predicate_with_attachment_v<PredicateWithAttachment<Predicate, Data>> =
        true;

} // namespace Details

template <class Predicate, class Data>
KOKKOS_INLINE_FUNCTION constexpr auto attach(Predicate const &predicate,
                                             Data const &data)
{
  return Details::PredicateWithAttachment<Predicate, Data>{predicate, data};
}

// The data attached to a predicate (for AttachIndices, its position).
template <class Predicate, class Data>
KOKKOS_INLINE_FUNCTION constexpr Data const &
getData(Details::PredicateWithAttachment<Predicate, Data> const &predicate)
{
  return predicate._data;
}

template <class Predicate>
KOKKOS_INLINE_FUNCTION constexpr auto const &
getGeometry(Predicate const &predicate)
{
  static_assert(Details::is_predicate_v<Predicate>,
                "the argument must be a predicate");
  return predicate.geometry;
}

template <class Predicate>
KOKKOS_INLINE_FUNCTION constexpr int getK(Predicate const &predicate)
{
  static_assert(Details::is_nearest_predicate_v<Predicate>,
                "only nearest predicates have a k");
  return predicate.k;
}

namespace Details
{

// The predicate without its outermost attachment, as the caller built it;
// a predicate without attachment is returned as it is.
template <class Predicate>
KOKKOS_INLINE_FUNCTION constexpr auto const &
withoutAttachment(Predicate const &predicate)
{
  static_assert(is_predicate_v<Predicate>, "the argument must be a predicate");
  if constexpr (is_predicate_with_attachment_v<Predicate>)
    return static_cast<typename Predicate::predicate_type const &>(predicate);
  else
    return predicate;
}

} // namespace Details

} // namespace Vornex
