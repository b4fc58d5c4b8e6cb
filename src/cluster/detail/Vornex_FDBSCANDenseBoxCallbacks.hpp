#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Algorithms.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_Callbacks.hpp>
#include <Vornex_CartesianGrid.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_LeafGroupPairs.hpp>
#include <Vornex_Predicates.hpp>

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <type_traits>

// The adaptors and callbacks through which FDBSCAN-DenseBox queries its
// hierarchy over the dense cells' boxes and the sparse points. They read the
// points in the order of the dense-cell phase (Vornex_FDBSCANDenseBox.hpp):
// positions [0, P) of the permutation hold the points of the C dense cells,
// cell after cell, delimited by the C + 1 dense-cell offsets, and [P, n) the
// sparse points; the hierarchy's element j is dense cell j below C, else the
// sparse point at position P + j - C.
//
// Both queries walk the hierarchy by groups of leaves (Vornex_LeafGroupPairs
// .hpp), two walks per group: one over its point leaves, which hands each
// pair of sparse points over once, and one over its dense cells, which walks
// the whole hierarchy from a box around the cells' points and meets every
// sparse point and every cell near them. A pair of a sparse point and a cell
// thus goes to the rules once, from the cell's walk; a pair of cells goes
// from the walks of both, and the rules for it are idempotent.

namespace Vornex::Details
{

// The primitives of the DenseBox hierarchy: the box of each dense cell,
// then each sparse point as a box with both corners at the point (the empty
// box for a point with a NaN coordinate). Element j < C is the full box of
// dense cell j, whether or not its points fill it.
template <class Points, class DenseCellOffsets, class CellIndices,
          class Permutation>
struct MixedBoxPrimitives
{
  using point_type = AccessValueType<Points>;
  static constexpr int dim = GeometryTraits::dimension_v<point_type>;
  using coordinate_type = GeometryTraits::coordinate_type_t<point_type>;

  Points _points;
  CartesianGrid<dim, coordinate_type> _grid;
  DenseCellOffsets _dense_cell_offsets;
  int _num_points_in_dense_cells;
  CellIndices _sorted_cell_indices;
  Permutation _permutation;
};

} // namespace Vornex::Details

namespace Vornex
{

template <class Points, class DenseCellOffsets, class CellIndices,
          class Permutation>
struct AccessTraits<Details::MixedBoxPrimitives<Points, DenseCellOffsets,
                                                CellIndices, Permutation>>
{
  using Self = Details::MixedBoxPrimitives<Points, DenseCellOffsets,
                                           CellIndices, Permutation>;
  using memory_space = Details::AccessMemorySpace<Points>;

  KOKKOS_FUNCTION static std::size_t size(Self const &x)
  {
    std::size_t const num_dense_cells = x._dense_cell_offsets.extent(0) - 1;
    return Details::accessSize(x._points) + num_dense_cells -
           x._num_points_in_dense_cells;
  }

  KOKKOS_FUNCTION static Box<Self::dim, typename Self::coordinate_type>
  get(Self const &x, std::size_t j)
  {
    std::size_t const num_dense_cells = x._dense_cell_offsets.extent(0) - 1;
    if (j < num_dense_cells)
      return x._grid.cellBox(x._sorted_cell_indices(x._dense_cell_offsets(j)));
    auto const point = Details::accessGet(
        x._points,
        x._permutation(x._num_points_in_dense_cells + j - num_dense_cells));
    // The sphere-box test clamps the centre into the box and reads a NaN
    // corner as no bound on that axis; the empty box meets no sphere, as a
    // NaN point meets none.
    for (int d = 0; d < Self::dim; ++d)
      if (Kokkos::isnan(point[d]))
        return {};
    return {point, point};
  }
};

} // namespace Vornex

