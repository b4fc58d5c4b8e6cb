#pragma once

#include <type_traits>

namespace Vornex::GeometryTraits
{

// Tags that mark the kind of a geometry. Every geometric algorithm picks its
// overload from the tags of its arguments at compile time.
struct PointTag
{};
struct BoxTag
{};
struct SphereTag
{};

// The three traits are specialised beside each geometry type. The primary
// templates are empty so that is_geometry_v can ask whether a type is one.
template <class Geometry>
struct dimension
{};
template <class Geometry>
struct tag
{};
template <class Geometry>
struct coordinate_type
{};

template <class Geometry>
struct dimension<Geometry const> : dimension<Geometry>
{};
template <class Geometry>
struct tag<Geometry const> : tag<Geometry>
{};
template <class Geometry>
struct coordinate_type<Geometry const> : coordinate_type<Geometry>
{};

template <class Geometry>
inline constexpr int dimension_v = dimension<std::remove_cvref_t<Geometry>>::value;

template <class Geometry>
using tag_t = typename tag<std::remove_cvref_t<Geometry>>::type;

template <class Geometry>
using coordinate_type_t =
    typename coordinate_type<std::remove_cvref_t<Geometry>>::type;

template <class Geometry>
inline constexpr bool is_geometry_v =
    requires { typename tag<std::remove_cvref_t<Geometry>>::type; };

namespace Impl
{
template <class Geometry, class Tag>
constexpr bool hasTag()
{
  if constexpr (is_geometry_v<Geometry>)
    return std::is_same_v<tag_t<Geometry>, Tag>;
  else
    return false;
}
} // namespace Impl

template <class Geometry>
inline constexpr bool is_point_v = Impl::hasTag<Geometry, PointTag>();
template <class Geometry>
inline constexpr bool is_box_v = Impl::hasTag<Geometry, BoxTag>();
template <class Geometry>
inline constexpr bool is_sphere_v = Impl::hasTag<Geometry, SphereTag>();

} // namespace Vornex::GeometryTraits
