#pragma once

#include <Vornex_Distributor.hpp>
#include <Vornex_Predicates.hpp>

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <string>
#include <type_traits>

namespace Vornex::Details
{

// The exchanges that a distributed step makes through one built plan
// (Distributor): the plan's items are grouped in compressed rows, row q
// holding the items offsets(q) to offsets(q + 1) - 1 in send order. Each
// function below sends one record per item, collectively (every rank of the
// plan makes the same calls in the same order), and replaces `imports` with
// the records that arrive here: a new array of the plan's receive length,
// under the label `imports` had. The export arrays live for the call only.

// Records leave the process as raw bytes, padding included. An export array
// of records that may hold padding is therefore value-initialised (zeroed,
// for records without a user-provided constructor), and a record whose
// padding is known is stored member by member, so that those zeros stay:
// a whole-record copy may carry the indeterminate padding of its source.
template <class Record>
KOKKOS_INLINE_FUNCTION void storeRecord(Record &destination,
                                        Record const &source)
{
  destination = source;
}

// With double coordinates, four bytes of padding follow k.
template <class Geometry>
KOKKOS_INLINE_FUNCTION void storeRecord(Nearest<Geometry> &destination,
                                        Nearest<Geometry> const &source)
{
  destination.geometry = source.geometry;
  destination.k = source.k;
}

// An export array of n records under the given label, zeroed unless every
// byte of the record type is a value byte.
template <class Exports, class ExecutionSpace>
Exports allocateExports(ExecutionSpace const &space, std::string const &label,
                        std::size_t n)
{
  using Record = typename Exports::non_const_value_type;
  if constexpr (std::has_unique_object_representations_v<Record>)
    return Exports(
        Kokkos::view_alloc(space, Kokkos::WithoutInitializing, label), n);
  else
    return Exports(Kokkos::view_alloc(space, label), n);
}

// Writes into every item of each row the record of that row:
// exports(j) = row_record(q) for each item j of row q.
template <class Exports, class Offsets, class RowRecord>
struct FillRowRecords
{
  Exports _exports;
  Offsets _offsets;
  RowRecord _row_record;

  KOKKOS_FUNCTION void operator()(int q) const
  {
    typename Exports::non_const_value_type const record = _row_record(q);
    for (auto j = _offsets(q); j < _offsets(q + 1); ++j)
      storeRecord(_exports(j), record);
  }
};

// The labels of what exchangeRowRecords allocates and launches.
struct RowRecordLabels
{
  std::string exports;
  std::string fill_kernel;
};

// Sends exports, which hold one record per item in send order. exports may
// be imports itself: the records are all read before imports is replaced.
template <class ExecutionSpace, class MemorySpace, class Exports, class Imports>
void exchangeArray(ExecutionSpace const &space,
                   Distributor<MemorySpace> const &distributor,
                   Exports const &exports, Imports &imports)
{
  Imports received(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                      imports.label()),
                   distributor.getTotalReceiveLength());
  distributor.doPostsAndWaits(space, exports, received);
  imports = received;
}

// Sends row_record(q), any device-callable object (a view, an accessor, a
// functor), for every item of row q. The rows are those of offsets, which
// must cover the plan's items; an empty offsets view has no row.
template <class ExecutionSpace, class MemorySpace, class Offsets,
          class RowRecord, class Imports>
void exchangeRowRecords(ExecutionSpace const &space,
                        Distributor<MemorySpace> const &distributor,
                        RowRecordLabels const &labels, Offsets const &offsets,
                        RowRecord const &row_record, Imports &imports)
{
  using Exports = Kokkos::View<typename Imports::non_const_value_type *,
                               MemorySpace>;
  auto const exports = allocateExports<Exports>(
      space, labels.exports, distributor.getTotalSendLength());
  int const num_rows =
      offsets.extent(0) > 0 ? static_cast<int>(offsets.extent(0)) - 1 : 0;
  Kokkos::parallel_for(labels.fill_kernel,
                       Kokkos::RangePolicy<ExecutionSpace>(space, 0, num_rows),
                       FillRowRecords<Exports, Offsets, RowRecord>{
                           exports, offsets, row_record});
  exchangeArray(space, distributor, exports, imports);
}

// Sends the same record, such as this rank's number, for every item.
template <class ExecutionSpace, class MemorySpace, class Imports>
void exchangeSameRecord(ExecutionSpace const &space,
                        Distributor<MemorySpace> const &distributor,
                        std::string const &exports_label,
                        typename Imports::non_const_value_type const &record,
                        Imports &imports)
{
  Kokkos::View<typename Imports::non_const_value_type *, MemorySpace> const
      exports(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                 exports_label),
              distributor.getTotalSendLength());
  Kokkos::deep_copy(space, exports, record);
  exchangeArray(space, distributor, exports, imports);
}

// Each row's index, as the record that tells an answering rank which query
// of the sender a forwarded item belongs to.
struct RowIndex
{
  KOKKOS_FUNCTION int operator()(int q) const { return q; }
};

} // namespace Vornex::Details
