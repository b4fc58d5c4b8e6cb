#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Algorithms.hpp>
#include <Vornex_BVH.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_Callbacks.hpp>
#include <Vornex_CartesianGrid.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_SortUtils.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_Sphere.hpp>
#include <Vornex_TraversalPolicy.hpp>
#include <Vornex_TreeConstruction.hpp>
#include <Vornex_UnionFind.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <type_traits>

// FDBSCAN-DenseBox lays a grid of cells of side eps / sqrt(D) over the
// points, so that any two points of one cell are neighbours. A cell holding at
// least core_min_size points is dense: its points are core and form one
// cluster without a single distance test. A hierarchy over one box per dense
// cell and the remaining (sparse) points then answers the queries that
// connect cells and sparse points.
//
// Vocabulary of this file: n points; after the reordering, positions
// [0, P) of the cell indices and of the permutation hold the points of the
// C dense cells, cell after cell, and [P, n) the sparse points; the point at
// position k is point permutation(k). The dense-cell offsets are the C + 1
// start positions of the dense cells, the last one P.

namespace Vornex::Details
{

// The cell index of every point, in point order: NO_CELL_INDEX for a point
// with a NaN or infinite coordinate.
template <class ExecutionSpace, class Points, int DIM, class Coordinate>
Kokkos::View<std::uint64_t *, AccessMemorySpace<Points>>
computeCellIndices(ExecutionSpace const &space, Points const &points,
                   CartesianGrid<DIM, Coordinate> const &grid)
{
  auto const n = accessSize(points);
  Kokkos::View<std::uint64_t *, AccessMemorySpace<Points>> cell_indices(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::DBSCAN::cell_indices"),
      n);
  Kokkos::parallel_for(
      "Vornex::DBSCAN::compute_cell_indices",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n), KOKKOS_LAMBDA(int i) {
        cell_indices(i) = grid.cellIndex(accessGet(points, i));
      });
  return cell_indices;
}

// A run of the sorted cell indices is a dense cell when it holds at least
// core_min_size points of one real cell; the run of points without a cell
// is never dense, so that such points are left to the distance tests, which
// they never pass.
template <class CellOffsets, class CellIndices>
struct DenseCellRule
{
  CellOffsets _offsets;
  CellIndices _cell_indices;
  int _core_min_size;

  KOKKOS_FUNCTION int count(int cell) const
  {
    return _offsets(cell + 1) - _offsets(cell);
  }

  KOKKOS_FUNCTION bool isDense(int cell) const
  {
    return count(cell) >= _core_min_size &&
           _cell_indices(_offsets(cell)) != NO_CELL_INDEX;
  }
};

// Moves the runs of the dense cells to the front of both views and the other
// runs behind them, each run kept whole and in its order. The cells are
// placed in the order in which their work items claim room, so the order of
// cells within each part differs from run to run. Both views are replaced by
// reordered copies; cell_offsets describes the views as they were. Returns
// the number of points in dense cells; the host waits for it.
template <class ExecutionSpace, class CellOffsets, class CellIndices,
          class Permutation>
int reorderDenseAndSparseCells(ExecutionSpace const &space,
                               CellOffsets const &cell_offsets,
                               int core_min_size, CellIndices &cell_indices,
                               Permutation &permutation)
{
  using MemorySpace = typename CellIndices::memory_space;
  int const num_cells = cell_offsets.extent_int(0) - 1;
  DenseCellRule<CellOffsets, CellIndices> const rule{cell_offsets, cell_indices,
                                                     core_min_size};

  int num_points_in_dense_cells = 0;
  Kokkos::parallel_reduce(
      "Vornex::DBSCAN::count_points_in_dense_cells",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, num_cells),
      KOKKOS_LAMBDA(int c, int &update) {
        if (rule.isDense(c))
          update += rule.count(c);
      },
      num_points_in_dense_cells);

  Kokkos::View<int, MemorySpace> dense_offset(
      Kokkos::view_alloc(space, "Vornex::DBSCAN::dense_offset"));
  Kokkos::View<int, MemorySpace> sparse_offset(
      Kokkos::view_alloc(space, "Vornex::DBSCAN::sparse_offset"));
  Kokkos::deep_copy(space, dense_offset, 0);
  Kokkos::deep_copy(space, sparse_offset, num_points_in_dense_cells);

  auto const n = cell_indices.extent(0);
  CellIndices reordered_cell_indices(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         cell_indices.label()),
      n);
  Permutation reordered_permutation(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         permutation.label()),
      n);
  Kokkos::parallel_for(
      "Vornex::DBSCAN::reorder_cell_indices_and_permutation",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, num_cells),
      KOKKOS_LAMBDA(int c) {
        int const count = rule.count(c);
        auto &counter = rule.isDense(c) ? dense_offset() : sparse_offset();
        int const start = Kokkos::atomic_fetch_add(&counter, count);
        int const begin = cell_offsets(c);
        for (int k = 0; k < count; ++k)
        {
          reordered_cell_indices(start + k) = cell_indices(begin + k);
          reordered_permutation(start + k) = permutation(begin + k);
        }
      });

  cell_indices = reordered_cell_indices;
  permutation = reordered_permutation;
  return num_points_in_dense_cells;
}

