#pragma once

#include <Kokkos_Core.hpp>

namespace Vornex::Details::KokkosExt
{

// The compile-time checks that every view helper makes of its arguments: the
// first is an execution space instance, the second a view, and the instance
// can work on the view's memory. Called at the start of a helper, it fails
// to compile rather than to run.
template <class ExecutionSpace, class View>
constexpr void checkSpaceReachesView()
{
  static_assert(Kokkos::is_execution_space_v<ExecutionSpace>,
                "the first argument is an execution space instance");
  static_assert(Kokkos::is_view_v<View>, "the helpers work on views");
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace,
                                 typename View::memory_space>::accessible,
      "the execution space cannot access this memory");
}

} // namespace Vornex::Details::KokkosExt
