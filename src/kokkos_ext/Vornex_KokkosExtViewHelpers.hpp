#pragma once

#include <Vornex_Exception.hpp>

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <string>
#include <type_traits>

namespace Vornex::Details::KokkosExt
{

// Copies the last element of a rank-1 view to the host and returns it.
//
// Only that one element travels, but the fence waits for everything enqueued
// on the instance so far, so the caller sees the result of all earlier work.
//
// Throws Vornex::SearchException if the view is empty; nothing is enqueued
// then.
template <class ExecutionSpace, class View>
typename View::non_const_value_type lastElement(ExecutionSpace const &space,
                                                View const &v)
{
  static_assert(Kokkos::is_execution_space_v<ExecutionSpace>);
  static_assert(Kokkos::is_view_v<View> && View::rank() == 1,
                "lastElement reads rank-1 views only");
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace,
                                 typename View::memory_space>::accessible,
      "the execution space cannot access this memory");

  // A view without storage has extent 0 and is rejected like any empty view;
  // reading past its end would be undefined on every backend.

  auto const n = v.extent(0);
  VORNEX_ASSERT(n > 0);
  auto const last = Kokkos::subview(v, n - 1);
  typename View::non_const_value_type value;
  Kokkos::deep_copy(space, value, last);
  space.fence("Vornex::KokkosExt::lastElement (copy to host)");
  return value;
}

// Gives a view new storage of the requested extents, allocated on the
// instance and left uninitialised, under the view's current label. When the
// extents already match, the view, its storage and its contents stay as they
// are. The old storage is released before the new one is taken, unless other
// handles still share it. No device work is enqueued.
template <class ExecutionSpace, class View>
void reallocWithoutInitializing(ExecutionSpace const &space, View &v,
                                std::size_t n0 = KOKKOS_IMPL_CTOR_DEFAULT_ARG,
                                std::size_t n1 = KOKKOS_IMPL_CTOR_DEFAULT_ARG,
                                std::size_t n2 = KOKKOS_IMPL_CTOR_DEFAULT_ARG,
                                std::size_t n3 = KOKKOS_IMPL_CTOR_DEFAULT_ARG,
                                std::size_t n4 = KOKKOS_IMPL_CTOR_DEFAULT_ARG,
                                std::size_t n5 = KOKKOS_IMPL_CTOR_DEFAULT_ARG,
                                std::size_t n6 = KOKKOS_IMPL_CTOR_DEFAULT_ARG,
                                std::size_t n7 = KOKKOS_IMPL_CTOR_DEFAULT_ARG)
{
  static_assert(Kokkos::is_execution_space_v<ExecutionSpace>);
  static_assert(Kokkos::is_view_v<View>);
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace,
                                 typename View::memory_space>::accessible,
      "the execution space cannot access this memory");
  Kokkos::realloc(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), v,
                  n0, n1, n2, n3, n4, n5, n6, n7);
}

// Returns a new view with the extents and contents of v, under the given
// label. The copy is enqueued on the instance and not waited for.
template <class ExecutionSpace, class View>
auto clone(ExecutionSpace const &space, View const &v, std::string const &label)
{
  static_assert(Kokkos::is_execution_space_v<ExecutionSpace>);
  static_assert(Kokkos::is_view_v<View>);
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace,
                                 typename View::memory_space>::accessible,
      "the execution space cannot access this memory");
  Kokkos::View<typename View::non_const_data_type,
               typename View::array_layout, typename View::device_type>
      w(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, label),
        v.layout());
  Kokkos::deep_copy(space, w, v);
  return w;
}

// As above, under the label of v (empty when v owns no allocation).
template <class ExecutionSpace, class View>
auto clone(ExecutionSpace const &space, View const &v)
{
  return clone(space, v, v.label());
}

// Writes value + i into entry i of a rank-1 view; no wait.
template <class ExecutionSpace, class View>
void iota(ExecutionSpace const &space, View const &v,
          typename View::value_type value = 0)
{
  static_assert(Kokkos::is_execution_space_v<ExecutionSpace>);
  static_assert(Kokkos::is_view_v<View> && View::rank() == 1,
                "iota fills rank-1 views only");
  static_assert(std::is_arithmetic_v<typename View::value_type> &&
                    !std::is_const_v<typename View::value_type>,
                "iota fills views of modifiable numbers");
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace,
                                 typename View::memory_space>::accessible,
      "the execution space cannot access this memory");
  using Value = typename View::value_type;
  Kokkos::parallel_for(
      "Vornex::Algorithms::iota",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(
          space, 0, v.extent(0)),
      KOKKOS_LAMBDA(int i) { v(i) = value + static_cast<Value>(i); });
}

} // namespace Vornex::Details::KokkosExt
