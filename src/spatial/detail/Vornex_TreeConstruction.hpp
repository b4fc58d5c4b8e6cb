#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Algorithms.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtHugePages.hpp>
#include <Vornex_NodeTypes.hpp>
#include <Vornex_PredicateAdaptors.hpp>

#include <Kokkos_Core.hpp>
#include <desul/atomics.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The device steps of building a hierarchy, which BoundingVolumeHierarchy's
// constructor calls in order on one execution space: the one-value tree, the
// scene box, and the one-pass bottom-up generation over sorted Morton codes.

namespace Vornex::Details::TreeConstruction
{

template <class Values, class IndexableGetter, class LeafNodes, class BoxView>
struct SingleLeafTree;

// Builds the tree of one value: leaf 0 holds it with the rope -1, there is no
// internal node, and bounds becomes the empty box expanded by the value's
// indexable (a NaN coordinate leaves that bound of the empty box in place),
// with one kernel and one copy of a box to the host.
// Throws SearchException unless exactly one leaf record was allocated and
// the source holds exactly one value.
template <class ExecutionSpace, class Values, class IndexableGetter,
          class LeafNodes, class BoundingVolume>
void initializeSingleLeafTree(ExecutionSpace const &space,
                              Values const &values,
                              IndexableGetter const &indexable_getter,
                              LeafNodes const &leaf_nodes,
                              BoundingVolume &bounds)
{
  static_assert(Kokkos::SpaceAccessibility<
                    ExecutionSpace, typename LeafNodes::memory_space>::accessible,
                "the execution space cannot access the leaf nodes");

  // The first check always holds for the constructor's own leaf array. The
  // second fails only for a source whose size the caller narrowed on the way
  // here; the hierarchy rejects sources beyond its index range before it
  // allocates anything. The source is read on the device only: the host
  // learns its size and, through the copy below, the one box it needs.
  VORNEX_ASSERT(leaf_nodes.extent(0) == 1);
  VORNEX_ASSERT(values.size() == 1);

  using BoxView =
      Kokkos::View<BoundingVolume, typename LeafNodes::memory_space>;
  BoxView bounding_volume(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::BVH::getSingleLeafBounds::bounding_volume"));
  Kokkos::parallel_for(
      "Vornex::TreeConstruction::initialize_single_leaf_tree",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, 1),
      SingleLeafTree<Values, IndexableGetter, LeafNodes, BoxView>{
          values, indexable_getter, leaf_nodes, bounding_volume});
  Kokkos::deep_copy(space, bounds, bounding_volume);
}

// Writes leaf 0, which holds the one value with the rope -1, and the box of
// that value's indexable.
template <class Values, class IndexableGetter, class LeafNodes, class BoxView>
struct SingleLeafTree
{
  Values _values;
  IndexableGetter _indexable_getter;
  LeafNodes _leaf_nodes;
  BoxView _bounding_volume;

  KOKKOS_FUNCTION void operator()(int) const
  {
    using LeafNode = typename LeafNodes::non_const_value_type;
    auto const value = _values(0);
    _leaf_nodes(0) = LeafNode{ROPE_SENTINEL, value};
    typename BoxView::non_const_value_type box;
    Details::expand(box, _indexable_getter(value));
    _bounding_volume() = box;
  }
};

} // namespace Vornex::Details::TreeConstruction

namespace Vornex::Details
{

// A Kokkos reducer over geometries: partial values start from the default
// geometry (the empty box) and are joined by expansion, so NaN coordinates
// never enter the result and the order of joining changes nothing but the
// sign of a zero extreme.
template <class Geometry, class MemorySpace>
class GeometryReducer
{
public:
  using reducer = GeometryReducer;
  using value_type = std::remove_cv_t<Geometry>;
  using result_view_type =
      Kokkos::View<value_type, MemorySpace, Kokkos::MemoryUnmanaged>;

  KOKKOS_FUNCTION GeometryReducer(value_type &value)
      : _value(&value)
  {}

  KOKKOS_FUNCTION void join(value_type &destination,
                            value_type const &source) const
  {
    Details::expand(destination, source);
  }

