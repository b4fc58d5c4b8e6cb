#pragma once

#include <Vornex_Callbacks.hpp>
#include <Vornex_Predicates.hpp>

#include <Kokkos_Core.hpp>

#include <type_traits>

namespace Vornex
{

namespace Details
{

// Modes of the result inserter, one per pass of the compressed-row builder.
//
// First pass into preallocated rows: count every output of a predicate and
// store it while its row has room; an output beyond the row's capacity is
// counted and dropped.
struct FirstPassTag
{};
// First pass without preallocated rows: count only.
struct FirstPassNoBufferOptimizationTag
{};
// Second pass into exactly sized rows: the counter holds the next free slot
// of the row and every output goes there.
struct SecondPassTag
{};

// The traversal callback that the compressed-row builder hands to the
// hierarchy. It calls the caller's compressed-row callback as
// callback(predicate, value, out) and turns every element passed to out into
// a count or a store, as the pass tag says.
//
// The predicate arrives carrying its position j in the builder's processing
// order (attached by AttachIndices). _counts(j) is that position's counter;
// _permuted_offset(j) is the row start of the caller's predicate that the
// permutation places at j, and that row's capacity is the next entry of the
// underlying offsets (the caller's next row), never position j + 1.
//
// Counters are updated with relaxed atomics. Only the work item that owns a
// predicate touches its counter, so each row receives its outputs in the
// order the traversal reports the matches. The inserter never ends a walk.
template <class PassTag, class Callback, class OutputView, class CountView,
          class PermutedOffset>
struct InsertGenerator
{
  Callback _callback;
  OutputView _out;
  CountView _counts;
  PermutedOffset _permuted_offset;

  using ValueType = typename OutputView::value_type;
  using CountType = typename CountView::value_type;

  template <class Predicate, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Predicate const &predicate,
                                               Value const &value) const
  {
    auto const j = getData(predicate);
    auto const &raw_predicate = withoutAttachment(predicate);

    if constexpr (std::is_same_v<PassTag, FirstPassTag>)
    {
      CountType const start = _permuted_offset(j);
      CountType const capacity = _permuted_offset.nextInData(j) - start;
      _callback(raw_predicate, value, [&](ValueType const &element) {
        auto const count = Kokkos::atomic_fetch_add(&_counts(j), CountType(1));
        if (count < capacity)
          _out(start + count) = element;
      });
    }
    else if constexpr (std::is_same_v<PassTag,
                                      FirstPassNoBufferOptimizationTag>)
    {
      // Outputs of one match are tallied locally and added with one atomic:
      // the counter sees the same total, and a callback that emits many
      // elements per match costs one atomic per match, not per element.
      CountType found = 0;
      _callback(raw_predicate, value, [&](ValueType const &) { ++found; });
      if (found != 0)
        Kokkos::atomic_add(&_counts(j), found);
    }
    else
    {
      static_assert(std::is_same_v<PassTag, SecondPassTag>,
                    "unknown pass of the compressed-row builder");
      _callback(raw_predicate, value, [&](ValueType const &element) {
        _out(Kokkos::atomic_fetch_add(&_counts(j), CountType(1))) = element;
      });
    }
    return TraversalDecision::Proceed;
  }
};

// Compressed-row callback that stores each found value itself.
struct DefaultCallback
{
  template <class Predicate, class Value, class OutputFunctor>
  KOKKOS_FUNCTION void operator()(Predicate const &, Value const &value,
                                  OutputFunctor const &out) const
  {
    out(value);
  }
};

} // namespace Details

namespace Experimental
{

// Compressed-row callback that stores the index held with each found
// PairValueIndex (a point's position, or the rank that owns a box).
struct ExtractPairIndexCallback
{
  template <class Predicate, class Value, class OutputFunctor>
  KOKKOS_FUNCTION void operator()(Predicate const &, Value const &value,
                                  OutputFunctor const &out) const
  {
    out(value.index);
  }
};

} // namespace Experimental

} // namespace Vornex
