#pragma once

// The definition of BoundingVolumeHierarchy::query and the branches it picks
// by the predicates' tag. It is included at the end of Vornex_BVH.hpp, after
// the class, and is reached through that header only.

#include <Vornex_AccessTraits.hpp>
#include <Vornex_PermutedData.hpp>
#include <Vornex_PredicateOrdering.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_TraversalPolicy.hpp>
#include <Vornex_TreeTraversal.hpp>
#include <Vornex_TreeTraversalNearest.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <string>
#include <type_traits>

namespace Vornex::Details
{

// The spatial branch of BoundingVolumeHierarchy::query. The predicates come
// in their access form. Ordering them costs one 32-bit code and one 32-bit
// index per predicate; the predicates themselves stay where they are and
// are read through the permutation.
template <class ExecutionSpace, class BVH, class Predicates, class Callback>
void queryWithCallback(SpatialPredicateTag, BVH const &bvh,
                       ExecutionSpace const &space,
                       Predicates const &predicates, Callback const &callback,
                       Experimental::TraversalPolicy const &policy)
{
  std::string const prefix = "Vornex::BVH::query::";
  std::string const label = prefix + "spatial";
  Kokkos::Profiling::ScopedRegion guard(label);

  if (bvh.size() == 0 || accessSize(predicates) == 0)
    return;

  if (!policy.sort_predicates)
  {
    TreeTraversal<BVH, Predicates, Callback, SpatialPredicateTag>(
        space, bvh, predicates, callback);
    return;
  }

  auto const permutation = orderPredicatesAlongCurve(
      space, bvh, predicates, label + "::compute_permutation");

  using PermutedPredicates =
      PermutedData<Predicates, std::remove_cv_t<decltype(permutation)>>;
  TreeTraversal<BVH, PermutedPredicates, Callback, SpatialPredicateTag>(
      space, bvh, PermutedPredicates{predicates, permutation}, callback);

  // The kernel reads the permutation, which this query owns and releases on
  // return; a backend whose launches run on asynchronously must be done with
  // it first.
  space.fence(label + " (traversal reads the predicate permutation)");
}

// The nearest branch of BoundingVolumeHierarchy::query: as the spatial one,
// with the k-nearest traversal. Every predicate's neighbours reach the
// callback nearest first, whatever order the predicates are walked in.
template <class ExecutionSpace, class BVH, class Predicates, class Callback>
void queryWithCallback(NearestPredicateTag, BVH const &bvh,
                       ExecutionSpace const &space,
                       Predicates const &predicates, Callback const &callback,
                       Experimental::TraversalPolicy const &policy)
{
  std::string const prefix = "Vornex::BVH::query::";
  std::string const label = prefix + "nearest";
  Kokkos::Profiling::ScopedRegion guard(label);

  if (bvh.empty() || accessSize(predicates) == 0)
    return;

  if (!policy.sort_predicates)
  {
    TreeTraversal<BVH, Predicates, Callback, NearestPredicateTag>{
        bvh, predicates, callback}
        .runBatched(space);
    return;
  }

  auto const permutation = orderPredicatesAlongCurve(
      space, bvh, predicates, label + "::compute_permutation");
  using PermutedPredicates =
      PermutedData<Predicates, std::remove_cv_t<decltype(permutation)>>;
  TreeTraversal<BVH, PermutedPredicates, Callback, NearestPredicateTag>{
      bvh, PermutedPredicates{predicates, permutation}, callback}
      .runBatched(space);

  // As in the spatial branch: the permutation is released on return.
  space.fence(label + " (traversal reads the predicate permutation)");
}

} // namespace Vornex::Details

namespace Vornex
{

template <class MemorySpace, class Value, class IndexableGetter,
          class BoundingVolume>
template <class ExecutionSpace, class Predicates, class Callback>
void BoundingVolumeHierarchy<MemorySpace, Value, IndexableGetter,
                             BoundingVolume>::
    query(ExecutionSpace const &space, Predicates const &predicates,
          Callback const &callback,
          Experimental::TraversalPolicy const &policy) const
{
  using AccessPredicates = Details::AccessValues<Predicates>;
  checkPredicates<ExecutionSpace, AccessPredicates>();
  using Predicate = Details::AccessValueType<AccessPredicates>;
  static_assert(Details::is_predicate_v<Predicate>,
                "the query takes a sequence of predicates");

  Details::queryWithCallback(Details::PredicateTag<Predicate>{}, *this, space,
                             AccessPredicates{predicates}, callback, policy);
}

} // namespace Vornex
