#pragma once

#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtSpaceAccess.hpp>

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <string>
#include <type_traits>

namespace Vornex::Details::KokkosExt
{

// Copies the last element of a rank-1 view to the host and returns it: after
// an exclusive scan of n counts into n + 1 offsets, the total. Any layout and
// stride will do.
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
  checkSpaceReachesView<ExecutionSpace, View>();
  static_assert(View::rank() == 1, "lastElement reads rank-1 views only");
  using Value = typename View::non_const_value_type;

  // A view without storage has extent 0 and is rejected like any empty view;
  // reading past its end would be undefined on every backend. The one
  // element then travels through a subview of it, straight into a host
  // variable, so that no mirror of the whole view is made.
  auto const n = v.extent(0);
  VORNEX_ASSERT(n > 0);
  auto const last = Kokkos::subview(v, n - 1);
  Value value;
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
  checkSpaceReachesView<ExecutionSpace, View>();
  Kokkos::realloc(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), v,
                  n0, n1, n2, n3, n4, n5, n6, n7);
}

// A new view with the element type, layout, memory space and extents of v,
// under the given label, allocated on the instance and left uninitialised.
template <class ExecutionSpace, class View>
auto allocateLike(ExecutionSpace const &space, View const &v,
                  std::string const &label)
{
  checkSpaceReachesView<ExecutionSpace, View>();
  return Kokkos::View<typename View::non_const_data_type,
                      typename View::array_layout, typename View::device_type>(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing, label),
      v.layout());
}

// Returns a new view with the extents and contents of v, under the given
// label. The copy is enqueued on the instance and not waited for.
template <class ExecutionSpace, class View>
auto clone(ExecutionSpace const &space, View const &v, std::string const &label)
{
  auto w = allocateLike(space, v, label);
  Kokkos::deep_copy(space, w, v);
  return w;
}

// As above, under the label of v (empty when v owns no allocation).
template <class ExecutionSpace, class View>
auto clone(ExecutionSpace const &space, View const &v)
{
  return clone(space, v, v.label());
}

// Returns a new view with the element type, memory space and extents of v,
// labelled with v's label followed by "_mirror", allocated on the instance
// and left uninitialised: room for a rewritten copy of v whose entries the
// caller writes itself. Nothing of v is copied and no device work is
// enqueued.
template <class ExecutionSpace, class View>
auto cloneWithoutInitializingNorCopying(ExecutionSpace const &space,
                                        View const &v)
{
  return allocateLike(space, v, v.label() + "_mirror");
}

// Writes value + i into entry i of a rank-1 view; no wait.
template <class ExecutionSpace, class View>
void iota(ExecutionSpace const &space, View const &v,
          typename View::value_type value = 0)
{
  checkSpaceReachesView<ExecutionSpace, View>();
  static_assert(View::rank() == 1, "iota fills rank-1 views only");
  static_assert(std::is_arithmetic_v<typename View::value_type> &&
                    !std::is_const_v<typename View::value_type>,
                "iota fills views of modifiable numbers");
  using Value = typename View::value_type;
  Kokkos::parallel_for(
      "Vornex::Algorithms::iota",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(
          space, 0, v.extent(0)),
      KOKKOS_LAMBDA(int i) { v(i) = value + static_cast<Value>(i); });
}

} // namespace Vornex::Details::KokkosExt
