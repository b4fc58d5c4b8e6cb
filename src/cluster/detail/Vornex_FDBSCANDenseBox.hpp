#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_BVH.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_CartesianGrid.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_FDBSCANDenseBoxCallbacks.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_SortUtils.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_TraversalPolicy.hpp>
#include <Vornex_TreeConstruction.hpp>
#include <Vornex_UnionFind.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

  KOKKOS_FUNCTION int begin(int cell) const { return _offsets(cell); }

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

// Copies the runs of a chunk of cells [c * _chunk, (c + 1) * _chunk) to the
// room the chunk claims, its dense runs after the dense runs placed so far,
// its other runs after the other runs placed so far, each part in cell
// order. One claim per chunk and part keeps the threads from contending for
// the two counters once per cell.
template <class Rule, class Counter, class CellIndices, class Permutation>
struct MoveCellRuns
{
  Rule _rule;
  Counter _dense_offset;
  Counter _sparse_offset;
  CellIndices _cell_indices;
  Permutation _permutation;
  CellIndices _reordered_cell_indices;
  Permutation _reordered_permutation;
  int _num_cells;
  int _chunk;

  KOKKOS_FUNCTION void operator()(int chunk) const
  {
    int const first = chunk * _chunk;
    int const last = Kokkos::min(first + _chunk, _num_cells);
    int num_dense = 0;
    int num_sparse = 0;
    for (int c = first; c < last; ++c)
      (_rule.isDense(c) ? num_dense : num_sparse) += _rule.count(c);
    int dense_start =
        num_dense > 0 ? Kokkos::atomic_fetch_add(&_dense_offset(), num_dense)
                      : 0;
    int sparse_start =
        num_sparse > 0
            ? Kokkos::atomic_fetch_add(&_sparse_offset(), num_sparse)
            : 0;
    for (int c = first; c < last; ++c)
    {
      int const count = _rule.count(c);
      int &start = _rule.isDense(c) ? dense_start : sparse_start;
      int const begin = _rule.begin(c);
      for (int k = 0; k < count; ++k)
      {
        _reordered_cell_indices(start + k) = _cell_indices(begin + k);
        _reordered_permutation(start + k) = _permutation(begin + k);
      }
      start += count;
    }
  }
};

// Moves the runs of the dense cells to the front of both views and the other
// runs behind them, each run kept whole and in its order. Chunks of cells are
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
  int const chunk = 256;
  Kokkos::parallel_for(
      "Vornex::DBSCAN::reorder_cell_indices_and_permutation",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0,
                                          (num_cells + chunk - 1) / chunk),
      MoveCellRuns<decltype(rule), decltype(dense_offset), CellIndices,
                   Permutation>{rule,
                                dense_offset,
                                sparse_offset,
                                cell_indices,
                                permutation,
                                reordered_cell_indices,
                                reordered_permutation,
                                num_cells,
                                chunk});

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

// The points as the grid's scene box sees them: a point with a coordinate
// that is not finite gets no cell, so it is read with every coordinate NaN,
// which expansion leaves out. A point at infinity would otherwise make an
// extent infinite, on whichever rank holds it.
template <class Points>
struct FinitePointsOnly
{
  Points _points;

  KOKKOS_FUNCTION auto size() const { return accessSize(_points); }

  KOKKOS_FUNCTION auto operator()(int i) const
  {
    auto point = accessGet(_points, i);
    constexpr int dim = GeometryTraits::dimension_v<decltype(point)>;
    for (int d = 0; d < dim; ++d)
      if (!Kokkos::isfinite(point[d]))
      {
        for (int e = 0; e < dim; ++e)
          point[e] = Kokkos::Experimental::quiet_NaN_v<
              GeometryTraits::coordinate_type_t<decltype(point)>>;
        break;
      }
    return point;
  }
};

// The dense-cell phase, in the region "Vornex::DBSCAN::dense_cells": bins
// the points, puts the dense cells first, prints the grid's statistics when
// verbose, fills labels with 0, 1, ..., n - 1 and joins each dense cell into
// one union-find tree.
//
// Throws Vornex::SearchException when eps / sqrt(D) is not positive in the
// coordinate type, when the extent of the finite points along an axis is
// infinite or needs more cells than 64 bits count, or when the whole grid has
// 2^64 - 1 cells or more; throws std::runtime_error when the cells are too
// small for the coordinates' precision. All of these before labels are
// touched. Points that are not finite take no part in the grid's extents.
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
  TreeConstruction::calculateBoundingBoxOfTheScene(
      space, FinitePointsOnly<Points>{points}, scene_box);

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

