#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtScan.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_Predicates.hpp>

#include <Kokkos_Core.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace Vornex::Details
{

// The neighbours a k-nearest predicate can receive among num_values values:
// its k, none for a k below 1, no more than the values. Every count, offset
// and bound of the search goes through it: no k makes slices overlap.
KOKKOS_INLINE_FUNCTION constexpr int
nearestCapacity(int k, int num_values = std::numeric_limits<int>::max())
{
  return k <= 0 ? 0 : (k < num_values ? k : num_values);
}

// Writes the capacity of predicate i into entry i of the offsets and sums
// the capacities in 64 bits.
template <class Predicates, class Offsets>
struct CountNearestNeighbors
{
  Predicates _predicates;
  Offsets _offsets;
  int _num_values;

  KOKKOS_FUNCTION void operator()(int i, std::int64_t &sum) const
  {
    int const capacity =
        nearestCapacity(getK(accessGet(_predicates, i)), _num_values);
    _offsets(i) = capacity;
    sum += capacity;
  }
};

// Lays out one slice per predicate, back to back in predicate order: the
// offsets get m + 1 entries (new storage unless they have that many
// already, under their label), offsets(i) the start of the slice of
// predicate i, nearestCapacity(k_i, num_values) entries, and offsets(m) the
// total, which is returned. Throws SearchException, before anything is sized
// from it, when the total exceeds the range of int (32-bit offsets).
template <class ExecutionSpace, class Predicates, class Offsets>
int layOutNearestSlices(ExecutionSpace const &space,
                        Predicates const &predicates, int num_values,
                        Offsets &offsets, std::string const &count_label)
{
  int const m = static_cast<int>(accessSize(predicates));
  KokkosExt::reallocWithoutInitializing(space, offsets, m + 1);
  std::int64_t total = 0;
  Kokkos::parallel_reduce(
      count_label,
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0, m),
      CountNearestNeighbors<Predicates, Offsets>{predicates, offsets,
                                                 num_values},
      total);
  VORNEX_ASSERT(total <= std::numeric_limits<int>::max());

  KokkosExt::exclusiveScanCounts(space, offsets);
  return static_cast<int>(total);
}

// The scratch of one k-nearest launch: for each predicate a slice of
// (leaf position, distance) pairs of its room, laid out by
// layOutNearestSlices, in which the traversal keeps that predicate's
// candidates. Built on the host for one launch over the very list the
// traversal reads (wrappers included, so that slice i is the one of work
// item i), captured by value in the kernel and released after it; copies
// share the storage. The entries are never initialised.
template <class MemorySpace, class Coordinate>
class NearestBufferProvider
{
public:
  using memory_space = MemorySpace;
  using pair_type = Kokkos::pair<int, Coordinate>;

  // num_values is the number of values of the hierarchy searched; no slice
  // is longer. Throws SearchException when the slices of all predicates add
  // up beyond the range of int; Kokkos's allocation errors pass through.
  template <class ExecutionSpace, class Predicates>
  NearestBufferProvider(ExecutionSpace const &space,
                        Predicates const &predicates, int num_values)
      : _buffer(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                   "Vornex::NearestBufferProvider::buffer"),
                0)
      , _offset(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                   "Vornex::NearestBufferProvider::offset"),
                0)
  {
    allocateBuffer(space, predicates, num_values);
  }

  // The first entry of the slice of predicate i.
  KOKKOS_FUNCTION pair_type *operator()(int i) const
  {
    return _buffer.data() + _offset(i);
  }

private:
  template <class ExecutionSpace, class Predicates>
  void allocateBuffer(ExecutionSpace const &space, Predicates const &predicates,
                      int num_values)
  {
    int const total = layOutNearestSlices(
        space, predicates, num_values, _offset,
        "Vornex::NearestBufferProvider::scan_queries_for_numbers_of_neighbors");
    KokkosExt::reallocWithoutInitializing(space, _buffer, total);
  }

  Kokkos::View<pair_type *, MemorySpace> _buffer;
  Kokkos::View<int *, MemorySpace> _offset;
};

} // namespace Vornex::Details
