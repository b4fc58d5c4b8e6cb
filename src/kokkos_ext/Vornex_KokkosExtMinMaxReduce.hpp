#pragma once

#include <Vornex_Exception.hpp>

#include <Kokkos_Core.hpp>

#include <utility>

namespace Vornex::Details::KokkosExt
{

// Returns the smallest and the largest element of a rank-1 view, in that
// order. The host waits for the reduction.
//
// Comparisons use operator<, so for floating-point elements a NaN is never
// taken as the minimum or the maximum.
//
// Throws Vornex::SearchException if the view is empty; nothing is enqueued
// then.
template <class ExecutionSpace, class View>
std::pair<typename View::non_const_value_type,
          typename View::non_const_value_type>
minmax_reduce(ExecutionSpace const &space, View const &v)
{
  static_assert(Kokkos::is_execution_space_v<ExecutionSpace>);
  static_assert(Kokkos::is_view_v<View> && View::rank() == 1,
                "minmax_reduce reduces rank-1 views only");
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace,
                                 typename View::memory_space>::accessible,
      "the execution space cannot access this memory");
  using Value = typename View::non_const_value_type;

  // An empty view has no minimum: the identities of the two reductions
  // would come back as if they were elements.
  auto const n = v.extent(0);
  VORNEX_ASSERT(n > 0);

  Value min_value;
  Value max_value;
  Kokkos::parallel_reduce(
      "Vornex::Algorithms::minmax",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0, n),
      KOKKOS_LAMBDA(int i, Value &partial_min, Value &partial_max) {
        auto const x = v(i);
        if (x < partial_min)
          partial_min = x;
        if (x > partial_max)
          partial_max = x;
      },
      Kokkos::Min<Value>(min_value), Kokkos::Max<Value>(max_value));
  return {min_value, max_value};
}

// The reduction body of max_reduce. The starting value of each partial
// maximum is the identity of Kokkos::Max, the lowest value of the type, so
// the first element always replaces it.
template <class View>
struct MaxReduceFunctor
{
  using Value = typename View::non_const_value_type;

  View _v;

  KOKKOS_FUNCTION void operator()(int i, Value &partial_max) const
  {
    if (_v(i) > partial_max)
      partial_max = _v(i);
  }
};

// Returns the largest element of a rank-1 view. The reduction runs on the
// given instance after the work already enqueued there, and the host waits
// for its result.
//
// A NaN element is never taken as the maximum, because every comparison with
// it is false; the result is then the largest of the other elements, or the
// lowest value of the type when every element is NaN.
//
// Throws Vornex::SearchException if the view is empty; nothing is enqueued
// then.
template <class ExecutionSpace, class View>
typename View::non_const_value_type max_reduce(ExecutionSpace const &space,
                                               View const &v)
{
  static_assert(Kokkos::is_execution_space_v<ExecutionSpace>);
  static_assert(Kokkos::is_view_v<View> && View::rank() == 1,
                "max_reduce reduces rank-1 views only");
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace,
                                 typename View::memory_space>::accessible,
      "the execution space cannot access this memory");
  using Value = typename View::non_const_value_type;

  // As in minmax_reduce, the identity of the reduction is not an element:
  // an empty view is refused rather than answered with the lowest value of
  // the type.
  auto const n = v.extent(0);
  VORNEX_ASSERT(n > 0);

  Value max_value;
  Kokkos::parallel_reduce(
      "Vornex::Algorithms::max",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0, n),
      MaxReduceFunctor<View>{v}, Kokkos::Max<Value>(max_value));
  return max_value;
}

} // namespace Vornex::Details::KokkosExt
