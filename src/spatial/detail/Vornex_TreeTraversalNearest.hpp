#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Algorithms.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_NearestBufferProvider.hpp>
#include <Vornex_NodeTypes.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_TreeTraversal.hpp>

#include <Kokkos_Core.hpp>

#include <bit>
#include <cstdint>

namespace Vornex::Details
{

// The candidates of one k-nearest search, kept as a bounded max-heap over
// the predicate's slice of the candidate buffer: entry 0 holds the largest
// distance kept, the children of entry h are 2h + 1 and 2h + 2. Until k
// candidates are held the radius is +infinity and nothing is pruned; then
// it is the k-th distance, and a candidate must be strictly nearer to
// enter. A new entry stops below a parent of equal distance and of two
// equal children the left one is chosen, in insertion and sort alike, so
// the order of equal-distance neighbours is the same on every run.
template <class Pair>
class NearestCandidates
{
public:
  using distance_type = typename Pair::second_type;

  KOKKOS_FUNCTION NearestCandidates(Pair *heap, int k)
      : _heap(heap)
      , _k(k)
  {}

  KOKKOS_FUNCTION distance_type radius() const { return _radius; }
  KOKKOS_FUNCTION int size() const { return _count; }
  KOKKOS_FUNCTION Pair const &operator[](int e) const { return _heap[e]; }

  // Only called with d < radius().
  KOKKOS_FUNCTION void insert(int leaf, distance_type d)
  {
    Pair const candidate{leaf, d};
    if (_count < _k)
    {
      int p = _count++;
      while (p > 0)
      {
        int const parent = (p - 1) / 2;
        if (!(_heap[parent].second < d))
          break;
        _heap[p] = _heap[parent];
        p = parent;
      }
      _heap[p] = candidate;
    }
    else
    {
      _heap[siftDown(d, _count)] = candidate;
    }
    if (_count == _k)
      _radius = _heap[0].second;
  }

  // Heap sort in place: afterwards entries 0 to size() - 1 ascend.
  KOKKOS_FUNCTION void sort()
  {
    for (int len = _count; len > 1; --len)
    {
      Pair const top = _heap[0];
      Pair const last = _heap[len - 1];
      _heap[siftDown(last.second, len - 1)] = last;
      _heap[len - 1] = top;
    }
  }

private:
  // Moves the hole at the top down among the first len entries until a
  // distance d fits into it; returns the hole.
  KOKKOS_FUNCTION int siftDown(distance_type d, int len)
  {
    int hole = 0;
    while (true)
    {
      int c = 2 * hole + 1;
      if (c >= len)
        break;
      if (c + 1 < len && _heap[c].second < _heap[c + 1].second)
        ++c;
      if (!(d < _heap[c].second))
        break;
      _heap[hole] = _heap[c];
      hole = c;
    }
    return hole;
  }

  Pair *_heap;
  int _k;
  int _count = 0;
  distance_type _radius = Kokkos::Experimental::infinity_v<distance_type>;
};

// k-nearest predicates: every predicate gets its k stored values nearest to
// its point, handed to callback(predicate, value) after its search has
// ended, nearest first, from the one work item that owns the predicate. The
// callback is not given the distance, and what it returns is ignored: it
// cannot stop the search. A predicate with k below 1 gets nothing.
//
// Distances are those of Details::distance to the values' indexables. A
// node or value whose distance is not smaller than the current k-th
// distance is skipped (so NaN distances never enter and a query point with
// a NaN coordinate gets nothing), except in a one-leaf tree, which has no
// distance test at all: there every predicate with k >= 1 gets the leaf.
//
// The search that defines the answer is depth first with an explicit stack
// of pending nodes, nearer child first; leaves are tested as they are met
// and never stacked. Its answer depends on the order of its insertions only
// through ties: when the k + 1 nearest distances all differ (or all the
// values at a finite distance, when there are no more than k of them), it
// is the k nearest values in ascending distance, whatever search finds
// them. On host backends each predicate with a small k is therefore first
// answered by a search that is free to choose its order (searchUnambiguous
// below); only a predicate whose nearest distances tie runs the defining
// search.
template <class BVH, class Predicates, class Callback>
struct TreeTraversal<BVH, Predicates, Callback, NearestPredicateTag>
{
  BVH _bvh;
  Predicates _predicates;
  Callback _callback;

  using Coordinate =
      GeometryTraits::coordinate_type_t<typename BVH::bounding_volume_type>;
  using Buffer = NearestBufferProvider<typename BVH::memory_space, Coordinate>;
  using Pair = typename Buffer::pair_type;

  // A split divides either distinct codes at the highest bit in which the
  // codes of a node differ, which strictly decreases downwards (codes have
  // at most 63 bits), or a run of equal codes as if they were the leaf
  // positions, which have at most bit_width(BVH::max_size - 1) bits.
  // No path holds more internal nodes than that, and the stack holds at
  // most one pending node per internal node of the current path, plus the
  // sentinel.
  static constexpr int max_internal_depth =
      63 + std::bit_width(BVH::max_size - 1);
  static constexpr int stack_size = 128;
  static_assert(max_internal_depth + 1 <= stack_size,
                "the node stack holds the deepest hierarchy");

