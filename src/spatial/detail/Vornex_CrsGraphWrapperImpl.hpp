#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Algorithms.hpp>
#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_PermutedData.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_TraversalPolicy.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>
#include <Kokkos_StdAlgorithms.hpp>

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

    using MemorySpace = typename OffsetView::memory_space;
    using Offset = typename OffsetView::non_const_value_type;
    using Counter = CrsCounterType<Offset>;
    using CountView = Kokkos::View<Counter *, MemorySpace>;
    using PermutedPredicates = PermutedData<Predicates, PermuteType>;
    using PermutedOffset = PermutedData<OffsetView, PermuteType>;
    using Policy = Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>;

    static_assert(std::is_integral_v<Offset>, "offsets are integers");

    int const n = static_cast<int>(accessSize(predicates));

    CountView counts(Kokkos::view_alloc(space, "Vornex::CrsGraphWrapper::counts"),
                     n);
    Experimental::AttachIndices<PermutedPredicates, int> const
        permuted_predicates{PermutedPredicates{predicates, permute}};
    PermutedOffset const permuted_offset{offset, permute};

    // The hierarchy must not reorder predicates that arrive in processing
    // order already.
    Experimental::TraversalPolicy inner_policy;
    inner_policy.buffer_size = 0;
    inner_policy.sort_predicates = false;

    bool overflow = false;
    bool underflow = false;
    Counter total = 0;
    bool total_known = false;
    // First pass. Into preallocated rows the outputs go straight while the
    // row has room, and the counters count on past a full row so that the
    // overflow test sees the true number; without rows the pass only counts.
    {
      Kokkos::Profiling::ScopedRegion first_pass_guard(
          "Vornex::CrsGraphWrapper::two_pass::first_pass");
      if (buffer_status != BufferStatus::PreallocationAbsent)
      {
        tree.query(space, permuted_predicates,
                   InsertGenerator<FirstPassTag, Callback, OutputView,
                                   CountView, PermutedOffset>{
                       callback, out, counts, permuted_offset},
                   inner_policy);

        // Each row against its own capacity, read from the caller's offsets
        // in the caller's order: rows may differ in size. Only whether some
        // row overflowed matters.
        int n_overflowing = 0;
        Kokkos::parallel_reduce(
            "Vornex::CrsGraphWrapper::compute_overflow", Policy(space, 0, n),
            KOKKOS_LAMBDA(int i, int &update) {
              auto const row = permute(i);
              Counter const capacity = offset(row + 1) - offset(row);
              if (counts(i) > capacity)
                update = 1;
            },
            n_overflowing);
        overflow = (n_overflowing > 0);

        if (!overflow)
        {
          Kokkos::parallel_reduce(
              "Vornex::CrsGraphWrapper::compute_underflow", Policy(space, 0, n),
              KOKKOS_LAMBDA(int i, Counter &update) { update += counts(i); },
              total);
          total_known = true;
          underflow = (total < static_cast<Counter>(out.extent(0)));
        }
      }
      else
      {
        tree.query(space, permuted_predicates,
                   InsertGenerator<FirstPassNoBufferOptimizationTag, Callback,
                                   OutputView, CountView, PermutedOffset>{
                       callback, out, counts, permuted_offset},
                   inner_policy);
        overflow = true;
      }

      // Without the sum of the underflow test the counts are summed for the
      // range check alone. Counters as wide as the offsets need no check: no
      // device reaches 2^63 outputs.
      if constexpr (!std::is_same_v<Counter, Offset>)
      {
        if (!total_known)
          Kokkos::parallel_reduce(
              "Vornex::CrsGraphWrapper::compute_total", Policy(space, 0, n),
              KOKKOS_LAMBDA(int i, Counter &update) { update += counts(i); },
              total);
      }
    }

    // Past this point every offset, and the size of every output view, is
    // computed in the offsets' type.
    Counter const max_total = std::numeric_limits<Offset>::max();
    VORNEX_ASSERT(total <= max_total);

    using OffsetCopy =
        Kokkos::View<typename OffsetView::non_const_data_type,
                     typename OffsetView::array_layout,
                     typename OffsetView::device_type>;
    OffsetCopy offset_copy(
        Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                           "Vornex::CrsGraphWrapper::offset_copy"),
        0);
    Offset n_results;
    {
      Kokkos::Profiling::ScopedRegion postprocess_guard(
          "Vornex::CrsGraphWrapper::first_pass_postprocess");
      // The preallocated row starts are needed by the compaction only.
      if (underflow)
        offset_copy = KokkosExt::clone(space, offset);
      PermutedCopy(space, permuted_offset, counts, "counts_to_offsets");
      Kokkos::Experimental::exclusive_scan(space, offset, offset, Offset(0));
      n_results = KokkosExt::lastElement(space, offset);
    }

    if (n_results == 0)
    {
      Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                     out, 0);
      return;
    }

    if (overflow || buffer_status == BufferStatus::PreallocationAbsent)
    {
      // A hard preallocation is a promise that every row fits. Breaking it
      // leaves the exact offsets and the first pass's partial rows, so that
      // the caller can tell how much room each row would have needed.
      VORNEX_ASSERT(buffer_status != BufferStatus::PreallocationHard);

      Kokkos::Profiling::ScopedRegion second_pass_guard(
          "Vornex::CrsGraphWrapper::two_pass:second_pass");
      // Each counter restarts at its row's final start, so that the second
      // pass hands out the row's slots in report order.
      PermutedCopy(space, counts, permuted_offset, "offsets_to_counts");
      KokkosExt::reallocWithoutInitializing(space, out, n_results);
      tree.query(space, permuted_predicates,
                 InsertGenerator<SecondPassTag, Callback, OutputView, CountView,
                                 PermutedOffset>{callback, out, counts,
                                                 permuted_offset},
                 inner_policy);
    }
    else if (underflow)
    {
      Kokkos::Profiling::ScopedRegion copy_guard(
          "Vornex::CrsGraphWrapper::two_pass:copy_values");
      // Rows move into a fresh view: compacting in place would let a row
      // overwrite slots that another work item has yet to read.
      std::remove_cvref_t<OutputView> compacted(
          Kokkos::view_alloc(space, Kokkos::WithoutInitializing, out.label()),
          n_results);
      auto const values = out;
      Kokkos::parallel_for(
          "Vornex::CrsGraphWrapper::copy_valid_values", Policy(space, 0, n),
          KOKKOS_LAMBDA(int i) {
            auto const start = offset(i);
            auto const count = offset(i + 1) - start;
            auto const old_start = offset_copy(i);
            for (Offset k = 0; k < count; ++k)
              compacted(start + k) = values(old_start + k);
          });
      out = compacted;
    }
    // Otherwise every row was filled exactly: the offsets came out equal to
    // the preallocated ones and out already holds the result.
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
      Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                     offset, n + 1);
      Kokkos::deep_copy(space, offset, Offset(0));
      Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                     out, 0);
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
        Kokkos::Experimental::exclusive_scan(space, offset, offset, Offset(0));
        KokkosExt::reallocWithoutInitializing(space, out,
                                              n * buffer_size_magnitude);
      }
    }

    auto const buffer_status = toBufferStatus(buffer_size);

    if (policy.sort_predicates)
    {
      auto const permute = [&] {
        Kokkos::Profiling::ScopedRegion permutation_guard(
            "Vornex::CrsGraphWrapper::query::spatial::compute_permutation");
        typename Tree::bounding_volume_type scene_bounding_box{};
        expand(scene_bounding_box, tree.bounds());
        return computeSpaceFillingCurvePermutation(
            space, PredicateIndexables<Predicates>{predicates},
            Experimental::Morton32{}, scene_bounding_box);
      }();

      queryImpl(space, tree, predicates, callback, out, offset, permute,
                buffer_status);
    }
    else
    {
      queryImpl(space, tree, predicates, callback, out, offset,
                Iota<MemorySpace>{n}, buffer_status);
    }
  }
};

} // namespace Vornex::Details
