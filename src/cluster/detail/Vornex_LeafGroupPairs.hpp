#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Algorithms.hpp>
#include <Vornex_Callbacks.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Predicates.hpp>

#include <Kokkos_Core.hpp>

#include <cstddef>

// Walks that hand every pair of nearby leaves of a hierarchy to a rule once,
// one walk per group of consecutive leaves instead of one per leaf.
//
// Group q holds the leaves [q g, (q + 1) g), the last group fewer. A caller
// may admit only some leaves (a filter over leaf values); the others take no
// part in pairs. The members of a group are its admitted leaves. A walk is a
// spatial traversal of the hierarchy by the group's neighbourhood: it meets
// the leaves within the radius of the box of the members' indexables, in
// increasing position. Every leaf within the radius of a member passes that
// test, and so does every node that holds such a leaf, in the coordinate type
// too: the distance to a box never exceeds the distance to what it holds, and
// the rounding of each step keeps that order.
//
// Under a finite radius a walk ends at the group's first member, having met
// only leaves before the group: the pairs of a member with an earlier leaf
// are handed over by that walk, the pairs within the group when the walk
// reaches it, so each pair goes to the rule once, from the walk of its later
// leaf. A member whose indexable has a coordinate that is NaN or infinite is
// nobody's neighbour then, so it stays out of the box (and is never met).
// Under an infinite radius such a member can be a neighbour, and a walk
// could miss the member it should end at; groups then hold one leaf, walk
// the whole hierarchy, and a pair goes to the rule from the walk of its
// leaf with the larger stored index.
//
// The rule gets rule.pair(a, b) for each pair of leaf values, a being the
// leaf that the walk met, and rule.self(a) once for each member whose walk
// meets it. The box admits more than the radius around each member, so the
// rule tests every pair itself.
namespace Vornex::Details
{

// The test of the library's spheres, distance(a, b) <= radius, made on
// squared distances against squaredRadiusBound(radius): the same answers
// without a root per test.
template <class Coordinate>
struct WithinRadius
{
  Coordinate _bound;

  KOKKOS_FUNCTION explicit WithinRadius(Coordinate radius)
      : _bound(squaredRadiusBound(radius))
  {}

  template <class Geometry1, class Geometry2>
  KOKKOS_FORCEINLINE_FUNCTION bool operator()(Geometry1 const &a,
                                              Geometry2 const &b) const
  {
    return squaredDistance(a, b) <= _bound;
  }
};

// The neighbourhood of the group of leaves [_begin, _end): what lies within
// the radius (_within) of geometry, the box of its members. _first is the stored index of
// the leaf at which the walk ends (-1: the walk meets nothing of the group);
// _whole_tree walks on to the end instead.
template <class Box, class Coordinate>
struct LeafGroupNeighborhood
{
  using Tag = SpatialPredicateTag;

  // Also what orders such predicates along a curve.
  Box geometry;
  WithinRadius<Coordinate> _within;
  int _begin;
  int _end;
  long long _first;
  bool _whole_tree;