  KOKKOS_FUNCTION void init(value_type &value) const { value = value_type(); }

  KOKKOS_FUNCTION value_type &reference() const { return *_value.data(); }

  KOKKOS_FUNCTION result_view_type view() const { return _value; }

  KOKKOS_FUNCTION constexpr bool references_scalar() const { return true; }

private:
  result_view_type _value;
};

} // namespace Vornex::Details

namespace Vornex::Details::TreeConstruction
{

// Asks the host's caches for element i of the values, where it is stored in
// a view: a view itself, or a view whose elements get their position
// attached. A hint only; nothing happens on devices or for values that an
// adaptor computes.
template <class Values>
struct ValuePrefetcher
{
  KOKKOS_FUNCTION static void apply(Values const &, std::size_t) {}
};

template <class... Properties>
struct ValuePrefetcher<Kokkos::View<Properties...>>
{
  KOKKOS_FUNCTION static void apply(Kokkos::View<Properties...> const &values,
                                    std::size_t i)
  {
#if defined(__GNUC__) || defined(__clang__)
    KOKKOS_IF_ON_HOST((__builtin_prefetch(&values(i));))
#endif
    (void)values;
    (void)i;
  }
};

template <class Data, class Index>
struct ValuePrefetcher<AccessValuesI<Experimental::AttachIndices<Data, Index>>>
{
  KOKKOS_FUNCTION static void
  apply(AccessValuesI<Experimental::AttachIndices<Data, Index>> const &values,
        std::size_t i)
  {
    ValuePrefetcher<Data>::apply(values._values._data, i);
  }
};

// Expands a partial scene box by indexable i.
template <class Indexables, class Box>
struct ExpandByIndexable
{
  Indexables _indexables;

  KOKKOS_FUNCTION void operator()(int i, Box &update) const
  {
    Details::expand(update, _indexables(i));
  }
};

// Overwrites scene_bounding_box, in host memory, with the smallest box that
// contains every indexable: per axis the least min_corner and the largest
// max_corner coordinate, NaN coordinates left out. No values give the empty
// box. The host waits for the result.
template <class ExecutionSpace, class Indexables, class Box>
void calculateBoundingBoxOfTheScene(ExecutionSpace const &space,
                                    Indexables const &indexables,
                                    Box &scene_bounding_box)
{
  Kokkos::parallel_reduce(
      "Vornex::TreeConstruction::calculate_bounding_box_of_the_scene",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(
          space, 0, indexables.size()),
      ExpandByIndexable<Indexables, Box>{indexables},
      GeometryReducer<Box, Kokkos::HostSpace>(scene_bounding_box));
}

// One pass, bottom-up, over n >= 2 sorted codes: one thread per leaf writes
// its leaf and climbs towards the root. At every internal node the threads of
// its two children meet in one slot of _ranges; the first to arrive leaves
// the far end of its own run there and stops, the second learns the parent's
// whole run from it, writes the parent and climbs on. The result is the
// binary radix tree of the codes, whatever order the threads run in.
//
// Boundary k lies between sorted leaves k and k + 1 and has the split key
// code(k) XOR code(k + 1), less 1; the larger a boundary's key, the higher in
// the tree it splits. Equal codes get keys below those of all distinct ones,
// told apart by their positions (INT64_MIN + (k XOR (k + 1)) - 1), so that a
// run of equal codes is split as if the codes were the positions themselves.
// Boundaries outside the leaves have the key INT64_MAX, above all others.
// All comparisons are signed; bit 63 of a code is never set.
//
// A node over the run [l, r] sits in slot r when it is a left child and in
// slot l when it is a right child; the root [0, n - 1] counts as a right child
// and takes slot 0. The rope of a node depends only on the right end r of its
// run: -1 after the last leaf, else the subtree that starts at leaf r + 1,
// which is that leaf itself when boundary r + 1 is above boundary r, and
// otherwise the internal node in slot r + 1.
template <class Values, class IndexableGetter, class Permutation,
          class SortedCodes, class LeafNodes, class InternalNodes>
class GenerateHierarchy
{
public:
  static constexpr int UNTOUCHED_NODE = -1;

