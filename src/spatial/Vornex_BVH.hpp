#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Algorithms.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_KokkosExtHugePages.hpp>
#include <Vornex_NodeTypes.hpp>
#include <Vornex_SortUtils.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_TraversalPolicy.hpp>
#include <Vornex_TreeConstruction.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace Vornex
{

namespace Details
{
// The box of the dimension and coordinate type of a value's indexable.
template <class Value, class IndexableGetter>
using DefaultBoundingVolume = Box<
    GeometryTraits::dimension_v<
        std::invoke_result_t<IndexableGetter const &, Value const &>>,
    GeometryTraits::coordinate_type_t<
        std::invoke_result_t<IndexableGetter const &, Value const &>>>;

// Node indices are 32-bit signed ints and reach 2n - 2 for n values.
inline constexpr std::uint64_t max_hierarchy_size = std::uint64_t{1} << 30;

// A source's number of values, checked against the index range first.
template <class Values>
std::uint32_t checkedHierarchySize(Values const &values)
{
  std::uint64_t const n = accessSize(values);
  VORNEX_ASSERT(n <= max_hierarchy_size);
  return static_cast<std::uint32_t>(n);
}
} // namespace Details

// A bounding volume hierarchy over a list of values (points, or points and
// boxes paired with an index) in device memory: a binary tree whose leaves
// hold copies of the values, in the order of their Morton codes, and whose
// internal nodes hold the box of all leaves below them. It is built once on
// an execution space and only read afterwards, by any number of device
// threads at once.
//
// The host object is a small handle: copies share the node arrays, and the
// arrays are freed with their last holder. Leaves and internal nodes live in
// one index space (see Vornex_NodeTypes.hpp): with n values, leaf j is node j,
// internal node k is node n + k and the root is internal node 0; every node
// stores its rope, so a depth-first walk needs no stack.
//
// A hierarchy holds at most 2^30 values: node indices are 32-bit signed ints
// and reach 2n - 2.
template <class MemorySpace, class Value,
          class IndexableGetter = Experimental::DefaultIndexableGetter,
          class BoundingVolume =
              Details::DefaultBoundingVolume<Value, IndexableGetter>>
class BoundingVolumeHierarchy
{
  static_assert(Kokkos::is_memory_space_v<MemorySpace>,
                "the first parameter is the memory space of the nodes");

public:
  using memory_space = MemorySpace;
  using value_type = Value;
  using indexable_getter_type = IndexableGetter;
  using bounding_volume_type = BoundingVolume;
  using size_type = std::uint32_t;
  using leaf_node_type = Details::LeafNode<Value>;
  using internal_node_type = Details::InternalNode<BoundingVolume>;

  static constexpr std::uint64_t max_size = Details::max_hierarchy_size;

  // An empty hierarchy without node arrays.
  BoundingVolumeHierarchy() = default;

  // Builds the hierarchy over the values on the given execution space: the
  // scene box, one code per value along the curve, a stable sort of the
  // codes and the one-pass generation of all nodes. Values with equal codes
  // keep their order in the source. The values are read on the device and
  // copied into the leaves; the hierarchy keeps no reference to them. When
  // the constructor returns, the node arrays are complete and bounds() is
  // final: the empty box without values, the box of the one value's
  // indexable, otherwise the box of all indexables (NaN coordinates never
  // enter a box, but such values are leaves like any other).
  //
  // Throws SearchException, before anything is allocated, when the source
  // holds more than max_size values.
  template <class ExecutionSpace, class Values,
            class SpaceFillingCurve = Experimental::Morton64>
  BoundingVolumeHierarchy(
      ExecutionSpace const &space, Values const &values,
      IndexableGetter const &indexable_getter = IndexableGetter(),
      SpaceFillingCurve const &curve = SpaceFillingCurve());

  KOKKOS_FUNCTION size_type size() const noexcept { return _size; }
  KOKKOS_FUNCTION bool empty() const noexcept { return size() == 0; }
  KOKKOS_FUNCTION bounding_volume_type bounds() const noexcept
  {
    return _bounds;
  }

  // Reads of the nodes for the traversals, on the device, through the copy
  // of the hierarchy that a kernel holds; nothing writes the nodes after
  // construction. Leaf j and internal node k, in the index spaces of their
  // own arrays (internal node k has the combined index size() + k).
  KOKKOS_FUNCTION leaf_node_type const &leafNode(int j) const
  {
    return _leaf_nodes(j);
  }
  KOKKOS_FUNCTION internal_node_type const &internalNode(int k) const
  {
    return _internal_nodes(k);
  }
  KOKKOS_FUNCTION indexable_getter_type const &indexableGetter() const
  {
    return _indexable_getter;
  }

  // The node arrays themselves, for inspection on the host: size() leaves
  // and size() - 1 internal nodes (none without values). A default-built
  // hierarchy has no arrays at all.
  Kokkos::View<leaf_node_type *, memory_space> const &leafNodes() const
  {
    return _leaf_nodes;
  }
  Kokkos::View<internal_node_type *, memory_space> const &internalNodes() const
  {
    return _internal_nodes;
  }

  // Query entry points.

  // Runs every predicate against the hierarchy on the device and hands each
  // matching stored value to callback(predicate, value), which may return a
  // TraversalDecision to stop that predicate's walk. The hits of one
  // predicate arrive one after another, in increasing leaf position. With
  // policy.sort_predicates the predicates are first ordered along the
  // Morton32 curve over bounds(); this changes only which work item handles
  // which predicate. An index the callback needs must travel inside the
  // predicate (Experimental::AttachIndices). Empty hierarchy or no
  // predicates: nothing runs. Defined in Vornex_BVHQuery.hpp.
  //
  // k-nearest predicates (Nearest) instead hand their k nearest values to
  // callback(predicate, value) once the predicate's search is over, nearest
  // first; the callback's result is ignored. Throws SearchException when
  // the k of all predicates add up beyond the range of int.
  template <class ExecutionSpace, class Predicates, class Callback>
  void query(ExecutionSpace const &space, Predicates const &predicates,
             Callback const &callback,
             Experimental::TraversalPolicy const &policy =
                 Experimental::TraversalPolicy()) const;

  // Gathers the outputs of callback(predicate, value, out) for every match
  // into one compressed-row result: offset gets n + 1 entries, row i of out
  // (out(offset(i)) to out(offset(i + 1) - 1)) holds the outputs of the
  // caller's predicate i in the order its matches were reported, and
  // offset(n) is the total. policy.buffer_size preallocates rows of
  // |buffer_size| outputs (a negative size makes an overflowing row an
  // error); policy.sort_predicates orders the traversal along the Morton32
  // curve without changing the rows. For k-nearest predicates rows hold at
  // most k outputs each, nearest first, and buffer_size is not read. Both
  // views are resized here. Throws SearchException when the total, or the
  // preallocation, exceeds the range of the offsets' type, and when a hard
  // preallocation overflows. Defined in Vornex_BVHQueryCrs.hpp.
  template <class ExecutionSpace, class Predicates, class Callback,
            class OutputView, class OffsetView>
  void queryCrs(ExecutionSpace const &space, Predicates const &predicates,
                Callback const &callback, OutputView &out, OffsetView &offset,
                Experimental::TraversalPolicy const &policy =
                    Experimental::TraversalPolicy()) const;

private:
  // Every entry point runs on an execution space instance that reaches the
  // nodes.
  template <class ExecutionSpace>
  static constexpr void checkExecutionSpace()
  {
    static_assert(Kokkos::is_execution_space_v<ExecutionSpace>,
                  "the first argument is an execution space instance");
    static_assert(
        Kokkos::SpaceAccessibility<ExecutionSpace, MemorySpace>::accessible,
        "the execution space cannot access the memory of the nodes");
  }

  // The queries also read the predicates, in their access form.
  template <class ExecutionSpace, class AccessPredicates>
  static constexpr void checkPredicates()
  {
    checkExecutionSpace<ExecutionSpace>();
    static_assert(Kokkos::SpaceAccessibility<
                      ExecutionSpace,
                      Details::AccessMemorySpace<AccessPredicates>>::accessible,
                  "the execution space cannot access the predicates");
  }

  size_type _size = 0;
  bounding_volume_type _bounds;
  Kokkos::View<leaf_node_type *, memory_space> _leaf_nodes;
  Kokkos::View<internal_node_type *, memory_space> _internal_nodes;
  indexable_getter_type _indexable_getter;
};

template <class ExecutionSpace, class Values>
BoundingVolumeHierarchy(ExecutionSpace, Values)
    -> BoundingVolumeHierarchy<
        typename Details::AccessValues<Values>::memory_space,
        Details::AccessValueType<Values>>;

template <class ExecutionSpace, class Values, class IndexableGetter>
BoundingVolumeHierarchy(ExecutionSpace, Values, IndexableGetter)
    -> BoundingVolumeHierarchy<
        typename Details::AccessValues<Values>::memory_space,
        Details::AccessValueType<Values>, IndexableGetter>;

template <class ExecutionSpace, class Values, class IndexableGetter,
          class SpaceFillingCurve>
BoundingVolumeHierarchy(ExecutionSpace, Values, IndexableGetter,
                        SpaceFillingCurve)
    -> BoundingVolumeHierarchy<
        typename Details::AccessValues<Values>::memory_space,
        Details::AccessValueType<Values>, IndexableGetter>;

template <class MemorySpace, class Value, class IndexableGetter,
          class BoundingVolume>
template <class ExecutionSpace, class Values, class SpaceFillingCurve>
BoundingVolumeHierarchy<MemorySpace, Value, IndexableGetter, BoundingVolume>::
    BoundingVolumeHierarchy(ExecutionSpace const &space, Values const &values,
                            IndexableGetter const &indexable_getter,
                            SpaceFillingCurve const &curve)
    : _size(Details::checkedHierarchySize(values))
    , _leaf_nodes(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                     "Vornex::BVH::leaf_nodes"),
                  _size)
    , _internal_nodes(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                         "Vornex::BVH::internal_nodes"),
                      _size > 0 ? _size - 1 : 0)
    , _indexable_getter(indexable_getter)
{
  checkExecutionSpace<ExecutionSpace>();
  using AccessValues = Details::AccessValues<Values>;
  static_assert(
      Kokkos::SpaceAccessibility<
          ExecutionSpace, typename AccessValues::memory_space>::accessible,
      "the execution space cannot access the values");
  static_assert(std::is_same_v<Details::AccessValueType<Values>, Value>,
                "the source's elements must be the hierarchy's values");

  Kokkos::Profiling::ScopedRegion guard("Vornex::BVH::BVH");
  Details::KokkosExt::adviseHugePages(_leaf_nodes);
  Details::KokkosExt::adviseHugePages(_internal_nodes);

  if (empty())
    return;

  AccessValues const access_values{values};

  if (size() == 1)
  {
    Details::TreeConstruction::initializeSingleLeafTree(
        space, access_values, _indexable_getter, _leaf_nodes, _bounds);
    return;
  }

  Details::Indexables<AccessValues, IndexableGetter> const indexables{
      access_values, _indexable_getter};

  bounding_volume_type scene_bounding_box;
  {
    Kokkos::Profiling::ScopedRegion step(
        "Vornex::BVH::BVH::calculate_scene_bounding_box");
    Details::TreeConstruction::calculateBoundingBoxOfTheScene(
        space, indexables, scene_bounding_box);
  }

  using LinearOrderingValueType =
      std::invoke_result_t<SpaceFillingCurve const &,
                           bounding_volume_type const &,
                           decltype(Details::centroid(indexables(0)))>;
  using LinearOrdering = Kokkos::View<LinearOrderingValueType *, MemorySpace>;
  LinearOrdering linear_ordering_indices;
  {
    Kokkos::Profiling::ScopedRegion step(
        "Vornex::BVH::BVH::compute_linear_ordering");
    linear_ordering_indices = LinearOrdering(
        Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                           "Vornex::BVH::BVH::linear_ordering"),
        size());
    Details::KokkosExt::adviseHugePages(linear_ordering_indices);
    Details::projectOntoSpaceFillingCurve(space, indexables, curve,
                                          scene_bounding_box,
                                          linear_ordering_indices);
  }

  decltype(Details::sortObjects(space, linear_ordering_indices)) permutation;
  {
    Kokkos::Profiling::ScopedRegion step(
        "Vornex::BVH::BVH::sort_linearized_order");
    permutation = Details::sortObjects(space, linear_ordering_indices);
  }

  Kokkos::Profiling::ScopedRegion step("Vornex::BVH::BVH::generate_hierarchy");
  Details::TreeConstruction::generateHierarchy(
      space, access_values, _indexable_getter, permutation,
      linear_ordering_indices, _leaf_nodes, _internal_nodes, _bounds);
}

} // namespace Vornex

#include <Vornex_BVHQuery.hpp>
#include <Vornex_BVHQueryCrs.hpp>