  template <class Geometry>
  KOKKOS_FUNCTION bool operator()(Geometry const &other) const
  {
    return _within(other, geometry);
  }
};

// Whether every coordinate of a point, or of both corners of a box that is
// not empty, is finite.
template <class Geometry>
KOKKOS_FUNCTION bool isFiniteIndexable(Geometry const &geometry)
{
  constexpr int dim = GeometryTraits::dimension_v<Geometry>;
  if constexpr (GeometryTraits::is_point_v<Geometry>)
  {
    for (int d = 0; d < dim; ++d)
      if (!Kokkos::isfinite(geometry[d]))
        return false;
  }
  else
  {
    for (int d = 0; d < dim; ++d)
      if (!Kokkos::isfinite(geometry.min_corner[d]) ||
          !Kokkos::isfinite(geometry.max_corner[d]) ||
          geometry.max_corner[d] < geometry.min_corner[d])
        return false;
  }
  return true;
}

// How many leaves a group holds: one under an infinite radius (see above).
template <class Coordinate>
KOKKOS_FUNCTION int leafGroupSize(Coordinate radius)
{
  // Eight measured best on uniform and on clustered clouds: larger groups
  // meet more leaves that lie near the box but far from every member.
  return Kokkos::isfinite(radius) ? 8 : 1;
}

template <class Tree, class Coordinate>
KOKKOS_FUNCTION int numLeafGroups(Tree const &tree, Coordinate radius)
{
  int const n = static_cast<int>(tree.size());
  int const group_size = leafGroupSize(radius);
  return (n + group_size - 1) / group_size;
}

// The leaves [begin, end) of group q.
template <class Tree, class Coordinate>
KOKKOS_FUNCTION Kokkos::pair<int, int> leafGroupRange(Tree const &tree, int q,
                                                      Coordinate radius)
{
  int const n = static_cast<int>(tree.size());
  int const group_size = leafGroupSize(radius);
  int const begin = q * group_size;
  return {begin, Kokkos::min(begin + group_size, n)};
}

// The neighbourhood of group q of the leaves that admits accepts.
template <class Tree, class Coordinate, class Admits>
KOKKOS_FUNCTION auto leafGroupNeighborhood(Tree const &tree, int q,
                                           Coordinate radius,
                                           Admits const &admits)
{
  auto const [begin, end] = leafGroupRange(tree, q, radius);
  bool const whole_tree = !Kokkos::isfinite(radius);

  LeafGroupNeighborhood<typename Tree::bounding_volume_type, Coordinate>
      group{{}, WithinRadius<Coordinate>(radius), begin, end, -1, whole_tree};
  for (int k = begin; k < end; ++k)
  {
    auto const &value = tree.leafNode(k).value;
    auto const &indexable = tree.indexableGetter()(value);
    if (!admits(value) || !(whole_tree || isFiniteIndexable(indexable)))
      continue;
    Details::expand(group.geometry, indexable);
    if (group._first < 0)
      group._first = static_cast<long long>(value.index);
  }
  return group;
}

// The pairs that a group's walk stands for when it meets the leaf value
// (see above), and whether the walk ends there.
template <class Tree, class Group, class Value, class Admits, class Rule>
KOKKOS_FORCEINLINE_FUNCTION TraversalDecision
visitLeafGroupPairs(Tree const &tree, Group const &group, Value const &value,
                    Admits const &admits, Rule const &rule)
{
  if (!admits(value))
    return TraversalDecision::Proceed;
  auto const index = static_cast<long long>(value.index);

  if (group._whole_tree)
  {
    for (int m = group._begin; m < group._end; ++m)
    {
      auto const &member = tree.leafNode(m).value;
      if (!admits(member))
        continue;
      auto const member_index = static_cast<long long>(member.index);
      if (index == member_index)
        rule.self(member);
      else if (index < member_index)
        rule.pair(value, member);
    }
    return TraversalDecision::Proceed;
  }

  if (index != group._first)
  {
    for (int m = group._begin; m < group._end; ++m)
    {
      auto const &member = tree.leafNode(m).value;
      if (admits(member))
        rule.pair(value, member);
    }
    return TraversalDecision::Proceed;
  }

  for (int m = group._begin; m < group._end; ++m)
  {
    auto const &a = tree.leafNode(m).value;
    if (!admits(a))
      continue;
    rule.self(a);
    for (int k = m + 1; k < group._end; ++k)
    {
      auto const &b = tree.leafNode(k).value;
      if (admits(b))
        rule.pair(a, b);
    }
  }
  return TraversalDecision::Stop;
}

// Admits every leaf.
struct AllLeaves
{
  template <class Value>
  KOKKOS_FUNCTION constexpr bool operator()(Value const &) const
  {
    return true;
  }
};

// The neighbourhoods of all groups of a hierarchy's leaves, in leaf order,
// as a sequence of predicates. They are in the order of the hierarchy's
// curve already and need no ordering of their own.
template <class Tree, class Coordinate>
struct LeafGroups
{
  Tree _tree;
  Coordinate _radius;
};

// The callback of a query by LeafGroups: hands the pairs to the rule.
template <class Tree, class Rule>
struct LeafGroupPairs
{
  Tree _tree;
  Rule _rule;

  template <class Group, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Group const &group,
                                               Value const &value) const
  {
    return visitLeafGroupPairs(_tree, group, value, AllLeaves{}, _rule);
  }
};

} // namespace Vornex::Details

namespace Vornex
{

template <class Tree, class Coordinate>
struct AccessTraits<Details::LeafGroups<Tree, Coordinate>>
{
  using Self = Details::LeafGroups<Tree, Coordinate>;
  using memory_space = typename Tree::memory_space;

  KOKKOS_FUNCTION static std::size_t size(Self const &x)
  {
    return Details::numLeafGroups(x._tree, x._radius);
  }

  KOKKOS_FUNCTION static auto get(Self const &x, std::size_t q)
  {
    return Details::leafGroupNeighborhood(x._tree, static_cast<int>(q),
                                          x._radius, Details::AllLeaves{});
  }
};

} // namespace Vornex