  GenerateHierarchy(Values const &values,
                    IndexableGetter const &indexable_getter,
                    Permutation const &permutation,
                    SortedCodes const &sorted_codes,
                    LeafNodes const &leaf_nodes,
                    InternalNodes const &internal_nodes,
                    Kokkos::View<int *, typename LeafNodes::memory_space> const
                        &ranges,
                    int internal_node_count)
      : _values(values)
      , _indexable_getter(indexable_getter)
      , _permutation(permutation)
      , _sorted_codes(sorted_codes)
      , _leaf_nodes(leaf_nodes)
      , _internal_nodes(internal_nodes)
      , _ranges(ranges)
      , _internal_node_count(internal_node_count)
  {}

  KOKKOS_FUNCTION void operator()(int i) const
  {
    int const n = _internal_node_count + 1;

    if (i + prefetch_distance < n)
      ValuePrefetcher<Values>::apply(_values,
                                     _permutation(i + prefetch_distance));
    auto const value = _values(_permutation(i));

    std::int64_t key_left = splitKey(i - 1);
    std::int64_t key_right = splitKey(i);

    // Leaf and internal records are written with plain stores; the next
    // compare-and-swap releases them to the thread that arrives second.
    _leaf_nodes(i) = LeafNode{rope(i, key_right), value};

    BoundingVolume box;
    Details::expand(box, _indexable_getter(value));

    int l = i;
    int r = i;
    int current = i;
    while (true)
    {
      int left_child;
      if (key_right < key_left)
      {
        // The carried node is the left child of the parent split at
        // boundary r; its sibling is [r + 1, o].
        int const o = meet(r, l);
        if (o == UNTOUCHED_NODE)
          return;
        key_right = splitKey(o);
        if (o == r + 1)
          Details::expand(box, _indexable_getter(_leaf_nodes(o).value));
        else
          Details::expand(box, _internal_nodes(r + 1).bounding_volume);
        left_child = current;
        r = o;
      }
      else
      {
        // The carried node is the right child of the parent split at
        // boundary l - 1; its sibling is [o, l - 1].
        int const o = meet(l - 1, r);
        if (o == UNTOUCHED_NODE)
          return;
        key_left = splitKey(o - 1);
        if (o == l - 1)
        {
          Details::expand(box, _indexable_getter(_leaf_nodes(o).value));
          left_child = o;
        }
        else
        {
          Details::expand(box, _internal_nodes(l - 1).bounding_volume);
          left_child = n + l - 1;
        }
        l = o;
      }

      int const slot = (key_right < key_left) ? r : l;
      _internal_nodes(slot) = InternalNode{left_child, rope(r, key_right), box};

      if (slot == 0)
        return;
      current = n + slot;
    }
  }

private:
  // Sorting scatters the values, so on CPU threads the read of a leaf's value
  // misses the cache; the compare-and-swaps, which order every earlier memory
  // access, would leave each miss exposed in turn. Work items of one thread
  // run in ascending order, so the value a few leaves ahead is requested
  // early and the misses overlap.
  static constexpr int prefetch_distance = 16;

  using LeafNode = typename LeafNodes::non_const_value_type;
  using InternalNode = typename InternalNodes::non_const_value_type;
  using BoundingVolume = typename InternalNode::bounding_volume_type;

  KOKKOS_FUNCTION std::int64_t splitKey(int k) const
  {
    if (k < 0 || k >= _internal_node_count)
      return INT64_MAX;
    std::uint64_t const x = _sorted_codes(k) ^ _sorted_codes(k + 1);
    if (x != 0)
      return static_cast<std::int64_t>(x - 1);
    return (INT64_MIN | static_cast<std::int64_t>(k ^ (k + 1))) - 1;
  }

