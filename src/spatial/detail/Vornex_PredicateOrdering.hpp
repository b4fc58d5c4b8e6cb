#pragma once

#include <Vornex_Algorithms.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_SpaceFillingCurves.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <string>

namespace Vornex::Details
{

// The order in which a query hands its predicates to the traversal when the
// policy asks for sorting: the sorting permutation of the predicates' codes
// along the Morton32 curve over the tree's bounds, so that neighbouring work
// items walk neighbouring parts of the tree. The work runs inside the
// profiling region `region`, which closes on every way out; the host waits
// for the sort.
template <class ExecutionSpace, class Tree, class Predicates>
auto orderPredicatesAlongCurve(ExecutionSpace const &space, Tree const &tree,
                               Predicates const &predicates,
                               std::string const &region)
{
  Kokkos::Profiling::ScopedRegion guard(region);
  typename Tree::bounding_volume_type scene_box{};
  expand(scene_box, tree.bounds());
  return computeSpaceFillingCurvePermutation(
      space, PredicateIndexables<Predicates>{predicates},
      Experimental::Morton32{}, scene_box);
}

} // namespace Vornex::Details
