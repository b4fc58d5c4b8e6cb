#pragma once

#include <Kokkos_Macros.hpp>

#include <type_traits>

namespace Vornex::Details
{

// Leaves and internal nodes share one index space: leaf j has the combined
// index j and internal node k the combined index n + k, so that one int names
// any node and -1 names none. A walk leaves every node through its rope, the
// node at which a depth-first, left-first walk continues once the node's
// subtree is done, and enters an internal node through its left child; the
// right child is the rope of the left child and is not stored.
//
// Both records are plain device records: node arrays are allocated without
// running any constructor and every record is written whole by the
// generation.

template <class Value>
struct LeafNode
{
  using value_type = Value;

  int rope;
  // A copy of the value, not its position in the source: traversals hand it
  // to their callbacks and never read the source again.
  Value value;
};

template <class BoundingVolume>
struct InternalNode
{
  using bounding_volume_type = BoundingVolume;

  int left_child;
  int rope;
  BoundingVolume bounding_volume;
};

// The rope of the nodes whose subtree ends with the last leaf.
inline constexpr int ROPE_SENTINEL = -1;

// Combined indices below the number of leaves name leaves.
KOKKOS_INLINE_FUNCTION constexpr bool isLeafIndex(int node, int n)
{
  return node < n;
}

// The root of a tree of n >= 2 leaves is internal node 0.
KOKKOS_INLINE_FUNCTION constexpr int rootIndex(int n) { return n; }

// The leaves of every subtree lie side by side. A rope names the largest
// subtree that begins right after the subtree it leaves: a leaf at its own
// index, or an internal node stored at the position of its first leaf.
// These two give a subtree's leaves from ropes alone.

// The first leaf of the subtree that a rope (not -1) names.
KOKKOS_INLINE_FUNCTION constexpr int firstLeafOfRope(int rope, int n)
{
  return isLeafIndex(rope, n) ? rope : rope - n;
}

// The last leaf of a subtree, given the subtree's rope.
KOKKOS_INLINE_FUNCTION constexpr int lastLeafBefore(int rope, int n)
{
  return rope == ROPE_SENTINEL ? n - 1 : firstLeafOfRope(rope, n) - 1;
}

static_assert(std::is_trivially_copyable_v<LeafNode<int>>);
static_assert(std::is_trivially_copyable_v<InternalNode<int>>);

} // namespace Vornex::Details
