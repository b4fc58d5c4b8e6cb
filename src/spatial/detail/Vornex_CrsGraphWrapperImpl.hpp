#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtScan.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_NearestBufferProvider.hpp>
#include <Vornex_PermutedData.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_PredicateOrdering.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_TraversalPolicy.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace Vornex::Details
{

// Compressed-row results of a spatial query.
//
// The outputs of all predicates land in one values view, row after row, and
// an offsets view of n + 1 entries says where each row starts; row i is the
// caller's predicate i whatever order the traversal used, and its outputs
// stand in the order the traversal reported the matches (one work item walks
// a predicate and alone fills its row).
//
// The builder counts first and places later. Every predicate owns a counter,
// indexed by its position in the processing order; the permutation maps that
// position to the caller's row. A first pass counts the outputs and, where
// the caller preallocated rows, stores them while the row has room. The
// counts then become the offsets through one exclusive scan. What follows
// depends on the first pass:
//  - some row overflowed, or nothing was preallocated: a second pass stores
//    every output at its row's next free slot, in rows of exactly the
//    counted size;
//  - every row fitted and some left room: rows are copied together into a
//    fresh view;
//  - every row was filled exactly: nothing more.
//
// Counting never wraps: the counters are 64 bits wide, and the total is
// checked against the offsets' type before it becomes an offset or an
// extent. The callback and the tree are the same in both passes, so the
// second pass finds for every predicate exactly the outputs the first pass
// counted; that is what lets it store without a bound check.

// How the rows of a compressed-row result were preallocated before the
// two-pass builder runs: the sign of the policy's buffer_size.
enum class BufferStatus : int
{
  PreallocationHard = -1,   // rows given; a row that overflows is an error
  PreallocationAbsent = 0,  // nothing given; count, then fill exact rows
  PreallocationLenient = 1, // rows given; an overflow is repaired by a refill
};

constexpr BufferStatus toBufferStatus(int buffer_size)
{
  if (buffer_size == 0)
    return BufferStatus::PreallocationAbsent;
  return buffer_size > 0 ? BufferStatus::PreallocationLenient
                         : BufferStatus::PreallocationHard;
}

// Per-predicate counters of the builder. They are at least 64 bits wide
// whatever the offsets' type, so that no count wraps: the total is checked
// against the offsets' range before any offset or output is written from it.
template <class Offset>
using CrsCounterType = std::conditional_t<
    (sizeof(Offset) < sizeof(std::uint64_t)),
    std::conditional_t<std::is_signed_v<Offset>, std::int64_t, std::uint64_t>,
    Offset>;

// The compressed-row query machinery: the dispatch that sizes the result and
// orders the predicates, and the two-pass builder that fills it.
struct CrsGraphWrapperImpl
{
  // Copies source(i) into destination(i) for i below the smaller of the two
  // sizes (the size of a PermutedData is that of its data). Either side may
  // be read or written through a permutation. The copy is enqueued and not
  // waited for; build the object as a temporary.
  template <class Destination, class Source>
  struct PermutedCopy
  {
    Destination _dst;
    Source _src;

    template <class ExecutionSpace>
    PermutedCopy(ExecutionSpace const &space, Destination const &dst,
                 Source const &src, std::string const &name)
        : _dst(dst)
        , _src(src)
    {
      auto const n = std::min<std::size_t>(_dst.size(), _src.size());
      Kokkos::parallel_for(
          "Vornex::CrsGraphWrapper::copy_" + name,
          Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0,
                                                                      n),
          *this);
    }

    KOKKOS_FUNCTION void operator()(int i) const { _dst(i) = _src(i); }
  };

  // The steps of the two-pass builder over one query, which queryImpl runs
  // and chooses between. It holds the counters, the predicates in processing
  // order with their positions attached, and the offsets read in that order.
  template <class ExecutionSpace, class Tree, class Predicates, class Callback,
            class OutputView, class OffsetView, class PermuteType>
  class TwoPassBuilder
  {
  public:
    using Offset = typename OffsetView::non_const_value_type;
    using Counter = CrsCounterType<Offset>;

    // What the first pass learnt. The total is known when the underflow
    // test summed the counts, or when the range check needed the sum;
    // otherwise it is 0.
    struct FirstPass
    {
      bool overflow = false;
      bool underflow = false;
      Counter total = 0;
    };

    // Allocates the counters; nothing runs yet.
    TwoPassBuilder(ExecutionSpace const &space, Tree const &tree,
                   Predicates const &predicates, Callback const &callback,
                   OutputView &out, OffsetView &offset,
                   PermuteType const &permute);

    // Counts the outputs of every predicate; into preallocated rows it also
    // stores them while the row has room.
    FirstPass firstPass(BufferStatus buffer_status) const;

    // Turns the counts into the exact row starts, in the caller's order, and
    // returns the total.
    Offset offsetsFromCounts(bool underflow);

    // Stores every output at its row's next free slot, in rows of exactly
    // the counted size. Each counter restarts at its row's final start, so
    // that the pass hands out the row's slots in report order.
    void secondPass(Offset n_results) const
    {
      Kokkos::Profiling::ScopedRegion guard(
          "Vornex::CrsGraphWrapper::two_pass:second_pass");
      PermutedCopy(_space, _counts, _permuted_offset, "offsets_to_counts");
      KokkosExt::reallocWithoutInitializing(_space, _out, n_results);
      traverse<SecondPassTag>();
    }

    // Copies the rows, which all fitted and some left room, together into a
    // fresh view under the old label.
    void compact(Offset n_results) const;

  private:
    using MemorySpace = typename OffsetView::memory_space;
    using CountView = Kokkos::View<Counter *, MemorySpace>;
    using PermutedPredicates = PermutedData<Predicates, PermuteType>;
    using PermutedOffset = PermutedData<OffsetView, PermuteType>;
    using Policy = Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>;
    using OffsetCopy = Kokkos::View<typename OffsetView::non_const_data_type,
                                    typename OffsetView::array_layout,
                                    typename OffsetView::device_type>;

    // One traversal of the predicates in processing order, which the
    // hierarchy must not reorder again.
    template <class PassTag>
    void traverse() const;
    Counter sumOfCounts(std::string const &label) const;

    ExecutionSpace const &_space;
    Tree const &_tree;
    Callback const &_callback;
    OutputView &_out;
    OffsetView &_offset;
    PermuteType _permute;
    int _n;
    CountView _counts;
    Experimental::AttachIndices<PermutedPredicates, int> _permuted_predicates;
    PermutedOffset _permuted_offset;
    // The preallocated row starts, kept for the compaction only.
    OffsetCopy _offset_copy;
  };

  // Fills a compressed-row result for the predicates: on return offset(i) to
  // offset(i + 1) - 1 are the positions in out of the outputs of the caller's
  // predicate i, in the order the traversal reported them, and offset(n) is
  // the total.
  //
  // Predicate position j of the processing order is the caller's predicate
  // permute(j) (a sorting permutation, or Iota for the caller's order).
  //
  // With buffer_status other than PreallocationAbsent, offset must hold row
  // starts that tile out (row i has capacity offset(i + 1) - offset(i)); the
  // first pass then stores straight into those rows. A row that overflows
  // leads to a second pass over exactly sized rows (PreallocationLenient) or
  // to an exception (PreallocationHard); rows that leave room are compacted
  // into a fresh view under the old label; rows filled exactly leave out
  // untouched. Without preallocation the contents of both views on entry are
  // ignored.
  //
  // Throws SearchException
  //  - when the total number of outputs exceeds the largest offset; the
  //    check comes right after the first pass, before offset or out change;
  //  - with PreallocationHard when some row overflowed; offset then already
  //    holds the exact row starts, and out the first pass's partial rows.
  template <class ExecutionSpace, class Tree, class Predicates, class Callback,
            class OutputView, class OffsetView, class PermuteType>
  static void queryImpl(ExecutionSpace const &space, Tree const &tree,
                        Predicates const &predicates, Callback const &callback,
                        OutputView &out, OffsetView &offset,
                        PermuteType permute, BufferStatus buffer_status)
  {
    Kokkos::Profiling::ScopedRegion guard("Vornex::CrsGraphWrapper::two_pass");

    using Builder = TwoPassBuilder<ExecutionSpace, Tree, Predicates, Callback,
                                   OutputView, OffsetView, PermuteType>;
    using Offset = typename Builder::Offset;
    using Counter = typename Builder::Counter;

    Builder builder(space, tree, predicates, callback, out, offset, permute);
    auto const first_pass = builder.firstPass(buffer_status);

    // Past this point every offset, and the size of every output view, is
    // computed in the offsets' type.
    Counter const total = first_pass.total;
    Counter const max_total = std::numeric_limits<Offset>::max();
    VORNEX_ASSERT(total <= max_total);

    // The counts become the exact row starts, in the caller's order, through
    // one exclusive scan. With underflow the preallocated row starts are kept
    // first: the compaction reads them.
    Offset const n_results = builder.offsetsFromCounts(first_pass.underflow);
    if (n_results == 0)
    {
      // Nothing matched: whatever was preallocated, no row needs room. out
      // keeps its label and holds no element, and the rows of the offsets
      // are all empty.
      Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                     out, 0);
      return;
    }

    // Preallocated rows that all fitted hold every output already. Rows that
    // left room move together into a fresh view; rows filled exactly gave
    // offsets equal to the preallocated ones, and out is the result as it
    // stands.
    if (!first_pass.overflow &&
        buffer_status != BufferStatus::PreallocationAbsent)
    {
      if (first_pass.underflow)
        builder.compact(n_results);
      return;
    }

    // Otherwise some row overflowed, or nothing was preallocated, and a
    // second pass places every output in a row of exactly the counted size.
    // A hard preallocation, though, is a promise that every row fits.
    // Breaking it leaves the exact offsets and the first pass's partial rows,
    // so that the caller can tell how much room each row would have needed
    // (the offsets' last entry is the total they would have needed in all);
    // the second pass does not start.
    VORNEX_ASSERT(buffer_status != BufferStatus::PreallocationHard);
    builder.secondPass(n_results);
  }

  // The sum of the counts.
  template <class CountView>
  struct CountSum
  {
    using value_type = typename CountView::non_const_value_type;

    CountView _counts;

    KOKKOS_FUNCTION void operator()(int i, value_type &update) const
    {
      update += _counts(i);
    }
  };

  // Moves row i from its preallocated start to its final start; the two
  // views do not overlap.
  template <class Values, class OffsetView, class OldOffsetView>
  struct CompactRows
  {
    Values _compacted;
    Values _values;
    OffsetView _offset;
    OldOffsetView _old_offset;

    KOKKOS_FUNCTION void operator()(int i) const
    {
      using Offset = typename OffsetView::non_const_value_type;
      auto const start = _offset(i);
      auto const count = _offset(i + 1) - start;
      auto const old_start = _old_offset(i);
      for (Offset k = 0; k < count; ++k)
        _compacted(start + k) = _values(old_start + k);
    }
  };

  // The result of a query that finds nothing for any of its n predicates:
  // n + 1 zero offsets and no values; both views keep their labels.
  template <class ExecutionSpace, class OutputView, class OffsetView>
  static void emptyResult(ExecutionSpace const &space, std::uint64_t n,
                          OutputView &out, OffsetView &offset)
  {
    using Offset = typename OffsetView::non_const_value_type;
    Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                   offset, n + 1);
    Kokkos::deep_copy(space, offset, Offset(0));
    Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), out,
                   0);
  }

  // Spatial predicates: sizes the result from the policy's buffer_size,
  // orders the predicates along the Morton32 curve over the tree's bounds
  // when sort_predicates asks for it, and runs the two-pass builder.
  //
  // An empty tree or no predicates give n + 1 zero offsets and no values
  // without any traversal. With a nonzero buffer_size b every predicate gets
  // a row of |b| slots; a positive b lets rows overflow (they are refilled),
  // a negative b makes an overflowing row an error.
  //
  // Throws SearchException, before any view is touched, when buffer_size is
  // the smallest int (it has no magnitude) or when the preallocated n·|b|
  // slots exceed the largest offset; and the builder's exceptions.
  template <class Tree, class ExecutionSpace, class Predicates, class Callback,
            class OutputView, class OffsetView>
  static void queryDispatch(SpatialPredicateTag, Tree const &tree,
                            ExecutionSpace const &space,
                            Predicates const &predicates,
                            Callback const &callback, OutputView &out,
                            OffsetView &offset,
                            Experimental::TraversalPolicy const &policy =
                                Experimental::TraversalPolicy())
  {
    using MemorySpace = typename Tree::memory_space;
    using Offset = typename OffsetView::non_const_value_type;

    Kokkos::Profiling::ScopedRegion guard(
        "Vornex::CrsGraphWrapper::query::spatial");

    int const buffer_size = policy.buffer_size;
    VORNEX_ASSERT(buffer_size != std::numeric_limits<int>::min());

    std::uint64_t const n = accessSize(predicates);
    if (tree.empty() || n == 0)
    {
      emptyResult(space, n, out, offset);
      return;
    }

    std::uint64_t const buffer_size_magnitude =
        buffer_size < 0 ? -buffer_size : buffer_size;
    std::uint64_t const max_offset = std::numeric_limits<Offset>::max();
    VORNEX_ASSERT(buffer_size_magnitude == 0 ||
                  n <= max_offset / buffer_size_magnitude);

    {
      Kokkos::Profiling::ScopedRegion init_guard(
          "Vornex::CrsGraphWrapper::query::spatial::init_and_alloc");
      KokkosExt::reallocWithoutInitializing(space, offset, n + 1);
      Kokkos::deep_copy(space, offset, Offset(buffer_size_magnitude));
      if (buffer_size != 0)
      {
        KokkosExt::exclusiveScanCounts(space, offset);
        KokkosExt::reallocWithoutInitializing(space, out,
                                              n * buffer_size_magnitude);
      }
    }

    auto const buffer_status = toBufferStatus(buffer_size);

    if (policy.sort_predicates)
    {
      auto const permute = orderPredicatesAlongCurve(
          space, tree, predicates,
          "Vornex::CrsGraphWrapper::query::spatial::compute_permutation");

      queryImpl(space, tree, predicates, callback, out, offset, permute,
                buffer_status);
    }
    else
    {
      queryImpl(space, tree, predicates, callback, out, offset,
                Iota<MemorySpace>{n}, buffer_status);
    }
  }

  // Whether some predicate's count exceeds the capacity of its row. Each row
  // is measured against its own capacity, read from the caller's offsets in
  // the caller's order: rows may differ in size.
  template <class CountView, class OffsetView, class PermuteType>
  struct RowOverflow
  {
    using value_type = int;

    CountView _counts;
    OffsetView _offset;
    PermuteType _permute;

    KOKKOS_FUNCTION void operator()(int i, int &update) const
    {
      auto const row = _permute(i);
      typename CountView::non_const_value_type const capacity =
          _offset(row + 1) - _offset(row);
      if (_counts(i) > capacity)
        update = 1;
    }
  };

  // k-nearest predicates: row i holds the outputs for the caller's
  // predicate i's nearest stored values, nearest first (at most k of them,
  // none for a k below 1). Every row's capacity is known beforehand, min(k,
  // the tree's size), so the rows are preallocated exactly and filled by the
  // builder's first pass alone; rows left short (NaN or infinite distances)
  // are compacted after it. Of the policy only sort_predicates is read.
  //
  // An empty tree or no predicates give n + 1 zero offsets and no values
  // without any traversal. Throws SearchException, before the values are
  // sized, when the capacities of all predicates add up beyond the range of
  // int.
  template <class Tree, class ExecutionSpace, class Predicates, class Callback,
            class OutputView, class OffsetView>
  static void queryDispatch(NearestPredicateTag, Tree const &tree,
                            ExecutionSpace const &space,
                            Predicates const &predicates,
                            Callback const &callback, OutputView &out,
                            OffsetView &offset,
                            Experimental::TraversalPolicy const &policy =
                                Experimental::TraversalPolicy())
  {
    using MemorySpace = typename Tree::memory_space;

    std::string const prefix = "Vornex::CrsGraphWrapper::query::";
    std::string const label = prefix + "nearest";
    Kokkos::Profiling::ScopedRegion guard(label);

    std::uint64_t const n = accessSize(predicates);
    if (tree.empty() || n == 0)
    {
      emptyResult(space, n, out, offset);
      return;
    }

    {
      Kokkos::Profiling::ScopedRegion init_guard(label + "::init_and_alloc");
      allocateAndInitializeStorage(NearestPredicateTag{}, space, predicates,
                                   offset, out, static_cast<int>(tree.size()));
    }

    if (policy.sort_predicates)
      queryImpl(space, tree, predicates, callback, out, offset,
                orderPredicatesAlongCurve(space, tree, predicates,
                                          label + "::compute_permutation"),
                BufferStatus::PreallocationLenient);
    else
      queryImpl(space, tree, predicates, callback, out, offset,
                Iota<MemorySpace>{n}, BufferStatus::PreallocationLenient);
  }

  // Rows of exactly the predicates' capacities, none longer than the
  // num_values values of the tree searched: offset gets their exclusive
  // prefix sums and out that many uninitialised entries.
  template <class ExecutionSpace, class Predicates, class OffsetView,
            class OutputView>
  static void allocateAndInitializeStorage(NearestPredicateTag,
                                           ExecutionSpace const &space,
                                           Predicates const &predicates,
                                           OffsetView &offset, OutputView &out,
                                           int num_values)
  {
    using Offset = typename OffsetView::non_const_value_type;
    static_assert(std::numeric_limits<Offset>::max() >=
                      std::numeric_limits<int>::max(),
                  "the offsets hold every sum of capacities up to the "
                  "largest int");
    int const total = layOutNearestSlices(
        space, predicates, num_values, offset,
        "Vornex::CrsGraphWrapper::query::nearest::scan_queries_for_numbers_"
        "of_nearest_neighbors");
    KokkosExt::reallocWithoutInitializing(space, out, total);
  }
};

