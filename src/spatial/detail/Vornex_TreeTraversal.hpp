#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Callbacks.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_NodeTypes.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_RopeWalk.hpp>

#include <Kokkos_Core.hpp>

#include <type_traits>
#include <utility>

namespace Vornex::Details
{

// Whether a predicate, its attachments set aside, is Intersects of a sphere.
template <class Predicate>
struct IsSphereIntersection : std::false_type
{};
template <class Geometry>
struct IsSphereIntersection<Intersects<Geometry>>
    : std::bool_constant<GeometryTraits::is_sphere_v<Geometry>>
{};
template <class Predicate, class Data>
struct IsSphereIntersection<PredicateWithAttachment<Predicate, Data>>
    : IsSphereIntersection<Predicate>
{};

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
      // Walks differ in cost (denser or emptier regions, larger or smaller
      // predicates), so work items are handed out as threads become free.
      Kokkos::parallel_for(
          "Vornex::TreeTraversal::spatial",
          Kokkos::RangePolicy<ExecutionSpace, FullTree,
                              Kokkos::Schedule<Kokkos::Dynamic>,
                              Kokkos::IndexType<int>>(space, 0, m),
          *this);
  }

  // A one-leaf tree has no internal node, so its walk starts at the leaf;
  // with nothing left to skip, the callback's decision does not matter.
  KOKKOS_FUNCTION void operator()(OneLeafTree, int i) const { walk(i, 0); }

  // The root is internal node 0. The walk is depth-first and left-first,
  // so the leaves are met in increasing position.
  KOKKOS_FUNCTION void operator()(FullTree, int i) const
  {
    if constexpr (leaf_runs)
    {
      KOKKOS_IF_ON_HOST((walkWithLeafRuns(i); return;))
    }
    walk(i, rootIndex(static_cast<int>(_bvh.size())));
  }

private:
  // Spheres over points read the leaves of small subtrees in a run on host
  // threads, where reading neighbouring records costs less than the tests
  // and turns of the walk through the boxes above them; a sphere's test is
  // exact for the runs (see ropeWalkWithLeafRuns). Other predicates may hold
  // for a leaf and not for its boxes, and keep to the plain walk.
  using Indexable = decltype(std::declval<BVH const &>().indexableGetter()(
      std::declval<typename BVH::value_type const &>()));
  static constexpr bool leaf_runs =
      IsSphereIntersection<std::remove_cvref_t<
          decltype(accessGet(std::declval<Predicates const &>(), 0))>>::value &&
      GeometryTraits::is_point_v<Indexable> &&
      GeometryTraits::is_box_v<typename BVH::bounding_volume_type>;
  static constexpr int leaf_run_length = 32;

  KOKKOS_FUNCTION void walkWithLeafRuns(int i) const
  {
    auto const predicate = accessGet(_predicates, i);
    ropeWalkWithLeafRuns<leaf_run_length>(
        _bvh, predicate, [&](auto const &value) {
          return invokeCallbackAndCheckStop(_callback, predicate, value);
        });
  }

  KOKKOS_FUNCTION void walk(int i, int start) const
  {
    auto const predicate = accessGet(_predicates, i);
    ropeWalk(_bvh, start, predicate, [&](auto const &value) {
      return invokeCallbackAndCheckStop(_callback, predicate, value);
    });
  }
};

} // namespace Vornex::Details
