#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Algorithms.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_Callbacks.hpp>
#include <Vornex_CartesianGrid.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_Sphere.hpp>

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

// Queries of the sparse points only, each a sphere of radius _r around the
// point, carrying the point's index.
template <class Points, class Indices>
struct PointsWithRadiusReorderedAndFiltered
{
  using point_type = AccessValueType<Points>;
  using coordinate_type = GeometryTraits::coordinate_type_t<point_type>;

  Points _points;
  coordinate_type _r;
  Indices _indices;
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

template <class Points, class Indices>
struct AccessTraits<
    Details::PointsWithRadiusReorderedAndFiltered<Points, Indices>>
{
  using Self = Details::PointsWithRadiusReorderedAndFiltered<Points, Indices>;
  using memory_space = Details::AccessMemorySpace<Points>;

  KOKKOS_FUNCTION static std::size_t size(Self const &x)
  {
    return x._indices.extent(0);
  }

  KOKKOS_FUNCTION static auto get(Self const &x, std::size_t j)
  {
    using Point = typename Self::point_type;
    constexpr int dim = GeometryTraits::dimension_v<Point>;
    int const index = static_cast<int>(x._indices(j));
    return attach(Intersects{Sphere<dim, typename Self::coordinate_type>{
                      Details::accessGet(x._points, index), x._r}},
                  index);
  }
};

} // namespace Vornex

namespace Vornex::Details
{

// Counts, for a sparse query point, the points within eps of it up to the
// threshold: a point leaf has passed the traversal's distance test already,
// a dense-cell leaf only tells that the cell's box is near, so its points
// are tested one by one. Counters must be zero before the query; only the
// query of point i writes counter i.
template <class MemorySpace, class Points, class DenseCellOffsets,
          class Permutation>
struct CountUpToN_DenseBox
{
  using coordinate_type =
      GeometryTraits::coordinate_type_t<AccessValueType<Points>>;

  Kokkos::View<int *, MemorySpace> _counts;
  Points _points;
  DenseCellOffsets _dense_cell_offsets;
  int _num_dense_cells;
  Permutation _permutation;
  coordinate_type _eps;
  int _threshold;

  CountUpToN_DenseBox(Kokkos::View<int *, MemorySpace> const &counts,
                      Points const &points,
                      DenseCellOffsets const &dense_cell_offsets,
                      Permutation const &permutation, int core_min_size,
                      coordinate_type eps)
      : _counts(counts)
      , _points(points)
      , _dense_cell_offsets(dense_cell_offsets)
      , _num_dense_cells(dense_cell_offsets.extent_int(0) - 1)
      , _permutation(permutation)
      , _eps(eps)
      , _threshold(core_min_size)
  {}

  template <class Predicate, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Predicate const &predicate,
                                               Value const &value) const
  {
    int const i = static_cast<int>(getData(predicate));
    int const j = static_cast<int>(value.index);

    if (j >= _num_dense_cells)
      return increment(i);

    auto const query_point = _points(i);
    int const end = _dense_cell_offsets(j + 1);
    for (int k = _dense_cell_offsets(j); k < end; ++k)
      if (distance(_points(_permutation(k)), query_point) <= _eps &&
          increment(i) == TraversalDecision::Stop)
        return TraversalDecision::Stop;
    return TraversalDecision::Proceed;
  }

private:
  KOKKOS_FUNCTION TraversalDecision increment(int i) const
  {
    int const count = Kokkos::atomic_fetch_add(&_counts(i), 1);
    return (count + 1 >= _threshold) ? TraversalDecision::Stop
                                     : TraversalDecision::Proceed;
  }
};

// The merging callback of the DenseBox queries, called for every leaf within
// eps of a query point i, with the rules of FDBSCANCallback carried over to
// cell leaves:
// - a non-core query point stops at once; non-core points take part only as
//   point leaves;
// - a dense-cell leaf joins i with the whole cell through one union with its
//   first point within eps of i (the cell is one tree already), unless i is
//   in that tree;
// - a core point leaf k is joined with i by the query of the larger index
//   only, since both queries see the pair; a non-core point leaf k is a
//   border point and, with DBSCAN semantics, gets the root of i's tree (the
//   last such store wins; no walk passes through a border entry).
// A stale root read while other threads unite costs at most a needless scan
// or a repeated union: roots only decrease and merged trees stay merged.
template <class UnionFind, class CorePoints, class Points,
          class DenseCellOffsets, class Permutation, class Tag>
struct FDBSCANDenseBoxCallback
{
  static_assert(std::is_same_v<Tag, DBSCANTag> ||
                    std::is_same_v<Tag, DBSCANStarTag>,
                "the tag selects DBSCAN or DBSCAN* semantics");

  using coordinate_type =
      GeometryTraits::coordinate_type_t<AccessValueType<Points>>;

  UnionFind _union_find;
  CorePoints _is_core;
  Points _points;
  DenseCellOffsets _dense_cell_offsets;
  int _num_dense_cells;
  int _num_points_in_dense_cells;
  Permutation _permutation;
  coordinate_type _eps;

  // Reads the number of points in dense cells, the last dense-cell offset,
  // back to the host, which waits for the instance.
  template <class ExecutionSpace>
  FDBSCANDenseBoxCallback(ExecutionSpace const &space,
                          UnionFind const &union_find,
                          CorePoints const &is_core, Points const &points,
                          DenseCellOffsets const &dense_cell_offsets,
                          Permutation const &permutation, coordinate_type eps)
      : _union_find(union_find)
      , _is_core(is_core)
      , _points(points)
      , _dense_cell_offsets(dense_cell_offsets)
      , _num_dense_cells(dense_cell_offsets.extent_int(0) - 1)
      , _num_points_in_dense_cells(
            KokkosExt::lastElement(space, dense_cell_offsets))
      , _permutation(permutation)
      , _eps(eps)
  {}

  template <class Predicate, class Value>
  KOKKOS_FUNCTION TraversalDecision operator()(Predicate const &predicate,
                                               Value const &value) const
  {
    int const i = static_cast<int>(getData(predicate));
    int const j = static_cast<int>(value.index);

    if (!_is_core(i))
      return TraversalDecision::Stop;

    if (j < _num_dense_cells)
    {
      int const begin = _dense_cell_offsets(j);
      int const end = _dense_cell_offsets(j + 1);
      if (_union_find.findRoot(i) ==
          _union_find.findRoot(static_cast<int>(_permutation(begin))))
        return TraversalDecision::Proceed;

      auto const query_point = _points(i);
      for (int k = begin; k < end; ++k)
      {
        int const x = static_cast<int>(_permutation(k));
        if (_union_find.findRoot(i) == _union_find.findRoot(x))
          break;
        if (distance(_points(x), query_point) <= _eps)
        {
          _union_find.unite(i, x);
          break;
        }
      }
      return TraversalDecision::Proceed;
    }

    auto const k =
        _permutation(_num_points_in_dense_cells + j - _num_dense_cells);
    if (_is_core(static_cast<int>(k)))
    {
      if (static_cast<unsigned int>(i) > static_cast<unsigned int>(k))
        _union_find.unite(i, static_cast<int>(k));
    }
    else if constexpr (std::is_same_v<Tag, DBSCANTag>)
      _union_find.attachToRootOf(static_cast<int>(k), i);
    return TraversalDecision::Proceed;
  }
};

} // namespace Vornex::Details