// The queries of FDBSCAN-DenseBox, over a hierarchy of the dense cells'
// boxes and the sparse points. Construction runs the dense-cell phase
// (computeDenseCells: labels then hold one union-find tree per dense cell)
// and builds the hierarchy in the region "Vornex::DBSCAN::tree_construction";
// it throws as computeDenseCells. countNeighbors counts, once per sparse
// point, the neighbours up to core_min_size into num_neigh; the points of
// dense cells are core by construction and read as the largest int. merge
// queries once per point and joins the trees of labels as
// FDBSCANDenseBoxCallback says.
template <class ExecutionSpace, class Points>
class FDBSCANDenseBoxQueries
{
  using AccessPoints = AccessValues<Points>;
  using MemorySpace = AccessMemorySpace<AccessPoints>;
  using Point = AccessValueType<AccessPoints>;
  using Coordinate = GeometryTraits::coordinate_type_t<Point>;
  static constexpr int dim = GeometryTraits::dimension_v<Point>;
  using Offsets = Kokkos::View<int *, MemorySpace>;
  using Permutation =
      Kokkos::View<unsigned int *, Kokkos::Device<ExecutionSpace, MemorySpace>>;
  using Primitives =
      MixedBoxPrimitives<AccessPoints, Offsets,
                         Kokkos::View<std::uint64_t *, MemorySpace>,
                         Permutation>;
  using Tree = BoundingVolumeHierarchy<
      MemorySpace, PairValueIndex<Box<dim, Coordinate>, unsigned int>,
      Experimental::DefaultIndexableGetter, Box<dim, Coordinate>>;
  using Forest = UnionFind<Kokkos::View<int *, MemorySpace>>;

public:
  template <class Labels>
  FDBSCANDenseBoxQueries(ExecutionSpace const &space, Points const &points,
                         Coordinate eps, int core_min_size, Labels &labels,
                         bool verbose)
      : _points{points}
      , _eps(eps)
      , _dense(computeDenseCells(space, _points, eps, core_min_size, labels,
                                 verbose))
      , _tree(buildTree(space, _points, _dense))
      , _forest(labels)
  {}

  void countNeighbors(ExecutionSpace const &space,
                      Kokkos::View<int *, MemorySpace> &num_neigh,
                      int core_min_size) const
  {
    int const n = accessSize(_points);
    int const num_points_in_dense_cells = _dense.num_points_in_dense_cells;
    auto const &permutation = _dense.permutation;
    Kokkos::realloc(Kokkos::view_alloc(space), num_neigh, n);
    Kokkos::parallel_for(
        "Vornex::DBSCAN::mark_dense_cells_core_points",
        Kokkos::RangePolicy<ExecutionSpace>(space, 0,
                                            num_points_in_dense_cells),
        KOKKOS_LAMBDA(int k) { num_neigh(permutation(k)) = INT_MAX; });

    _tree.query(space, DenseBoxLeafGroups<Tree, Leaves, Coordinate>{
                           _tree, leaves(), _eps},
                CountUpToN_DenseBox<Tree, Leaves, MemorySpace>{
                    _tree, leaves(), num_neigh, core_min_size,
                    WithinRadius<Coordinate>(_eps)},
                Experimental::TraversalPolicy{0, false});
  }

  template <class CorePoints, class Tag>
  void merge(ExecutionSpace const &space, CorePoints const &is_core,
             Tag) const
  {
    using Callback =
        FDBSCANDenseBoxCallback<Tree, Leaves, Forest, CorePoints, Tag>;
    _tree.query(space, DenseBoxLeafGroups<Tree, Leaves, Coordinate>{
                           _tree, leaves(), _eps},
                Callback{_tree, leaves(), {_forest, is_core},
                         WithinRadius<Coordinate>(_eps)},
                Experimental::TraversalPolicy{0, false});
  }

private:
  using Dense = DenseCells<dim, Coordinate, MemorySpace, Permutation>;
  using Leaves = DenseBoxLeaves<AccessPoints, Offsets, Permutation>;

  Leaves leaves() const
  {
    return {_points, _dense.dense_cell_offsets, _dense.permutation,
            _dense.dense_cell_offsets.extent_int(0) - 1,
            _dense.num_points_in_dense_cells};
  }

  static Tree buildTree(ExecutionSpace const &space,
                        AccessPoints const &points, Dense const &dense)
  {
    Kokkos::Profiling::ScopedRegion region("Vornex::DBSCAN::tree_construction");
    return Tree(space,
                Experimental::AttachIndices{Primitives{
                    points, dense.grid, dense.dense_cell_offsets,
                    dense.num_points_in_dense_cells, dense.cell_indices,
                    dense.permutation}},
                Experimental::DefaultIndexableGetter{},
                Experimental::Morton64{});
  }

  AccessPoints _points;
  Coordinate _eps;
  Dense _dense;
  Tree _tree;
  Forest _forest;
};

} // namespace Vornex::Details
