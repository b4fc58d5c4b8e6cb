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

// The walk of ropeWalk from the root of a tree of two leaves or more, for a
// predicate that every box around a leaf it holds for also satisfies (a
// sphere over points: a box's distance never exceeds that of a point in it).
// Once a box satisfies the predicate and its subtree has at most run_length
// leaves, those leaves, which lie side by side, are tested one after the
// other without the boxes in between: the matches, their order and the end
// of the walk are those of ropeWalk, at a fraction of the node reads.
template <int run_length, class BVH, class Predicate, class OnMatch>
KOKKOS_INLINE_FUNCTION void ropeWalkWithLeafRuns(BVH const &bvh,
                                                 Predicate const &predicate,
                                                 OnMatch const &on_match)
{
  int const n = static_cast<int>(bvh.size());
  int node = rootIndex(n);
  // The first leaf of node's subtree.
  int first = 0;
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
      if (predicate(internal.bounding_volume))
      {
        int const last = lastLeafBefore(internal.rope, n);
        if (last - first >= run_length)
        {
          // The left child begins where its parent does.
          node = internal.left_child;
          continue;
        }
        for (int i = first; i <= last; ++i)
        {
          auto const &leaf = bvh.leafNode(i);
          if (predicate(bvh.indexableGetter()(leaf.value)) &&
              on_match(leaf.value))
            return;
        }
      }
      node = internal.rope;
    }
    if (node != ROPE_SENTINEL)
      first = firstLeafOfRope(node, n);
  }
}

} // namespace Vornex::Details
