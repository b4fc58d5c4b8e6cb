#pragma once

#include <Vornex_GeometryTraits.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_NodeTypes.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_RopeWalk.hpp>
#include <Vornex_Sphere.hpp>

#include <Kokkos_Core.hpp>

namespace Vornex::Details
{

// The self-join of a hierarchy: every unordered pair of distinct leaves
// whose values satisfy each other's predicate is reported exactly once, as
// callback(value of leaf i, value of leaf j) with leaf i before leaf j in
// the hierarchy's order. Work item i builds its predicate from its own leaf
// and walks only what follows leaf i in the depth-first order, starting at
// the leaf's rope instead of the root: those nodes hold exactly the leaves
// after i, so each pair is tested from one side only and no duplicate has
// to be filtered. The callback's result is ignored; it cannot stop a walk,
// and it must tolerate concurrent calls touching the same data.
template <class BVH, class Callback, class PredicateGetter>
struct HalfTraversal
{
  BVH _bvh;
  PredicateGetter _predicate_getter;
  Callback _callback;

  // Enqueues the kernel on space and returns; a tree of fewer than two
  // leaves has no pair and launches nothing.
  template <class ExecutionSpace>
  HalfTraversal(ExecutionSpace const &space, BVH const &bvh,
                Callback const &callback, PredicateGetter const &getter)
      : _bvh(bvh)
      , _predicate_getter(getter)
      , _callback(callback)
  {
    if (_bvh.size() < 2)
      return;
    Kokkos::parallel_for(
        "Vornex::Experimental::HalfTraversal",
        Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(
            space, 0, _bvh.size()),
        *this);
  }

  KOKKOS_FUNCTION void operator()(int i) const
  {
    auto const &leaf_i = _bvh.leafNode(i);
    auto const predicate = _predicate_getter(leaf_i.value);
    ropeWalk(_bvh, leaf_i.rope, predicate, [&](auto const &value) {
      _callback(leaf_i.value, value);
      return false;
    });
  }
};

// The predicate of a leaf for the half traversal: the sphere of radius
// _radius around the leaf's point. A negative or NaN radius matches nothing.
template <class Coordinate>
struct WithinRadiusGetter
{
  Coordinate _radius;

  template <class Value>
  KOKKOS_FUNCTION auto operator()(Value const &value) const
  {
    auto const point = Experimental::DefaultIndexableGetter{}(value);
    constexpr int dim = GeometryTraits::dimension_v<decltype(point)>;
    return Intersects{Sphere<dim, Coordinate>{point, _radius}};
  }
};

} // namespace Vornex::Details
