#pragma once

#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtSpaceAccess.hpp>

#include <Kokkos_Core.hpp>

#include <utility>

namespace Vornex::Details::KokkosExt
{

template <class View, class Value = typename View::non_const_value_type>
struct MinMaxReduceFunctor;

// Returns the smallest and the largest element of a rank-1 view, in that
// order, both from one pass over the view. The host waits for the
// reduction.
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
  checkSpaceReachesView<ExecutionSpace, View>();
  static_assert(View::rank() == 1, "minmax_reduce reduces rank-1 views only");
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
      MinMaxReduceFunctor<View>{v}, Kokkos::Min<Value>(min_value),
      Kokkos::Max<Value>(max_value));
  return {min_value, max_value};
}

// The reduction bodies of minmax_reduce and max_reduce. Each partial extreme
// starts from its reducer's identity (the largest value of the type for a
// minimum, the lowest for a maximum), so the first element replaces it.
template <class View, class Value>
struct MinMaxReduceFunctor
{
  View _v;

  KOKKOS_FUNCTION void operator()(int i, Value &lowest, Value &highest) const
  {
    auto const x = _v(i);
    if (x < lowest)
      lowest = x;
    if (x > highest)
      highest = x;
  }
};

template <class View, class Value = typename View::non_const_value_type>
struct MaxReduceFunctor
{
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
// Throws Vornex::SearchException, enqueuing nothing, if the view is empty.
template <class ExecutionSpace, class View>
typename View::non_const_value_type max_reduce(ExecutionSpace const &space,
                                               View const &v)
{
  checkSpaceReachesView<ExecutionSpace, View>();
  static_assert(View::rank() == 1, "max_reduce reduces rank-1 views only");
  using Value = typename View::non_const_value_type;

  // As in minmax_reduce, the identity of the reduction is not an element: an
  // empty view is refused rather than answered with the type's lowest value.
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