// Joins the points of each dense cell into one union-find tree: one union per
// pair of neighbours in the run, no distance test. The tree's root is the
// smallest point index of the cell.
template <class ExecutionSpace, class DenseCellIndices, class Permutation,
          class UnionFind>
void unionFindWithinEachDenseCell(ExecutionSpace const &space,
                                  DenseCellIndices const &dense_cell_indices,
                                  Permutation const &permutation,
                                  UnionFind const &union_find)
{
  int const n = dense_cell_indices.extent_int(0);
  if (n <= 1)
    return;
  Kokkos::parallel_for(
      "Vornex::DBSCAN::union_find_within_each_dense_box",
      Kokkos::RangePolicy<ExecutionSpace>(space, 1, n), KOKKOS_LAMBDA(int i) {
        if (dense_cell_indices(i) == dense_cell_indices(i - 1))
          union_find.unite(permutation(i), permutation(i - 1));
      });
}

// eps / sqrt(D) in the coordinate type, with the square root rounded to that
// type.
template <int DIM, class Coordinate>
Coordinate denseBoxCellSize(Coordinate eps)
{
  static_assert(DIM == 2 || DIM == 3, "the grid has two or three axes");
  if constexpr (std::is_same_v<Coordinate, float>)
    return eps / (DIM == 3 ? 1.7320508f : 1.4142135f);
  else
    return eps / static_cast<Coordinate>(DIM == 3 ? 1.7320508075688772
                                                  : 1.4142135623730951);
}

// The outcome of the dense-cell phase, read by the queries that follow.
template <int DIM, class Coordinate, class MemorySpace, class Permutation>
struct DenseCells
{
  CartesianGrid<DIM, Coordinate> grid;
  Kokkos::View<std::uint64_t *, MemorySpace> cell_indices;
  Permutation permutation;
  Kokkos::View<int *, MemorySpace> dense_cell_offsets;
  int num_points_in_dense_cells;
};

template <int DIM, class Coordinate>
void printDenseGridStatistics(CartesianGrid<DIM, Coordinate> const &grid,
                              int n, int num_nonempty_cells,
                              int num_dense_cells,
                              int num_points_in_dense_cells)
{
  auto const percent = [](int part, int whole) {
    return (whole == 0) ? 0.f
                        : static_cast<float>(part) * 100.f /
                              static_cast<float>(whole);
  };
  std::printf("h = %e, n = [%zu", static_cast<double>(grid.cellSize(0)),
              static_cast<std::size_t>(grid.extent(0)));
  for (int d = 1; d < DIM; ++d)
    std::printf(", %zu", static_cast<std::size_t>(grid.extent(d)));
  std::printf("]\n");
  std::printf("#nonempty cells     : %10d\n", num_nonempty_cells);
  std::printf("#dense cells        : %10d [%.2f%%]\n", num_dense_cells,
              percent(num_dense_cells, num_nonempty_cells));
  std::printf("#dense cell points  : %10d [%.2f%%]\n",
              num_points_in_dense_cells,
              percent(num_points_in_dense_cells, n));
  std::printf("#mixed primitives   : %10d\n",
              n + num_dense_cells - num_points_in_dense_cells);
}

