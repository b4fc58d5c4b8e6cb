#pragma once

#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtRadixSort.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#ifdef KOKKOS_ENABLE_CUDA
#include <thrust/execution_policy.h>
#include <thrust/sort.h>
#endif

#include <climits>
#include <cstddef>
#include <string>
#include <type_traits>

namespace Vornex::Details::KokkosExt
{

// Whether a rank-1 view's elements lie one after the other, so that the sort
// can work on its storage directly. A strided view would make every pass of
// the sort gather and scatter with a stride; one copy in and out is cheaper.
template <class View>
bool isContiguousRankOne(View const &v)
{
  return v.span_is_contiguous() && (v.extent(0) < 2 || v.stride(0) == 1);
}

// A contiguous copy of a rank-1 view, enqueued on the instance. It lives in
// the view's memory space, so the same sort runs on it.
template <class ExecutionSpace, class View>
auto contiguousCopy(ExecutionSpace const &space, View const &v,
                    std::string const &label)
{
  Kokkos::View<typename View::non_const_value_type *,
               typename View::memory_space>
      copy(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, label),
           v.extent(0));
  Kokkos::deep_copy(space, copy, v);
  return copy;
}

// Sorts n contiguous keys and their values on the instance and returns once
// the sort has finished.
template <class ExecutionSpace, class Key, class Value>
void sortContiguousByKey(ExecutionSpace const &space, Key *keys, Value *values,
                         std::size_t n)
{
#ifdef KOKKOS_ENABLE_CUDA
  // Thrust's key-value sort is a stable radix sort over every key bit; the
  // policy runs it on the instance's stream and synchronises that stream.
  // Thrust counts elements in a 32-bit signed integer, so a longer input is
  // refused rather than partly sorted.
  if constexpr (std::is_same_v<ExecutionSpace, Kokkos::Cuda>)
  {
    VORNEX_ASSERT(n <= static_cast<std::size_t>(INT_MAX));
    thrust::sort_by_key(thrust::cuda::par.on(space.cuda_stream()), keys,
                        keys + static_cast<int>(n), values);
    return;
  }
#endif
  // Every other execution space, the host backends among them: the
  // library's own radix sort, run on the caller's instance.
  radixSortByKey(space, keys, values, n);
}

// Sorts the keys in ascending order and moves the values with them.
//
// \param space  the instance that runs the sort; the sort follows the work
//               already enqueued on it.
// \param keys   rank-1 view of integer keys (signed or unsigned, 32 or 64
//               bits), sorted in place. Signed keys order negative values
//               first; every bit of the key takes part.
// \param values rank-1 view of bitwise-copyable records, one per key,
//               reordered with the keys. Both views live in memory that
//               the instance can access, and they do not overlap.
//
// The sort is stable: values with equal keys keep their relative order.
// Callers rely on it to keep, within one key, the order in which results
// arrived, and sortObjects relies on it to list the positions of equal keys
// in ascending order.
//
// On return the sort has finished and both views hold the sorted data; the
// host has waited for all work enqueued on the instance. With no keys the
// call returns at once, without waiting; with one key it waits like any other.
//
// On host execution spaces the sort is the library's own radix sort
// (Vornex_KokkosExtRadixSort.hpp): it visits only the bits in which the keys
// differ, splits the input in parallel on the leading ones and sorts each
// bucket within one core's cache. It allocates a scratch copy of the keys
// and values for the call and releases it before returning. It sorts every
// element, however many there are. Views with a stride are sorted through
// contiguous copies, which are copied back before the call returns.
//
// \par Cost
// On the host, linear in the number of elements: evenly spread keys are read
// twice and moved three times, and keys that share many leading bits pay one
// more pass per eleven bits in which they still differ. The scratch copy
// holds n keys and n values; with a strided view, one more copy of each.
//
// The work runs inside the profiling region
// "Vornex::KokkosExt::sortByKey::Thrust", which is closed on every way out.
//
// \par Throws
// Vornex::SearchException when the values are not as many as the keys,
// before anything is enqueued. On CUDA, also when there are more than
// INT_MAX keys, since the vendor sort counts in 32 bits. Errors of the
// device sort or of its temporary allocations propagate unchanged; the
// contents of the views are then unspecified.
template <class ExecutionSpace, class Keys, class Values>
void sortByKey(ExecutionSpace const &space, Keys &keys, Values &values)
{
  static_assert(Kokkos::is_execution_space_v<ExecutionSpace>);
  static_assert(Kokkos::is_view_v<Keys> && Keys::rank() == 1 &&
                    Kokkos::is_view_v<Values> && Values::rank() == 1,
                "sortByKey sorts rank-1 views");
  static_assert(std::is_integral_v<typename Keys::value_type> &&
                    !std::is_same_v<typename Keys::value_type, bool>,
                "sortByKey orders integer keys");
  static_assert(!std::is_const_v<typename Keys::value_type> &&
                    !std::is_const_v<typename Values::value_type>,
                "sortByKey reorders both views in place");
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace,
                                 typename Keys::memory_space>::accessible &&
          Kokkos::SpaceAccessibility<ExecutionSpace,
                                     typename Values::memory_space>::accessible,
      "the execution space cannot access this memory");

  // The region keeps its name on every backend, so that profiles read the
  // same whichever sort runs inside it.
  Kokkos::Profiling::ScopedRegion guard("Vornex::KokkosExt::sortByKey::Thrust");

  // keys.size() of a view without storage is 0, like that of an empty view.
  auto const n = keys.size();
  VORNEX_ASSERT(values.size() == n);
  if (n == 0)
    return;

  // The sorts work on plain arrays; strided views go through copies.
  if (isContiguousRankOne(keys) && isContiguousRankOne(values))
  {
    sortContiguousByKey(space, keys.data(), values.data(), n);
    return;
  }
  auto contiguous_keys =
      contiguousCopy(space, keys, "Vornex::KokkosExt::sortByKey::keys");
  auto contiguous_values =
      contiguousCopy(space, values, "Vornex::KokkosExt::sortByKey::values");
  sortContiguousByKey(space, contiguous_keys.data(), contiguous_values.data(),
                      n);
  Kokkos::deep_copy(space, keys, contiguous_keys);
  Kokkos::deep_copy(space, values, contiguous_values);
  space.fence("Vornex::KokkosExt::sortByKey (copy back)");
}

} // namespace Vornex::Details::KokkosExt
