#pragma once

#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtHugePages.hpp>
#include <Vornex_KokkosExtSort.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <cstring>
#include <type_traits>

namespace Vornex::Details
{

template <class PermutationView, class InputView, class OutputView>
struct InversePermutationCopy;

// Sorts the keys in place and returns the sorting permutation: entry j is
// the position, before the sort, of the key now at position j; equal keys
// list their positions in ascending order. Aligned objects are read through
// it, not moved. The host waits for the sort unless there are no keys; the
// work runs in the profiling region "Vornex::Sorting", closed on every exit.
template <class ExecutionSpace, class ViewType, class SizeType = unsigned int>
Kokkos::View<SizeType *,
             Kokkos::Device<ExecutionSpace, typename ViewType::memory_space>>
sortObjects(ExecutionSpace const &space, ViewType &keys)
{
  Kokkos::Profiling::ScopedRegion guard("Vornex::Sorting");

  auto const n = keys.extent(0);
  Kokkos::View<SizeType *,
               Kokkos::Device<ExecutionSpace, typename ViewType::memory_space>>
      permute(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                 "Vornex::Sorting::permute"),
              n);
  KokkosExt::adviseHugePages(permute);
  KokkosExt::iota(space, permute, SizeType(0));
  KokkosExt::sortByKey(space, keys, permute);
  return permute;
}

// Scatters input_view through a permutation of destinations, element i to
// output_view(permutation(i)), every byte of it, with no wait. The permutation
// must hold each of 0 to n-1 once and the output must not share storage with
// the input (neither is checked). Fed a sorting permutation, it undoes a sort.
//
// Throws Vornex::SearchException, before anything is enqueued, when the
// permutation or the output is not as long as the input.
template <class ExecutionSpace, class PermutationView, class InputView,
          class OutputView>
void applyInversePermutation(ExecutionSpace const &space,
                             PermutationView const &permutation,
                             InputView const &input_view,
                             OutputView const &output_view)
{
  auto const n = input_view.extent(0);
  VORNEX_ASSERT(permutation.extent(0) == n);
  VORNEX_ASSERT(output_view.extent(0) == n);

  static_assert(std::is_integral_v<typename PermutationView::value_type>,
                "the permutation holds destination positions");
  using Value = typename OutputView::value_type;
  static_assert(
      std::is_same_v<typename InputView::non_const_value_type, Value> &&
          std::is_trivially_copyable_v<Value>,
      "the elements are copied as bytes into an output of the same type");
  Kokkos::parallel_for(
      "Vornex::Sorting::inverse_permute",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0, n),
      InversePermutationCopy<PermutationView, InputView, OutputView>{
          permutation, input_view, output_view});
}

// Copies element i of the input to position permutation(i) of the output.
// Byte copies carry the padding too: the exchange plan sends the permuted
// records as raw bytes.
template <class PermutationView, class InputView, class OutputView>
struct InversePermutationCopy
{
  using Value = typename OutputView::value_type;

  PermutationView _permutation;
  InputView _input;
  OutputView _output;

  KOKKOS_FUNCTION void operator()(int i) const
  {
    std::memcpy(&_output(_permutation(i)), &_input(i), sizeof(Value));
  }
};

} // namespace Vornex::Details
