/*
 * Compile-time front end of the compressed-row query: it checks the execution space, the
 * predicates' memory and the two result views, then forwards the call to an implementation chosen
 * by the predicates' tag.
 */
#pragma once

// The definition of BoundingVolumeHierarchy::queryCrs. It is included at the
// end of Vornex_BVH.hpp, after the class, and is reached through that header
// only.

#include <Vornex_AccessTraits.hpp>
#include <Vornex_CrsGraphWrapperImpl.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_TraversalPolicy.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <type_traits>

namespace Vornex
{

// Unlike query, this has no early return for an empty hierarchy or an empty predicate list,
// because offset must still get its n + 1 entries: 3 predicates without a match need the four
// offsets 0, 0, 0, 0.
template <class MemorySpace, class Value, class IndexableGetter,
          class BoundingVolume>
template <class ExecutionSpace, class Predicates, class Callback,
          class OutputView, class OffsetView>
void BoundingVolumeHierarchy<MemorySpace, Value, IndexableGetter,
                             BoundingVolume>::
    queryCrs(ExecutionSpace const &space, Predicates const &predicates,
             Callback const &callback, OutputView &out, OffsetView &offset,
             Experimental::TraversalPolicy const &policy) const
{
  using AccessPredicates = Details::AccessValues<Predicates>;
  checkPredicates<ExecutionSpace, AccessPredicates>();
  static_assert(Kokkos::is_view_v<OutputView> && OutputView::rank() == 1,
                "the values are a view of rank 1");
  static_assert(Kokkos::is_view_v<OffsetView> && OffsetView::rank() == 1,
                "the offsets are a view of rank 1");
  static_assert(
      std::is_integral_v<typename OffsetView::non_const_value_type>,
      "the offsets are integers");
  using Tag = Details::PredicateTag<Details::AccessValueType<AccessPredicates>>;

  // Being scoped, the region also closes when the dispatch throws.
  Kokkos::Profiling::ScopedRegion guard("Vornex::BVH::query_crs");

  // The tag's type selects the overload at compile time. The access wrapper is a temporary that
  // ends with this statement.
  Details::CrsGraphWrapperImpl::queryDispatch(Tag{}, *this, space,
                                              AccessPredicates{predicates},
                                              callback, out, offset, policy);
}

} // namespace Vornex
