#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_GeometryTraits.hpp>

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <type_traits>

namespace Vornex::Details
{

// Two device views of points read as one sequence, the first view's points
// first: element i is _first(i) below _first.size(), else
// _second(i - _first.size()). A view without allocation counts as empty. The
// clustering puts a rank's own points first and its ghost points second, so
// that local indices come first. Copies share both views.
template <class FirstPoints, class SecondPoints>
struct UnifiedPoints
{
  static_assert(Kokkos::is_view_v<FirstPoints> &&
                    Kokkos::is_view_v<SecondPoints>,
                "UnifiedPoints reads two views of points");
  static_assert(std::is_same_v<typename FirstPoints::non_const_value_type,
                               typename SecondPoints::non_const_value_type>,
                "both views hold the same point type");
  static_assert(std::is_same_v<typename FirstPoints::memory_space,
                               typename SecondPoints::memory_space>,
                "both views live in the same memory space");
  static_assert(
      GeometryTraits::is_point_v<typename FirstPoints::non_const_value_type>,
      "UnifiedPoints reads points");

  using memory_space = typename FirstPoints::memory_space;
  using point_type = typename FirstPoints::non_const_value_type;

  FirstPoints _first;
  SecondPoints _second;

  KOKKOS_FUNCTION std::size_t size() const
  {
    return _first.size() + _second.size();
  }

  KOKKOS_FUNCTION point_type operator()(std::size_t i) const
  {
    std::size_t const num_first = _first.size();
    return (i < num_first) ? _first(i) : _second(i - num_first);
  }
};

template <class FirstPoints, class SecondPoints>
UnifiedPoints(FirstPoints, SecondPoints)
    -> UnifiedPoints<FirstPoints, SecondPoints>;

} // namespace Vornex::Details

namespace Vornex
{

template <class FirstPoints, class SecondPoints>
struct AccessTraits<Details::UnifiedPoints<FirstPoints, SecondPoints>>
{
  using Self = Details::UnifiedPoints<FirstPoints, SecondPoints>;
  using memory_space = typename Self::memory_space;

  KOKKOS_FUNCTION static std::size_t size(Self const &x) { return x.size(); }

  KOKKOS_FUNCTION static auto get(Self const &x, std::size_t i) { return x(i); }
};

} // namespace Vornex
