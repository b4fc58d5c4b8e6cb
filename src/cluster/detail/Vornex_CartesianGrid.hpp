#pragma once

#include <Vornex_Box.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_Point.hpp>

#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Vornex::Details
{

// The cell index of a point that lies in no cell, one with a coordinate that
// is NaN or infinite: such a point shares a cell with no other point. The
// grid never numbers a real cell with it.
inline constexpr std::uint64_t NO_CELL_INDEX =
    std::numeric_limits<std::uint64_t>::max();

// A Cartesian grid of cells of side h laid over a scene box, numbered
// row-major with axis 0 varying fastest. A plain value, copied into kernels.
template <int DIM, class Coordinate>
class CartesianGrid
{
public:
  CartesianGrid(Box<DIM, Coordinate> const &box, Coordinate h)
      : _box(box)
  {
    VORNEX_ASSERT(h > 0);
    for (int d = 0; d < DIM; ++d)
      _h[d] = h;
    buildCellCounts();
  }

  // The cell that contains the point, or NO_CELL_INDEX when an offset from
  // the min corner is not finite. Offsets are floored in the coordinate type
  // and clamped to the grid in 64 bits, so a point on the max face of the
  // scene box falls into the last cell of that axis.
  KOKKOS_FUNCTION std::uint64_t cellIndex(Point<DIM, Coordinate> const &p) const
  {
    std::uint64_t index = 0;
    for (int d = DIM - 1; d >= 0; --d)
    {
      Coordinate const offset =
          Kokkos::floor((p[d] - _box.min_corner[d]) / _h[d]);
      if (!Kokkos::isfinite(offset))
        return NO_CELL_INDEX;
      std::uint64_t const last = _n[d] - 1;
      std::uint64_t cell = 0;
      if (offset >= static_cast<Coordinate>(last))
        cell = last;
      else if (offset > 0)
        cell = Kokkos::min(static_cast<std::uint64_t>(offset), last);
      index = cell + _n[d] * index;
    }
    return index;
  }

  // The box of a cell: on each axis from min + c h to min + (c + 1) h.
  KOKKOS_FUNCTION Box<DIM, Coordinate> cellBox(std::uint64_t cell_index) const
  {
    Box<DIM, Coordinate> box;
    for (int d = 0; d < DIM; ++d)
    {
      std::uint64_t const cell = cell_index % _n[d];
      cell_index /= _n[d];
      box.min_corner[d] =
          _box.min_corner[d] + static_cast<Coordinate>(cell) * _h[d];
      box.max_corner[d] =
          _box.min_corner[d] + static_cast<Coordinate>(cell + 1) * _h[d];
    }
    return box;
  }

  KOKKOS_FUNCTION std::uint64_t extent(int d) const { return _n[d]; }

  KOKKOS_FUNCTION Box<DIM, Coordinate> const &box() const { return _box; }

  KOKKOS_FUNCTION Coordinate cellSize(int d) const { return _h[d]; }

private:
  // One cell for an axis without a finite coordinate, or for any axis when h
  // is infinite (its box then spans NaN to infinity: no bound at all). A
  // saturated count (infinite extent, over 64 bits) fails the overflow check.
  void buildCellCounts()
  {
    for (int d = 0; d < DIM; ++d)
    {
      Coordinate const lo = _box.min_corner[d];
      Coordinate const hi = _box.max_corner[d];
      Coordinate const extent =
          hasFiniteCoordinate(lo, hi) ? hi - lo : Coordinate(0);
      if (extent == 0 || std::isinf(_h[d]))
        _n[d] = 1;
      else
      {
        _n[d] = saturatedCellCount(extent / _h[d]);
        VORNEX_ASSERT(_n[d] > 0);
      }
    }

    // The product of all counts must stay below 2^64 - 1, so that every
    // cell index fits in 64 bits and none equals NO_CELL_INDEX. With
    // m = floor((2^64 - 1) / _n[0]), _n[1] <= m - 1 gives
    // _n[0] * _n[1] <= 2^64 - 1 - _n[0]; dividing m by each further count
    // carries the same bound to the next axis. A saturated count fails here
    // whatever its axis, as long as there are two axes: on axis 0 it leaves
    // m = 1, which no count is below.
    static_assert(DIM >= 2, "the grid has two or three axes");

    std::uint64_t m = std::numeric_limits<std::uint64_t>::max() / _n[0];
    for (int d = 1; d < DIM; ++d)
    {
      VORNEX_ASSERT(_n[d] < m);
      m /= _n[d];
    }
  }

  // ceil(cells) as a 64-bit count, or the largest count when cells is not
  // finite or beyond what 64 bits hold.
  static std::uint64_t saturatedCellCount(Coordinate cells)
  {
    constexpr auto max_count = std::numeric_limits<std::uint64_t>::max();
    Coordinate const rounded = std::ceil(cells);
    if (!std::isfinite(rounded) ||
        !(rounded < static_cast<Coordinate>(max_count)))
      return max_count;
    return static_cast<std::uint64_t>(rounded);
  }

public:
  // Whether an axis of a scene box from lo to hi holds a finite coordinate.
  // Expansion never lets NaN in and starts from the empty box's extremes,
  // which stay in place on an axis whose points are all NaN or infinite
  // (+infinity only leaves lo at the largest finite value).
  static bool hasFiniteCoordinate(Coordinate lo, Coordinate hi)
  {
    constexpr Coordinate largest = std::numeric_limits<Coordinate>::max();
    return (std::isfinite(lo) && lo < largest) ||
           (std::isfinite(hi) && hi > -largest);
  }

private:
  Box<DIM, Coordinate> _box;
  Coordinate _h[DIM];
  std::uint64_t _n[DIM];
};

// FDBSCAN-DenseBox trusts that two points of one cell lie within eps of each
// other. Far from the origin the cell size is lost in the coordinates'
// rounding and cells would be merged wrongly without any sign, so the grid is
// refused when h is below 5 ulps of a corner coordinate, on either corner.
// Axes without a finite coordinate have no corner to test.
template <int DIM, class Coordinate>
void checkGridPrecision(CartesianGrid<DIM, Coordinate> const &grid)
{
  constexpr Coordinate threshold =
      5 * std::numeric_limits<Coordinate>::epsilon();
  auto const &box = grid.box();
  for (int d = 0; d < DIM; ++d)
  {
    Coordinate const lo = box.min_corner[d];
    Coordinate const hi = box.max_corner[d];
    if (!CartesianGrid<DIM, Coordinate>::hasFiniteCoordinate(lo, hi))
      continue;
    Coordinate const h = grid.cellSize(d);
    if (std::abs(h / lo) < threshold || std::abs(h / hi) < threshold)
      throw std::runtime_error(
          "Vornex exception: FDBSCAN-DenseBox algorithm will experience loss "
          "of precision, undetectably producing wrong results. Please switch "
          "to using FDBSCAN.");
  }
}

// Keeps, of the positions 0 to n, each that starts a run of equal adjacent
// values of sorted, and n itself, which closes the last run: in the final
// pass the position is written to the next free entry of offsets.
template <class SortedView, class OffsetView>
struct StartsOfRuns
{
  SortedView _sorted;
  OffsetView _offsets;
  int _n;

  KOKKOS_FUNCTION void operator()(int i, int &update, bool final_pass) const
  {
    bool const starts_run =
        (i == 0 || i == _n || _sorted(i) != _sorted(i - 1));
    if (!starts_run)
      return;
    if (final_pass)
      _offsets(update) =
          static_cast<typename OffsetView::non_const_value_type>(i);
    ++update;
  }
};

// Writes into offsets the first position of every run of equal adjacent
// values of sorted, followed by its size: [7, 7, 3, 3, 3, 9] gives
// [0, 2, 5, 6], an empty view gives [0]. Equal values must stand together;
// they need not be sorted. The number of runs is offsets.size() - 1. The
// offsets are reallocated under their own label; the host waits for the scan.
template <class ExecutionSpace, class SortedView, class OffsetView>
void computeOffsetsInOrderedView(ExecutionSpace const &space,
                                 SortedView const &sorted, OffsetView &offsets)
{
  static_assert(Kokkos::is_view_v<SortedView> && SortedView::rank() == 1);
  static_assert(Kokkos::is_view_v<OffsetView> && OffsetView::rank() == 1);

  int const n = sorted.extent_int(0);
  KokkosExt::reallocWithoutInitializing(space, offsets, n + 1);

  int num_offsets = 0;
  Kokkos::parallel_scan(
      "Vornex::Algorithms::compute_offsets_in_sorted_view",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n + 1),
      StartsOfRuns<SortedView, OffsetView>{sorted, offsets, n}, num_offsets);
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                 offsets, num_offsets);
}

} // namespace Vornex::Details
