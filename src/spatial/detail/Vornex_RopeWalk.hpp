#pragma once

#include <Vornex_NodeTypes.hpp>

#include <Kokkos_Macros.hpp>

namespace Vornex::Details
{

// Whether the walk ends at leaf j: its indexable satisfies the predicate and
// on_match(value) asks to stop.
template <class BVH, class Predicate, class OnMatch>
KOKKOS_INLINE_FUNCTION bool matchEndsWalk(BVH const &bvh, int j,
                                          Predicate const &predicate,
                                          OnMatch const &on_match)
{
  auto const &value = bvh.leafNode(j).value;
  return predicate(bvh.indexableGetter()(value)) && on_match(value);
}

// The walk of ropeWalk and ropeWalkWithLeafRuns from node, whose subtree
// begins at leaf first; without runs (run_length 0) first is not read.
template <int run_length, class BVH, class Predicate, class OnMatch>
KOKKOS_INLINE_FUNCTION void walkWithRopes(BVH const &bvh, int node, int first,
                                          Predicate const &predicate,
                                          OnMatch const &on_match)
{
  int const n = static_cast<int>(bvh.size());
  while (node != ROPE_SENTINEL)
  {
    if (isLeafIndex(node, n))
    {
      if (matchEndsWalk(bvh, node, predicate, on_match))
        return;
      node = bvh.leafNode(node).rope;
    }
    else
    {
      auto const &internal = bvh.internalNode(node - n);
      bool const enter = predicate(internal.bounding_volume);
      if constexpr (run_length > 0)
      {
        if (enter)
        {
          int const last = lastLeafBefore(internal.rope, n);
          if (last - first >= run_length)
          {
            // The left child begins where its parent does.
            node = internal.left_child;
            continue;
          }
          for (int j = first; j <= last; ++j)
            if (matchEndsWalk(bvh, j, predicate, on_match))
              return;
        }
        node = internal.rope;
      }
      else
        node = enter ? internal.left_child : internal.rope;
    }
    if constexpr (run_length > 0)
      if (node != ROPE_SENTINEL)
        first = firstLeafOfRope(node, n);
  }
}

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
  walkWithRopes<0>(bvh, node, 0, predicate, on_match);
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
  static_assert(run_length > 0, "a run holds one leaf or more");
  walkWithRopes<run_length>(bvh, rootIndex(static_cast<int>(bvh.size())), 0,
                            predicate, on_match);
}

} // namespace Vornex::Details