template <class ExecutionSpace, class Tree, class Predicates, class Callback,
          class OutputView, class OffsetView, class PermuteType>
CrsGraphWrapperImpl::TwoPassBuilder<ExecutionSpace, Tree, Predicates, Callback,
                                     OutputView, OffsetView, PermuteType>::
    TwoPassBuilder(ExecutionSpace const &space, Tree const &tree,
                   Predicates const &predicates, Callback const &callback,
                   OutputView &out, OffsetView &offset,
                   PermuteType const &permute)
    : _space(space)
    , _tree(tree)
    , _callback(callback)
    , _out(out)
    , _offset(offset)
    , _permute(permute)
    , _n(static_cast<int>(accessSize(predicates)))
    , _counts(Kokkos::view_alloc(space, "Vornex::CrsGraphWrapper::counts"), _n)
    , _permuted_predicates{PermutedPredicates{predicates, permute}}
    , _permuted_offset{offset, permute}
{
  static_assert(std::is_integral_v<Offset>, "offsets are integers");
}

// The counters count on past a full row, so that the overflow test sees the
// true number.
template <class ExecutionSpace, class Tree, class Predicates, class Callback,
          class OutputView, class OffsetView, class PermuteType>
auto CrsGraphWrapperImpl::TwoPassBuilder<ExecutionSpace, Tree, Predicates, Callback,
                                     OutputView, OffsetView, PermuteType>::firstPass(
    BufferStatus buffer_status) const -> FirstPass
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::CrsGraphWrapper::two_pass::first_pass");
  FirstPass result;
  bool total_known = false;
  if (buffer_status != BufferStatus::PreallocationAbsent)
  {
    traverse<FirstPassTag>();
    // Only whether some row overflowed matters.
    int n_overflowing = 0;
    Kokkos::parallel_reduce(
        "Vornex::CrsGraphWrapper::compute_overflow", Policy(_space, 0, _n),
        RowOverflow<CountView, OffsetView, PermuteType>{_counts, _offset,
                                                        _permute},
        n_overflowing);
    result.overflow = (n_overflowing > 0);
    if (!result.overflow)
    {
      result.total = sumOfCounts("Vornex::CrsGraphWrapper::compute_underflow");
      total_known = true;
      result.underflow = (result.total < static_cast<Counter>(_out.extent(0)));
    }
  }
  else
  {
    traverse<FirstPassNoBufferOptimizationTag>();
    result.overflow = true;
  }

  // Without the sum of the underflow test the counts are summed for the
  // range check alone. Counters as wide as the offsets need no check: no
  // device reaches 2^63 outputs.
  if constexpr (!std::is_same_v<Counter, Offset>)
  {
    if (!total_known)
      result.total = sumOfCounts("Vornex::CrsGraphWrapper::compute_total");
  }
  return result;
}