  // The unambiguous search keeps its k + 1 candidates in the work item, so
  // it serves k below this.
  static constexpr int local_capacity = 32;
  // ... and reads the leaves of a subtree of at most this many one after
  // the other rather than descending into it: they lie side by side, and a
  // scan costs less than the tests and turns of the descent.
  static constexpr int leaf_run_length = 64;

  struct OneLeafTree
  {};

  // The kernel of hierarchies of two leaves or more: the traversal and the
  // candidate buffer of its launch. With unambiguous_first, a predicate
  // reaches the defining search only when the unambiguous one could not
  // answer it.
  template <bool unambiguous_first>
  struct FullTree
  {
    TreeTraversal _traversal;
    Buffer _buffer;

    KOKKOS_FUNCTION void operator()(int j) const
    {
      if constexpr (unambiguous_first)
        if (_traversal.searchUnambiguous(j))
          return;
      _traversal.search(j, _buffer(j));
    }
  };

  // Enqueues the search of every predicate on space, one work item per
  // predicate over a signed 32-bit range: nothing for an empty tree, the
  // one-leaf kernel for a tree of one value, otherwise the full search,
  // whose candidate buffer is built first and released on return (the host
  // waits for the kernel before that).
  //
  // Throws SearchException when the k of all predicates add up beyond the
  // range of int, before the search is launched.
  template <class ExecutionSpace>
  void runBatched(ExecutionSpace const &space) const
  {
    auto const n = _bvh.size();
    if (n == 0)
      return;
    int const m = static_cast<int>(accessSize(_predicates));
    if (n == 1)
    {
      Kokkos::parallel_for(
          "Vornex::TreeTraversal::nearest::degenerated_one_leaf_tree",
          Kokkos::RangePolicy<ExecutionSpace, OneLeafTree,
                              Kokkos::IndexType<int>>(space, 0, m),
          *this);
      return;
    }
    Buffer const buffer(space, _predicates, static_cast<int>(n));
    // The unambiguous search holds its candidates and a stack of 16-byte
    // entries in the work item, which suits a host thread; device threads
    // keep to the defining search, whose candidates live in the buffer.
    constexpr bool unambiguous_first =
        Kokkos::SpaceAccessibility<ExecutionSpace, Kokkos::HostSpace>::accessible;
    // Searches differ in cost (their own k, denser or emptier regions), so
    // work items are handed out as threads become free.
    Kokkos::parallel_for(
        "Vornex::TreeTraversal::nearest",
        Kokkos::RangePolicy<ExecutionSpace, Kokkos::Schedule<Kokkos::Dynamic>,
                            Kokkos::IndexType<int>>(space, 0, m),
        FullTree<unambiguous_first>{*this, buffer});
    space.fence(
        "Vornex::TreeTraversal::nearest (kernel reads the candidate buffer)");
  }

  KOKKOS_FUNCTION void operator()(OneLeafTree, int j) const
  {
    auto const predicate = accessGet(_predicates, j);
    if (nearestCapacity(getK(predicate)) > 0)
      _callback(predicate, _bvh.leafNode(0).value);
  }

  // The defining search, with the candidates in the predicate's slice of the
  // buffer.
  KOKKOS_FUNCTION void search(int j, Pair *slice) const
  {
    auto const predicate = accessGet(_predicates, j);
    int const n = static_cast<int>(_bvh.size());
    // The length of the predicate's slice.
    int const k = nearestCapacity(getK(predicate), n);
    if (k == 0)
      return;
    auto const &point = getGeometry(predicate);

    NearestCandidates<Pair> candidates(slice, k);

    // A pending node keeps the distance it had when it was pushed, which is
    // the distance it would have if measured again at the pop.
    struct Pending
    {
      int node;
      Coordinate distance;
    };
    Pending stack[stack_size];
    int top = 0;
    stack[0].node = ROPE_SENTINEL;

    int node = rootIndex(n);
    Coordinate node_distance = 0;
    while (true)
    {
      if (node_distance < candidates.radius())
      {
        int const left = _bvh.internalNode(node - n).left_child;
        Child const l = measure(point, left, n);
        Child const r = measure(point, l.rope, n);
        bool const descend_left = visit(candidates, left, l.distance, n);
        bool const descend_right = visit(candidates, l.rope, r.distance, n);
        if (descend_left && descend_right)
        {
          bool const left_first = !(r.distance < l.distance);
          // Never overrun: the bound above keeps the stack from filling.
          if (top + 1 < stack_size)
            stack[++top] = left_first ? Pending{l.rope, r.distance}
                                      : Pending{left, l.distance};
          node = left_first ? left : l.rope;
          node_distance = left_first ? l.distance : r.distance;
          continue;
        }
        if (descend_left || descend_right)
        {
          node = descend_left ? left : l.rope;
          node_distance = descend_left ? l.distance : r.distance;
          continue;
        }
      }
      if (stack[top].node == ROPE_SENTINEL)
        break;
      node = stack[top].node;
      node_distance = stack[top].distance;
      --top;
    }

    candidates.sort();
    for (int e = 0; e < candidates.size(); ++e)
      _callback(predicate, _bvh.leafNode(candidates[e].first).value);
  }

