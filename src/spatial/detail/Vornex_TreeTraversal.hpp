#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Callbacks.hpp>
#include <Vornex_NodeTypes.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_RopeWalk.hpp>

#include <Kokkos_Core.hpp>

namespace Vornex::Details
{

// The traversal of a hierarchy by a sequence of predicates, specialised by
// the predicates' tag. Constructing one launches its kernel; the creator
// drops the object right after, the kernel works on its own copy.
template <class BVH, class Predicates, class Callback, class Tag>
struct TreeTraversal;

// Spatial predicates: every (predicate, stored value) pair for which the
// predicate holds goes to the callback, from the one work item that owns the
// predicate and in increasing leaf position. The walk follows the ropes and
// needs no stack: a work item keeps its predicate and one node index.
template <class BVH, class Predicates, class Callback>
struct TreeTraversal<BVH, Predicates, Callback, SpatialPredicateTag>
{
  BVH _bvh;
  Predicates _predicates;
  Callback _callback;

  struct FullTree
  {};
  struct OneLeafTree
  {};

  // Enqueues the kernel on space and returns: nothing for an empty tree, a
  // test of the single leaf for a one-leaf tree (which has no internal
  // node), the rope walk otherwise. One work item per predicate over a signed
  // 32-bit range; Kokkos refuses a larger range.
  template <class ExecutionSpace>
  TreeTraversal(ExecutionSpace const &space, BVH const &bvh,
                Predicates const &predicates, Callback const &callback)
      : _bvh(bvh)
      , _predicates(predicates)
      , _callback(callback)
  {
    auto const n = _bvh.size();
    if (n == 0)
      return;
    auto const m = accessSize(_predicates);
    if (n == 1)
      Kokkos::parallel_for(
          "Vornex::TreeTraversal::spatial::degenerated_one_leaf_tree",
          Kokkos::RangePolicy<ExecutionSpace, OneLeafTree,
                              Kokkos::IndexType<int>>(space, 0, m),
          *this);
    else
      Kokkos::parallel_for(
          "Vornex::TreeTraversal::spatial",
          Kokkos::RangePolicy<ExecutionSpace, FullTree, Kokkos::IndexType<int>>(
              space, 0, m),
          *this);
  }

  // A one-leaf tree has no internal node, so its walk starts at the leaf;
  // with nothing left to skip, the callback's decision does not matter.
  KOKKOS_FUNCTION void operator()(OneLeafTree, int i) const { walk(i, 0); }

  // The root is internal node 0. The walk is depth-first and left-first,
  // so the leaves are met in increasing position.
  KOKKOS_FUNCTION void operator()(FullTree, int i) const
  {
    walk(i, rootIndex(static_cast<int>(_bvh.size())));
  }

private:
  KOKKOS_FUNCTION void walk(int i, int start) const
  {
    auto const predicate = accessGet(_predicates, i);
    ropeWalk(_bvh, start, predicate, [&](auto const &value) {
      return invokeCallbackAndCheckStop(_callback, predicate, value);
    });
  }
};

} // namespace Vornex::Details