// With underflow the preallocated row starts are kept first, for the
// compaction.
template <class ExecutionSpace, class Tree, class Predicates, class Callback,
          class OutputView, class OffsetView, class PermuteType>
auto CrsGraphWrapperImpl::TwoPassBuilder<ExecutionSpace, Tree, Predicates, Callback,
                                     OutputView, OffsetView, PermuteType>::offsetsFromCounts(
    bool underflow) -> Offset
{
  _offset_copy = OffsetCopy(
      Kokkos::view_alloc(_space, Kokkos::WithoutInitializing,
                         "Vornex::CrsGraphWrapper::offset_copy"),
      0);
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::CrsGraphWrapper::first_pass_postprocess");
  if (underflow)
    _offset_copy = KokkosExt::clone(_space, _offset);
  PermutedCopy(_space, _permuted_offset, _counts, "counts_to_offsets");
  KokkosExt::exclusiveScanCounts(_space, _offset);
  return KokkosExt::lastElement(_space, _offset);
}

// Compacting in place would let a row overwrite slots that another work item
// has yet to read.
template <class ExecutionSpace, class Tree, class Predicates, class Callback,
          class OutputView, class OffsetView, class PermuteType>
void CrsGraphWrapperImpl::TwoPassBuilder<ExecutionSpace, Tree, Predicates, Callback,
                                     OutputView, OffsetView, PermuteType>::compact(
    Offset n_results) const
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::CrsGraphWrapper::two_pass:copy_values");
  using Values = std::remove_cvref_t<OutputView>;
  Values compacted(Kokkos::view_alloc(_space, Kokkos::WithoutInitializing,
                                      _out.label()),
                   n_results);
  Kokkos::parallel_for(
      "Vornex::CrsGraphWrapper::copy_valid_values", Policy(_space, 0, _n),
      CompactRows<Values, OffsetView, OffsetCopy>{compacted, _out, _offset,
                                                  _offset_copy});
  _out = compacted;
}