namespace Vornex::Details
{

// The leaves of the DenseBox hierarchy, read back as cells and points:
// element j below C is dense cell j, with the points at positions [begin(j),
// end(j)) of the permutation, and any other element is the sparse point
// pointIndex(j).
template <class Points, class DenseCellOffsets, class Permutation>
struct DenseBoxLeaves
{
  Points _points;
  DenseCellOffsets _dense_cell_offsets;
  Permutation _permutation;
  int _num_dense_cells;
  int _num_points_in_dense_cells;

  KOKKOS_FUNCTION bool isCell(int j) const { return j < _num_dense_cells; }
  KOKKOS_FUNCTION int begin(int j) const { return _dense_cell_offsets(j); }
  KOKKOS_FUNCTION int end(int j) const { return _dense_cell_offsets(j + 1); }

  // The point at position k of the permutation.
  KOKKOS_FUNCTION int pointAt(int k) const
  {
    return static_cast<int>(_permutation(k));
  }

  KOKKOS_FUNCTION int pointIndex(int j) const
  {
    return pointAt(_num_points_in_dense_cells + j - _num_dense_cells);
  }

  KOKKOS_FUNCTION auto point(int i) const { return accessGet(_points, i); }
};

// Admits the point leaves of the DenseBox hierarchy.
struct PointLeaves
{
  int _num_dense_cells;

  template <class Value>
  KOKKOS_FUNCTION bool operator()(Value const &value) const
  {
    return static_cast<int>(value.index) >= _num_dense_cells;
  }
};

// The walks of the DenseBox queries, two per group of leaves: element 2q is
// the walk of group q over its point leaves, element 2q + 1 the walk over its
// dense cells (the predicate's data tells which, 1 for cells). The cells'
// walk has the box of their points, which the cells' boxes need not hold in
// the coordinate type, and matches nothing when the group has no cell.
template <class Tree, class Leaves, class Coordinate>
struct DenseBoxLeafGroups
{
  Tree _tree;
  Leaves _leaves;
  Coordinate _radius;
};

// Whether a point leaf holds its point: its box has both corners at the
// point, and is empty for a point with a NaN coordinate, which is nobody's
// neighbour.
template <class Value>
KOKKOS_FUNCTION bool leafHasPoint(Value const &value)
{
  constexpr int dim = GeometryTraits::dimension_v<decltype(value.value)>;
  for (int d = 0; d < dim; ++d)
    if (value.value.max_corner[d] < value.value.min_corner[d])
      return false;
  return true;
}

// The pairs of point leaves of the DenseBox hierarchy whose points lie
// within the radius of each other (read from the leaves), and the points
// within the radius of themselves, handed to a rule as point indices.
template <class Leaves, class Rule, class Coordinate>
struct DenseBoxPointPairs
{
  Leaves const &_leaves;
  Rule const &_rule;
  WithinRadius<Coordinate> _within;

  template <class Value>
  KOKKOS_FORCEINLINE_FUNCTION void pair(Value const &a, Value const &b) const
  {
    if (leafHasPoint(a) && leafHasPoint(b) &&
        _within(a.value.min_corner, b.value.min_corner))
      _rule.pair(_leaves.pointIndex(static_cast<int>(a.index)),
                 _leaves.pointIndex(static_cast<int>(b.index)));
  }

