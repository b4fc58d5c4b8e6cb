#pragma once

#include <Vornex_NodeTypes.hpp>

#include <Kokkos_Macros.hpp>

namespace Vornex::Details
{

// Walks a hierarchy from the combined index `node` on, depth-first and
// left-first, without a stack: an internal node whose box satisfies the
// predicate is entered through its left child, any other node is left
// through its rope. Every leaf met whose indexable satisfies the predicate
// goes to on_match(value), which returns true to end the walk at once. Leaves
// are met in increasing position, so a walk from the root sees every leaf
// and a walk from a leaf's rope sees exactly the leaves after it.
//
// The hierarchy is read through its node accessors (size, leafNode,
// internalNode, indexableGetter); the walk runs within one work item.
template <class BVH, class Predicate, class OnMatch>
KOKKOS_INLINE_FUNCTION void ropeWalk(BVH const &bvh, int node,
                                     Predicate const &predicate,
                                     OnMatch const &on_match)
{
  int const n = static_cast<int>(bvh.size());
  while (node != ROPE_SENTINEL)
  {
    if (isLeafIndex(node, n))
    {
      auto const &leaf = bvh.leafNode(node);
      if (predicate(bvh.indexableGetter()(leaf.value)) && on_match(leaf.value))
        return;
      node = leaf.rope;
    }
    else
    {
      auto const &internal = bvh.internalNode(node - n);
      node = predicate(internal.bounding_volume) ? internal.left_child
                                                 : internal.rope;
    }
  }
}

} // namespace Vornex::Details