template <class ExecutionSpace, class Tree, class Predicates, class Callback,
          class OutputView, class OffsetView, class PermuteType>
template <class PassTag>
void CrsGraphWrapperImpl::TwoPassBuilder<ExecutionSpace, Tree, Predicates, Callback,
                                     OutputView, OffsetView, PermuteType>::traverse()
    const
{
  Experimental::TraversalPolicy inner_policy;
  inner_policy.buffer_size = 0;
  inner_policy.sort_predicates = false;
  _tree.query(_space, _permuted_predicates,
              InsertGenerator<PassTag, Callback, OutputView, CountView,
                              PermutedOffset>{_callback, _out, _counts,
                                              _permuted_offset},
              inner_policy);
}

template <class ExecutionSpace, class Tree, class Predicates, class Callback,
          class OutputView, class OffsetView, class PermuteType>
auto CrsGraphWrapperImpl::TwoPassBuilder<ExecutionSpace, Tree, Predicates, Callback,
                                     OutputView, OffsetView, PermuteType>::sumOfCounts(
    std::string const &label) const -> Counter
{
  Counter total = 0;
  Kokkos::parallel_reduce(label, Policy(_space, 0, _n),
                          CountSum<CountView>{_counts}, total);
  return total;
}

} // namespace Vornex::Details