  template <class Value>
  KOKKOS_FORCEINLINE_FUNCTION void self(Value const &a) const
  {
    if (leafHasPoint(a) &&
        _within(a.value.min_corner, a.value.min_corner))
      _rule.self(_leaves.pointIndex(static_cast<int>(a.index)));
  }
};

// Hands what a walk of DenseBoxLeafGroups meets to the rule: the pairs of
// sparse points within eps of each other as rule.pair(i, j) and each sparse
// point within eps of itself as rule.self(i) (point indices), a sparse point
// i at p near a member cell c as rule.pointCell(i, p, c), and another cell c'
// near a member cell c as rule.cellCell(c', c, box), box holding the member
// cells' points.
template <class Tree, class Leaves, class Walk, class Value, class Rule>
KOKKOS_FORCEINLINE_FUNCTION TraversalDecision
visitDenseBoxPairs(Tree const &tree, Leaves const &leaves, Walk const &walk,
                   Value const &value, Rule const &rule)
{
  if (getData(walk) == 0)
    return visitLeafGroupPairs(
        tree, walk, value, PointLeaves{leaves._num_dense_cells},
        DenseBoxPointPairs<Leaves, Rule,
                           decltype(walk._within._bound)>{leaves, rule,
                                                          walk._within});

  int const j = static_cast<int>(value.index);
  bool const is_cell = leaves.isCell(j);
  if (!is_cell && !leafHasPoint(value))
    return TraversalDecision::Proceed;
  for (int m = walk._begin; m < walk._end; ++m)
  {
    int const c = static_cast<int>(tree.leafNode(m).value.index);
    if (!leaves.isCell(c))
      continue;
    if (!is_cell)
      rule.pointCell(leaves.pointIndex(j), value.value.min_corner, c);
    else if (j != c)
      rule.cellCell(j, c, walk.geometry);
  }
  return TraversalDecision::Proceed;
}

// Counts, for each sparse point, the points within eps of it, itself
// included, up to the threshold: a sparse neighbour through the pair, the
// points of a cell one by one. The points of dense cells are core by
// construction and count nothing. Counters must be zero before the query;
// afterwards the counter of a sparse point holds min(points within eps,
// threshold).
template <class Tree, class Leaves, class MemorySpace>
struct CountUpToN_DenseBox
{
  using coordinate_type = GeometryTraits::coordinate_type_t<
      std::remove_cvref_t<decltype(std::declval<Leaves>().point(0))>>;

  Tree _tree;
  Leaves _leaves;
  Kokkos::View<int *, MemorySpace> _counts;
  int _threshold;
  WithinRadius<coordinate_type> _within;

  template <class Walk, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Walk const &walk,
                                               Value const &value) const
  {
    return visitDenseBoxPairs(_tree, _leaves, walk, value, *this);
  }

  KOKKOS_FUNCTION void pair(int i, int j) const
  {
    incrementUpTo(_counts, i, _threshold);
    incrementUpTo(_counts, j, _threshold);
  }

  KOKKOS_FUNCTION void self(int i) const
  {
    incrementUpTo(_counts, i, _threshold);
  }

  template <class Point>
  KOKKOS_FUNCTION void pointCell(int i, Point const &p, int c) const
  {
    int const end = _leaves.end(c);
    for (int k = _leaves.begin(c); k < end; ++k)
      if (_within(_leaves.point(_leaves.pointAt(k)), p) &&
          incrementUpTo(_counts, i, _threshold))
        return;
  }

  template <class Box>
  KOKKOS_FUNCTION void cellCell(int, int, Box const &) const
  {}
};

// Joins the union-find trees of labels as FDBSCANCallback does for points,
// with the dense cells, each one tree already, joined through one of their
// points:
// - two sparse points within eps: FDBSCANCallback's rule;
// - a core sparse point and a cell with a point within eps of it: one union
//   with the first such point, unless both are in one tree already; a
//   non-core sparse point with such a cell is a border point, and with
//   DBSCAN semantics gets the root of the cell's tree (the last store wins;
//   no walk passes through a border entry);
// - two cells with points within eps of each other: one union.
// A stale root read while other threads unite costs at most a needless scan
// or a repeated union: roots only decrease and merged trees stay merged.
template <class Tree, class Leaves, class UnionFind, class CorePoints,
          class Tag>
struct FDBSCANDenseBoxCallback
{
  using coordinate_type = GeometryTraits::coordinate_type_t<
      std::remove_cvref_t<decltype(std::declval<Leaves>().point(0))>>;

  Tree _tree;
  Leaves _leaves;
  FDBSCANCallback<UnionFind, CorePoints, Tag> _points_rule;
  WithinRadius<coordinate_type> _within;