  // Rope of every node whose run ends at leaf r, given key(r).
  KOKKOS_FUNCTION int rope(int r, std::int64_t key_r) const
  {
    if (r == _internal_node_count)
      return ROPE_SENTINEL;
    return (splitKey(r + 1) > key_r) ? r + 1 : _internal_node_count + r + 2;
  }

  // Leaves the end of the carried run in slot k and returns what was there:
  // UNTOUCHED_NODE for the first thread to arrive, the far end of the
  // sibling's run for the second. Acquire-release at device scope: the
  // second thread reads the records the first wrote before it got here.
  KOKKOS_FUNCTION int meet(int k, int end) const
  {
    return desul::atomic_compare_exchange(
        &_ranges(k), UNTOUCHED_NODE, end, desul::MemoryOrderAcqRel(),
        desul::MemoryScopeDevice());
  }

  Values _values;
  IndexableGetter _indexable_getter;
  Permutation _permutation;
  SortedCodes _sorted_codes;
  LeafNodes _leaf_nodes;
  InternalNodes _internal_nodes;
  Kokkos::View<int *, typename LeafNodes::memory_space> _ranges;
  int _internal_node_count;
};

// Writes all n >= 2 leaves and n - 1 internal nodes from the values, the
// sorting permutation (sorted position -> index into values) and the sorted
// codes, then copies the root's box into bounds in host memory. The caller
// guarantees the extents and ascending codes with bit 63 clear; empty and
// one-value trees never come here.
template <class ExecutionSpace, class Values, class IndexableGetter,
          class Permutation, class SortedCodes, class LeafNodes,
          class InternalNodes>
void generateHierarchy(
    ExecutionSpace const &space, Values const &values,
    IndexableGetter const &indexable_getter, Permutation permutation,
    SortedCodes sorted_codes, LeafNodes leaf_nodes,
    InternalNodes internal_nodes,
    typename InternalNodes::value_type::bounding_volume_type &bounds)
{
  using MemorySpace = typename LeafNodes::memory_space;
  static_assert(Kokkos::SpaceAccessibility<ExecutionSpace,
                                           MemorySpace>::accessible,
                "the execution space cannot access the node arrays");
  static_assert(std::is_same_v<typename Permutation::non_const_value_type,
                               unsigned int>,
                "the permutation holds 32-bit unsigned positions");
  static_assert(
      std::is_unsigned_v<typename SortedCodes::non_const_value_type> &&
          sizeof(typename SortedCodes::non_const_value_type) <= 8,
      "the codes are unsigned integers of at most 64 bits");
  using BoundingVolume =
      typename InternalNodes::value_type::bounding_volume_type;
  using ConstPermutation =
      Kokkos::View<typename Permutation::const_data_type,
                   typename Permutation::array_layout,
                   typename Permutation::device_type,
                   typename Permutation::memory_traits>;
  using ConstSortedCodes =
      Kokkos::View<typename SortedCodes::const_data_type,
                   typename SortedCodes::array_layout,
                   typename SortedCodes::device_type,
                   typename SortedCodes::memory_traits>;
  using Functor = GenerateHierarchy<Values, IndexableGetter, ConstPermutation,
                                    ConstSortedCodes, LeafNodes, InternalNodes>;

  Kokkos::View<int *, MemorySpace> ranges(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::BVH::BVH::ranges"),
      internal_nodes.extent(0));
  KokkosExt::adviseHugePages(ranges);
  Kokkos::deep_copy(space, ranges, Functor::UNTOUCHED_NODE);

  Kokkos::parallel_for(
      "Vornex::TreeConstruction::generate_hierarchy",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(
          space, 0, leaf_nodes.extent(0)),
      Functor(values, indexable_getter, permutation, sorted_codes, leaf_nodes,
              internal_nodes, ranges,
              static_cast<int>(internal_nodes.extent(0))));

  Kokkos::View<BoundingVolume, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>
      destination(&bounds);
  Kokkos::View<BoundingVolume const, MemorySpace, Kokkos::MemoryUnmanaged>
      source(&internal_nodes.data()->bounding_volume);
  Kokkos::deep_copy(space, destination, source);
}

} // namespace Vornex::Details::TreeConstruction