// The dense-cell phase, in the region "Vornex::DBSCAN::dense_cells": bins
// the points, puts the dense cells first, prints the grid's statistics when
// verbose, fills labels with 0, 1, ..., n - 1 and joins each dense cell into
// one union-find tree.
//
// Throws Vornex::SearchException when eps / sqrt(D) is not positive in the
// coordinate type, when the extent of the points along an axis is infinite
// or needs more cells than 64 bits count, or when the whole grid has 2^64 - 1
// cells or more; throws std::runtime_error when the cells are too small for
// the coordinates' precision. All of these before labels are touched.
template <class ExecutionSpace, class Points, class Coordinate, class Labels>
auto computeDenseCells(ExecutionSpace const &space, Points const &points,
                       Coordinate eps, int core_min_size, Labels &labels,
                       bool verbose)
{
  using MemorySpace = AccessMemorySpace<Points>;
  using Point = AccessValueType<Points>;
  constexpr int dim = GeometryTraits::dimension_v<Point>;
  static_assert(
      std::is_same_v<GeometryTraits::coordinate_type_t<Point>, Coordinate>,
      "eps has the points' coordinate type");

  Kokkos::Profiling::ScopedRegion region("Vornex::DBSCAN::dense_cells");

  int const n = accessSize(points);

  Box<dim, Coordinate> scene_box;
  TreeConstruction::calculateBoundingBoxOfTheScene(space, points, scene_box);

  Coordinate const h = denseBoxCellSize<dim>(eps);
  CartesianGrid<dim, Coordinate> const grid(scene_box, h);
  checkGridPrecision(grid);

  auto cell_indices = computeCellIndices(space, points, grid);
  auto permutation = sortObjects(space, cell_indices);

  Kokkos::View<int *, MemorySpace> cell_offsets("Vornex::DBSCAN::cell_offsets",
                                                0);
  computeOffsetsInOrderedView(space, cell_indices, cell_offsets);
  // The points without a cell, if any, are the last run of the sorted
  // indices and are no cell of the grid.
  int num_nonempty_cells = cell_offsets.extent_int(0) - 1;
  if (verbose && KokkosExt::lastElement(space, cell_indices) == NO_CELL_INDEX)
    --num_nonempty_cells;

  int const num_points_in_dense_cells = reorderDenseAndSparseCells(
      space, cell_offsets, core_min_size, cell_indices, permutation);
  cell_offsets = {};

  Kokkos::View<int *, MemorySpace> dense_cell_offsets(
      "Vornex::DBSCAN::dense_cell_offsets", 0);
  auto const dense_cell_indices = Kokkos::subview(
      cell_indices, Kokkos::make_pair(0, num_points_in_dense_cells));
  computeOffsetsInOrderedView(space, dense_cell_indices, dense_cell_offsets);
  int const num_dense_cells = dense_cell_offsets.extent_int(0) - 1;

  if (verbose)
    printDenseGridStatistics(grid, n, num_nonempty_cells, num_dense_cells,
                             num_points_in_dense_cells);

  KokkosExt::reallocWithoutInitializing(space, labels, n);
  KokkosExt::iota(space, labels, 0);

  using Forest = UnionFind<Kokkos::View<int *, MemorySpace>>;
  unionFindWithinEachDenseCell(space, dense_cell_indices, permutation,
                               Forest{labels});

  return DenseCells<dim, Coordinate, MemorySpace, decltype(permutation)>{
      grid, cell_indices, permutation, dense_cell_offsets,
      num_points_in_dense_cells};
}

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
      Kokkos::atomic_store(&_union_find._labels(k), _union_find.findRoot(i));
    return TraversalDecision::Proceed;
  }
};

// FDBSCAN-DenseBox, from the points to the union-find forest in labels: the
// dense-cell phase, then a hierarchy over the dense cells' boxes and the
// sparse points, queried once per point to merge (and, when
// core_min_size > 2, first once per sparse point to count neighbours into
// num_neigh; the points of dense cells are core by construction and read as
// the largest int). Leaves the region "Vornex::DBSCAN::clusters" open in
// clusters_region for the closing kernels. Throws as computeDenseCells.
template <class ExecutionSpace, class Points, class Coordinate, class Labels,
          class MemorySpace>