  template <class Walk, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Walk const &walk,
                                               Value const &value) const
  {
    return visitDenseBoxPairs(_tree, _leaves, walk, value, *this);
  }

  KOKKOS_FUNCTION void pair(int i, int j) const
  {
    _points_rule.joinPoints(i, j);
  }

  KOKKOS_FUNCTION void self(int) const {}

  template <class Point>
  KOKKOS_FUNCTION void pointCell(int i, Point const &p, int c) const
  {
    auto const &union_find = _points_rule._union_find;
    bool const is_core = _points_rule._is_core(i);
    if (!is_core && !std::is_same_v<Tag, DBSCANTag>)
      return;
    int const begin = _leaves.begin(c);
    if (is_core &&
        union_find.findRoot(i) == union_find.findRoot(_leaves.pointAt(begin)))
      return;
    int const end = _leaves.end(c);
    for (int k = begin; k < end; ++k)
    {
      int const x = _leaves.pointAt(k);
      if (is_core && union_find.findRoot(i) == union_find.findRoot(x))
        return;
      if (_within(_leaves.point(x), p))
      {
        if (is_core)
          union_find.unite(i, x);
        else
          union_find.attachToRootOf(i, x);
        return;
      }
    }
  }

  // Only the points of cell c' near the box of the member cells' points can
  // lie within eps of one of them.
  template <class Box>
  KOKKOS_FUNCTION void cellCell(int c_other, int c, Box const &box) const
  {
    auto const &union_find = _points_rule._union_find;
    int const first = _leaves.pointAt(_leaves.begin(c));
    int const end_other = _leaves.end(c_other);
    int const end = _leaves.end(c);
    for (int k = _leaves.begin(c_other); k < end_other; ++k)
    {
      int const x = _leaves.pointAt(k);
      if (union_find.findRoot(x) == union_find.findRoot(first))
        return;
      auto const p = _leaves.point(x);
      if (!_within(p, box))
        continue;
      for (int l = _leaves.begin(c); l < end; ++l)
        if (_within(_leaves.point(_leaves.pointAt(l)), p))
        {
          union_find.unite(x, _leaves.pointAt(l));
          return;
        }
    }
  }
};

} // namespace Vornex::Details

namespace Vornex
{

template <class Tree, class Leaves, class Coordinate>
struct AccessTraits<Details::DenseBoxLeafGroups<Tree, Leaves, Coordinate>>
{
  using Self = Details::DenseBoxLeafGroups<Tree, Leaves, Coordinate>;
  using memory_space = typename Tree::memory_space;

  KOKKOS_FUNCTION static std::size_t size(Self const &x)
  {
    return 2 * Details::numLeafGroups(x._tree, x._radius);
  }

  KOKKOS_FUNCTION static auto get(Self const &x, std::size_t w)
  {
    int const q = static_cast<int>(w / 2);
    if (w % 2 == 0)
      return attach(Details::leafGroupNeighborhood(
                        x._tree, q, x._radius,
                        Details::PointLeaves{x._leaves._num_dense_cells}),
                    0);

    auto const [begin, end] = Details::leafGroupRange(x._tree, q, x._radius);
    Details::LeafGroupNeighborhood<typename Tree::bounding_volume_type,
                                   Coordinate>
        cells{{}, Details::WithinRadius<Coordinate>(Coordinate(-1)), begin, end,
              -1, true};
    bool has_cell = false;
    for (int m = begin; m < end; ++m)
    {
      int const c = static_cast<int>(x._tree.leafNode(m).value.index);
      if (!x._leaves.isCell(c))
        continue;
      has_cell = true;
      int const last = x._leaves.end(c);
      for (int k = x._leaves.begin(c); k < last; ++k)
        Details::expand(cells.geometry,
                        x._leaves.point(x._leaves.pointAt(k)));
    }
    if (has_cell)
      cells._within = Details::WithinRadius<Coordinate>(x._radius);
    return attach(cells, 1);
  }
};

} // namespace Vornex
