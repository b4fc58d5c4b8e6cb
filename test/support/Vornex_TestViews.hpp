#pragma once

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <string>
#include <vector>

// Copies between host vectors and one-dimensional device views.
namespace VornexTest
{

// A device view of its own, labelled `label`, holding a copy of v.
template <class T>
Kokkos::View<T *, Kokkos::DefaultExecutionSpace::memory_space>
toDevice(std::vector<T> const &v, std::string const &label = "Test::data")
{
  Kokkos::View<T *, Kokkos::DefaultExecutionSpace::memory_space> view(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, label), v.size());
  Kokkos::deep_copy(
      view, Kokkos::View<T const *, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(
                v.data(), v.size()));
  return view;
}

// The elements of a contiguous view, in order, on the host; the copy waits
// for the work pending on the view.
template <class View>
std::vector<typename View::non_const_value_type> toHost(View const &view)
{
  auto const host =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, view);
  return {host.data(), host.data() + host.size()};
}

// The rows of a compressed-row result on the host: row i holds the values
// offsets(i) to offsets(i + 1) - 1.
template <class Offsets, class Values>
std::vector<std::vector<typename Values::non_const_value_type>>
rowsOf(Offsets const &offsets, Values const &values)
{
  auto const o = toHost(offsets);
  auto const v = toHost(values);
  std::vector<std::vector<typename Values::non_const_value_type>> rows;
  for (std::size_t i = 0; i + 1 < o.size(); ++i)
    rows.emplace_back(v.begin() + o[i], v.begin() + o[i + 1]);
  return rows;
}

} // namespace VornexTest