  // Answers predicate j, and returns true, unless its nearest distances tie
  // (or its k is too large to be held here): then it returns false having
  // called nothing. It finds the k + 1 nearest values by their squared
  // distances, which order as the distances do, with the leaves of small
  // subtrees read in a run; the answer stands when the distances of the
  // candidates found, nearest first, strictly increase: no other value can
  // then share the k-th distance, and there is one order to report them in.
  KOKKOS_FUNCTION bool searchUnambiguous(int j) const
  {
    auto const predicate = accessGet(_predicates, j);
    int const k = nearestCapacity(getK(predicate));
    if (k == 0)
      return true;
    if (k >= local_capacity)
      return false;
    auto const &point = getGeometry(predicate);
    int const n = static_cast<int>(_bvh.size());

    Pair heap[local_capacity];
    NearestCandidates<Pair> candidates(heap, k + 1);

    // A subtree still to search: its leaves first to last, its left child
    // (an internal node has one) and its squared distance.
    struct Subtree
    {
      int left_child;
      int first;
      int last;
      Coordinate squared_distance;
    };
    Subtree stack[stack_size];
    int top = -1;
    Subtree current{_bvh.internalNode(0).left_child, 0, n - 1, 0};
    while (true)
    {
      if (current.squared_distance < candidates.radius())
      {
        if (current.last - current.first < leaf_run_length)
        {
          for (int i = current.first; i <= current.last; ++i)
          {
            Coordinate const s = squaredDistance(
                point, _bvh.indexableGetter()(_bvh.leafNode(i).value));
            if (s < candidates.radius())
              candidates.insert(i, s);
          }
        }
        else
        {
          // The left child ends where the right child, its rope, begins.
          Child const l = measure<true>(point, current.left_child, n);
          Child const r = measure<true>(point, l.rope, n);
          int const split = lastLeafBefore(l.rope, n);
          Subtree const left{l.left_child, current.first, split, l.distance};
          Subtree const right{r.left_child, split + 1, current.last,
                              r.distance};
          bool const near_left = l.distance < candidates.radius();
          bool const near_right = r.distance < candidates.radius();
          if (near_left && near_right)
          {
            bool const left_first = !(r.distance < l.distance);
            // Never overrun: no path is deeper than the stack.
            if (top + 1 < stack_size)
              stack[++top] = left_first ? right : left;
            current = left_first ? left : right;
            continue;
          }
          if (near_left || near_right)
          {
            current = near_left ? left : right;
            continue;
          }
        }
      }
      if (top < 0)
        break;
      current = stack[top--];
    }

    candidates.sort();
    int const found = candidates.size();
    Coordinate previous = 0;
    for (int e = 0; e < found; ++e)
    {
      Coordinate const d = Kokkos::sqrt(heap[e].second);
      if (e > 0 && !(previous < d))
        return false;
      previous = d;
    }
    int const reported = found < k ? found : k;
    for (int e = 0; e < reported; ++e)
      _callback(predicate, _bvh.leafNode(heap[e].first).value);
    return true;
  }

private:
  // A node's rope, its left child (internal nodes only) and its distance,
  // or squared distance, to the point.
  struct Child
  {
    int rope;
    int left_child;
    Coordinate distance;
  };

  // With squared, the distances are squared (as squaredDistance gives them).
  template <bool squared = false, class Point>
  KOKKOS_FUNCTION Child measure(Point const &point, int node, int n) const
  {
    auto const gap = [&](auto const &geometry) {
      if constexpr (squared)
        return squaredDistance(point, geometry);
      else
        return distance(point, geometry);
    };
    if (isLeafIndex(node, n))
    {
      auto const &leaf = _bvh.leafNode(node);
      return {leaf.rope, ROPE_SENTINEL,
              gap(_bvh.indexableGetter()(leaf.value))};
    }
    auto const &internal = _bvh.internalNode(node - n);
    prefetchChildren(internal.left_child, n);
    return {internal.rope, internal.left_child,
            gap(internal.bounding_volume)};
  }

  // The records of a node's two children lie side by side, the left one
  // first. Asking for them as soon as the node is read lets the memory
  // latency of the next level overlap the work on this one.
  KOKKOS_FUNCTION void prefetchChildren(int left_child, int n) const
  {
#if defined(__GNUC__) || defined(__clang__)
    KOKKOS_IF_ON_HOST((if (isLeafIndex(left_child, n)) __builtin_prefetch(
                           &_bvh.leafNode(left_child));
                       else __builtin_prefetch(
                           &_bvh.internalNode(left_child - n));))
#endif
    (void)left_child;
    (void)n;
  }

  // A child within the radius: a leaf enters the candidates at once, an
  // internal node is to be descended into.
  KOKKOS_FUNCTION static bool visit(NearestCandidates<Pair> &candidates,
                                    int node, Coordinate d, int n)
  {
    if (!(d < candidates.radius()))
      return false;
    if (!isLeafIndex(node, n))
      return true;
    candidates.insert(node, d);
    return false;
  }
};

} // namespace Vornex::Details
