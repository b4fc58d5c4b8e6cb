#pragma once

#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Point.hpp>

#include <Kokkos_Core.hpp>

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <type_traits>

namespace VornexBenchmark
{

// Park and Miller's minimal standard generator: x <- 16807 x mod (2^31 - 1),
// no increment. Every output is the new state, in [1, 2^31 - 2]. A fixed
// seed makes every run, and every rank, draw the same sequence.
class MinimalStandardEngine
{
public:
  static constexpr std::uint32_t modulus = 2147483647;
  static constexpr std::uint32_t multiplier = 16807;

  explicit MinimalStandardEngine(std::uint32_t seed = 1)
      : _state(seed)
  {}

  std::uint32_t operator()()
  {
    _state = static_cast<std::uint32_t>(std::uint64_t(_state) * multiplier %
                                        modulus);
    return _state;
  }

private:
  std::uint32_t _state;
};

// One number in [-1, 1) from a generator whose outputs lie in
// [1, 2147483646], as the fraction of the outputs' range: a float takes one
// output, c = (x - 1) 2^-31 (the range 2147483646 rounds to 2^31 in single
// precision); a double takes two, the first as the low part,
// c = ((x1 - 1) + (x2 - 1) R) / R^2 with R = 2147483646 and R^2 rounded to
// double. A fraction rounded up to 1 becomes the largest T below 1; the
// number is 2c - 1, computed in T.
template <class T, class Engine>
T uniformDraw(Engine &engine)
{
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>,
                "numbers are drawn in single or double precision");
  constexpr std::uint32_t lowest = 1;
  T fraction;
  if constexpr (std::is_same_v<T, float>)
  {
    fraction = static_cast<float>(engine() - lowest) * 0x1p-31f;
  }
  else
  {
    constexpr double range = 2147483646.;
    double const low = engine() - lowest;
    double const high = engine() - lowest;
    fraction = (low + high * range) / (range * range);
  }
  if (fraction >= T(1))
    fraction = std::nextafter(T(1), T(0));
  return T(2) * fraction - T(1);
}

// The radius at which a sphere centred in one rank's cloud holds k of its
// points on average: the cloud has one point per 8 units of volume, per 4 of
// area or per 2 of length, so 4/3 pi r^3 = 8k, pi r^2 = 4k or 2r = 2k.
// In dimensions 2 and 3, k is rounded to single precision first in both
// precisions; in double the quotient and the root are then taken in double.
// In dimension 1 the radius is k converted to T. A negative k gives a
// negative radius in dimensions 1 and 3 and NaN in dimension 2: such spheres
// hold nothing. The partition dimension is 1, 2 or 3.
template <class T>
T queryRadius(int partition_dim, int k)
{
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>,
                "the radius is computed in single or double precision");
  float const neighbors = static_cast<float>(k);
  switch (partition_dim)
  {
  case 3:
    return std::cbrt(T(neighbors * 6.f) / std::numbers::pi_v<T>);
  case 2:
    return std::sqrt(T(neighbors * 4.f) / std::numbers::pi_v<T>);
  default:
    return static_cast<T>(k);
  }
}

