#pragma once

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace Vornex
{

// The one way in which the library reads a source of values or predicates.
// A specialisation for a type X provides
//   memory_space                                  where the elements live,
//   static size(X const &)                        the element count (host),
//   static get(X const &, std::size_t i)          element i, by value (device).
// The second parameter exists for conditional specialisation. The primary
// template marks itself as not specialised so that the library can tell.
template <class X, class Enable = void>
struct AccessTraits
{
  using not_specialized = void;
};

// Rank-one views are read natively: size is extent 0, element i is view(i).
template <class View>
struct AccessTraits<View, std::enable_if_t<Kokkos::is_view_v<View> &&
                                           !std::is_const_v<View>>>
{
  static_assert(View::rank() == 1, "only views of rank 1 can be read");

  using memory_space = typename View::memory_space;

  KOKKOS_FUNCTION static std::size_t size(View const &view)
  {
    return view.extent(0);
  }

  KOKKOS_FUNCTION static typename View::non_const_value_type
  get(View const &view, std::size_t i)
  {
    return view(i);
  }
};

// A const source is read as the source itself.
template <class X>
struct AccessTraits<X const> : AccessTraits<X>
{};

namespace Details
{

template <class X>
inline constexpr bool has_access_traits_v =
    !requires { typename AccessTraits<std::remove_cvref_t<X>>::not_specialized; };

// The library's own sequence classes (this wrapper, the indexables, the
// permuted and identity sequences) offer size() and element i themselves and
// name their memory space; they are read without AccessTraits.
template <class X>
inline constexpr bool is_indexed_sequence_v =
    requires(X const &x, std::size_t i) {
      typename X::memory_space;
      x.size();
      x(i);
    };

// Element count of a readable source: through AccessTraits where it is
// specialised, otherwise as an indexed sequence.
template <class X>
KOKKOS_INLINE_FUNCTION auto accessSize(X const &x)
{
  if constexpr (has_access_traits_v<X>)
    return AccessTraits<X>::size(x);
  else
    return x.size();
}

// Element i of a readable source, read the same way as accessSize.
template <class X>
KOKKOS_INLINE_FUNCTION decltype(auto) accessGet(X const &x, std::size_t i)
{
  if constexpr (has_access_traits_v<X>)
    return AccessTraits<X>::get(x, i);
  else
    return x(i);
}

template <class X>
inline constexpr bool is_accessible_v =
    has_access_traits_v<X> || is_indexed_sequence_v<X>;

template <class X>
using AccessValueType = std::remove_cvref_t<decltype(accessGet(
    std::declval<std::remove_cvref_t<X> const &>(), std::size_t{}))>;

namespace Impl
{
template <class X>
struct AccessMemorySpace
{
  using type = typename X::memory_space;
};
template <class X>
  requires has_access_traits_v<X>
struct AccessMemorySpace<X>
{
  using type = typename AccessTraits<X>::memory_space;
};
} // namespace Impl

template <class X>
using AccessMemorySpace =
    typename Impl::AccessMemorySpace<std::remove_cvref_t<X>>::type;

// Presents a type read through AccessTraits as an indexed sequence: size()
// and element i, both callable on the device. It holds the adapted source by
// value; copying it copies the source's view handles only.
template <class X>
struct AccessValuesI
{
  static_assert(has_access_traits_v<X>,
                "AccessValuesI wraps a type that has AccessTraits");

  using adapted_type = X;
  using memory_space = typename AccessTraits<X>::memory_space;
  using value_type = std::remove_cvref_t<decltype(AccessTraits<X>::get(
      std::declval<X const &>(), std::size_t{}))>;

  X _values;

  KOKKOS_FUNCTION auto size() const { return AccessTraits<X>::size(_values); }

  KOKKOS_FUNCTION decltype(auto) operator()(std::size_t i) const
  {
    return AccessTraits<X>::get(_values, i);
  }
};

template <class X>
inline constexpr bool is_access_values_v = false;
template <class X>
inline constexpr bool is_access_values_v<AccessValuesI<X>> = true;

namespace Impl
{
template <class X>
struct AccessValuesType
{
  static_assert(is_accessible_v<X>,
                "the type can be read neither through AccessTraits nor as an "
                "indexed sequence");
  using type = AccessValuesI<X>;
};
template <class X>
  requires(Kokkos::is_view_v<X> || is_access_values_v<X> ||
           (!has_access_traits_v<X> && is_indexed_sequence_v<X>))
struct AccessValuesType<X>
{
  using type = X;
};
} // namespace Impl

// The form in which every entry point reads its values or predicates: a view
// is used directly, an AccessValuesI is never wrapped a second time, the
// library's own sequences are read as they are, and any other type is wrapped
// once in an AccessValuesI. Build it as AccessValues<X>{x}.
template <class X>
using AccessValues =
    typename Impl::AccessValuesType<std::remove_cvref_t<X>>::type;

} // namespace Details

// An AccessValuesI can itself be handed to code that reads through
// AccessTraits.
template <class X>
struct AccessTraits<Details::AccessValuesI<X>>
{
  using Self = Details::AccessValuesI<X>;
  using memory_space = typename Self::memory_space;

  KOKKOS_FUNCTION static auto size(Self const &x) { return x.size(); }

  KOKKOS_FUNCTION static decltype(auto) get(Self const &x, std::size_t i)
  {
    return x(i);
  }
};

} // namespace Vornex