void fdbscanDenseBox(
    ExecutionSpace const &space, Points const &points, Coordinate eps,
    int core_min_size, Labels &labels,
    Kokkos::View<int *, MemorySpace> &num_neigh, bool verbose,
    int dbscan_star,
    std::optional<Kokkos::Profiling::ScopedRegion> &clusters_region)
{
  using AccessPoints = AccessValues<Points>;
  using Point = AccessValueType<AccessPoints>;
  constexpr int dim = GeometryTraits::dimension_v<Point>;
  AccessPoints const access_points{points};
  int const n = accessSize(access_points);

  auto const dense = computeDenseCells(space, access_points, eps,
                                       core_min_size, labels, verbose);
  auto const &permutation = dense.permutation;
  auto const &dense_cell_offsets = dense.dense_cell_offsets;
  int const num_points_in_dense_cells = dense.num_points_in_dense_cells;

  using Primitives =
      MixedBoxPrimitives<AccessPoints, Kokkos::View<int *, MemorySpace>,
                         Kokkos::View<std::uint64_t *, MemorySpace>,
                         std::remove_cvref_t<decltype(permutation)>>;
  using Tree = BoundingVolumeHierarchy<
      MemorySpace, PairValueIndex<Box<dim, Coordinate>, unsigned int>,
      Experimental::DefaultIndexableGetter, Box<dim, Coordinate>>;
  std::optional<Tree> tree;
  {
    Kokkos::Profiling::ScopedRegion region("Vornex::DBSCAN::tree_construction");
    tree.emplace(space,
                 Experimental::AttachIndices{Primitives{
                     access_points, dense.grid, dense_cell_offsets,
                     num_points_in_dense_cells, dense.cell_indices,
                     permutation}},
                 Experimental::DefaultIndexableGetter{},
                 Experimental::Morton64{});
  }

  clusters_region.emplace("Vornex::DBSCAN::clusters");

  using Forest = UnionFind<Kokkos::View<int *, MemorySpace>>;
  Forest const forest{labels};
  Experimental::TraversalPolicy const policy{0, true};
  auto const merge = [&](auto const &is_core, auto tag) {
    using CorePoints = std::remove_cvref_t<decltype(is_core)>;
    using Callback =
        FDBSCANDenseBoxCallback<Forest, CorePoints, AccessPoints,
                                Kokkos::View<int *, MemorySpace>,
                                std::remove_cvref_t<decltype(permutation)>,
                                decltype(tag)>;
    tree->query(space,
                Experimental::AttachIndices{
                    Experimental::PrimitivesWithRadius(access_points, eps)},
                Callback(space, forest, is_core, access_points,
                         dense_cell_offsets, permutation, eps),
                policy);
  };

  if (core_min_size == 2)
  {
    Kokkos::Profiling::ScopedRegion region("Vornex::DBSCAN::clusters::query");
    merge(CCSCorePoints{}, DBSCANTag{});
    return;
  }

  {
    Kokkos::Profiling::ScopedRegion region(
        "Vornex::DBSCAN::clusters::num_neigh");
    Kokkos::realloc(Kokkos::view_alloc(space), num_neigh, n);
    Kokkos::parallel_for(
        "Vornex::DBSCAN::mark_dense_cells_core_points",
        Kokkos::RangePolicy<ExecutionSpace>(space, 0,
                                            num_points_in_dense_cells),
        KOKKOS_LAMBDA(int k) { num_neigh(permutation(k)) = INT_MAX; });

    auto const sparse_points = Kokkos::subview(
        permutation, Kokkos::make_pair(num_points_in_dense_cells, n));
    tree->query(
        space,
        PointsWithRadiusReorderedAndFiltered<
            AccessPoints, std::remove_cvref_t<decltype(sparse_points)>>{
            access_points, eps, sparse_points},
        CountUpToN_DenseBox<MemorySpace, AccessPoints,
                            Kokkos::View<int *, MemorySpace>,
                            std::remove_cvref_t<decltype(permutation)>>(
            num_neigh, access_points, dense_cell_offsets, permutation,
            core_min_size, eps),
        policy);
  }

  Kokkos::Profiling::ScopedRegion region("Vornex::DBSCAN::clusters::query");
  DBSCANCorePoints<MemorySpace> const is_core{num_neigh, core_min_size};
  if (dbscan_star != 0)
    merge(is_core, DBSCANStarTag{});
  else
    merge(is_core, DBSCANTag{});
}

} // namespace Vornex::Details