// Fills the primitives and queries of rank `comm_rank` out of `comm_size`,
// as buildProblem describes; the two views keep their extents.
template <class Point, class MemorySpace>
void generateProblem(int comm_rank, int comm_size,
                     Kokkos::View<Point *, MemorySpace> &primitives,
                     Kokkos::View<Point *, MemorySpace> &queries,
                     int partition_dim, bool shift_queries, float shift)
{
  using T = Vornex::GeometryTraits::coordinate_type_t<Point>;
  static_assert(std::is_same_v<Point, Vornex::Point<3, T>>,
                "the problem is made of 3-dimensional points");

  if (partition_dim < 1 || partition_dim > 3)
    throw std::runtime_error("partition_dim should be 1, 2, or 3");

  std::size_t const n_primitives = primitives.size();
  std::size_t const n_queries = queries.size();
  float const spacing = 2.f * shift;

  // Positions per axis of the grid of ranks; rank positions are filled
  // along x first, then y, then z.
  int m = comm_size;
  if (partition_dim == 2)
    m = static_cast<int>(std::ceil(std::sqrt(double(comm_size))));
  else if (partition_dim == 3)
    m = static_cast<int>(std::ceil(std::cbrt(double(comm_size))));

  // The shifted queries sit around the same position on every axis, at a
  // third of the extent of the grid of clouds; that position has to fit an
  // int, which a huge or NaN shift does not.
  float const query_extent = float(m) * spacing;
  if (shift_queries && !(query_extent >= -0x1p31f && query_extent < 0x1p31f))
    throw std::runtime_error(
        "shift is not a number or too large for shift-queries");

  auto const place = [spacing](int index) {
    return static_cast<T>(float(index) * spacing);
  };
  T offset[3] = {0, 0, 0};
  T scale;
  T factor[3] = {1, 0, 0};
  switch (partition_dim)
  {
  case 1:
    offset[0] = place(comm_rank);
    scale = static_cast<T>(n_primitives);
    break;
  case 2:
    offset[0] = place(comm_rank % m);
    offset[1] = place(comm_rank / m);
    scale = static_cast<T>(std::sqrt(double(n_primitives)));
    factor[1] = 1;
    break;
  default:
    offset[0] = place(comm_rank % m);
    offset[1] = place((comm_rank / m) % m);
    offset[2] = place(comm_rank / (m * m));
    scale = static_cast<T>(std::cbrt(double(n_primitives)));
    factor[1] = 1;
    factor[2] = 1;
    break;
  }

  MinimalStandardEngine engine(1);
  // Every axis draws its number, whether it belongs to the partition or not.
  auto const drawPoint = [&] {
    Point p;
    for (int d = 0; d < 3; ++d)
      p[d] = (uniformDraw<T>(engine) + offset[d]) * scale * factor[d];
    return p;
  };
  auto const drawShiftedQuery = [&](T centre) {
    Point p;
    for (int d = 0; d < 3; ++d)
      p[d] = ((uniformDraw<T>(engine) + offset[d]) / T(3) + centre) * scale *
             factor[d];
    return p;
  };

  std::size_t const n_points = std::max(n_primitives, n_queries);
  Kokkos::View<Point *, MemorySpace> points(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "Benchmark::points"),
      n_points);
  auto points_host = Kokkos::create_mirror_view(Kokkos::WithoutInitializing,
                                                points);
  for (std::size_t i = 0; i < n_points; ++i)
    points_host(i) = drawPoint();
  Kokkos::deep_copy(points, points_host);

  using Range = Kokkos::pair<std::size_t, std::size_t>;
  Kokkos::deep_copy(primitives,
                    Kokkos::subview(points, Range(0, n_primitives)));

  if (!shift_queries)
  {
    Kokkos::deep_copy(queries, Kokkos::subview(points, Range(0, n_queries)));
    return;
  }

  T const centre = static_cast<T>(static_cast<int>(query_extent) / 3);
  auto queries_host = Kokkos::create_mirror_view(Kokkos::WithoutInitializing,
                                                 queries);
  for (std::size_t j = 0; j < n_queries; ++j)
    queries_host(j) = drawShiftedQuery(centre);
  Kokkos::deep_copy(queries, queries_host);
}

} // namespace VornexBenchmark

// Fills this rank's primitives (the values of the distributed tree) and
// queries with uniformly distributed points: one cloud per rank, of
// 2 s = 2 n^(1/d) units per axis of the partition around the origin (s = n
// on a line), moved by 2 * shift * s per grid position along each axis of a
// line, board or box of ranks. Axes outside the partition stay 0. The
// queries are the first points of the same cloud or, with shift_queries,
// points of the cloud shrunk to a third and moved towards the middle of the
// arrangement, which leaves the ranks very unequal work. Every call, on every
// rank, draws the same numbers. Host work, copied to the views' memory; no
// communication.
// Throws std::runtime_error when partition_dim is not 1, 2 or 3, and with
// shift_queries when the shift is NaN or so large that the queries' position
// overflows an int, before anything is allocated.
template <class Point, class MemorySpace>
void buildProblem(MPI_Comm comm, Kokkos::View<Point *, MemorySpace> &primitives,
                  Kokkos::View<Point *, MemorySpace> &queries,
                  int partition_dim, bool shift_queries, float shift)
{
  int comm_rank;
  MPI_Comm_rank(comm, &comm_rank);
  int comm_size;
  MPI_Comm_size(comm, &comm_size);
  VornexBenchmark::generateProblem(comm_rank, comm_size, primitives, queries,
                                   partition_dim, shift_queries, shift);
}
