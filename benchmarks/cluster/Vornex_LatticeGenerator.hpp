#pragma once

#include <Vornex_BenchmarkParameters.hpp>
#include <Vornex_ClosestFactors.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_Point.hpp>

#include <Kokkos_Core.hpp>

#include <mpi.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace VornexBenchmark
{
namespace Details
{

// Lattice points per axis and rank for n requested points per rank. The
// exponent of the cube root is the double nearest to one third, which lies
// below it, so a perfect cube k^3 with k >= 4 gives k - 1.
template <int DIM>
int latticePointsPerAxis(int n)
{
  static_assert(DIM == 2 || DIM == 3, "the lattice is 2- or 3-dimensional");
  VORNEX_ASSERT(n >= 0);
  double const exponent = (DIM == 3) ? 1. / 3 : 0.5;
  return static_cast<int>(std::floor(std::pow(double(n), exponent)));
}

// Writes the lattice point of local indices (i, j[, k]) of one rank's block.
// Along an axis, global lattice index x lies at (x / s) * (s + p - 1) + x % s
// (s points per run, runs p apart), computed in 64 bits so that large lattices
// or spacings do not overflow before the conversion to the coordinate type.
template <int DIM, class Coordinate, class MemorySpace>
struct LatticeBlock
{
  Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace> _points;
  int _num_seq;
  int _spacing;
  int _m;
  Kokkos::Array<int, DIM> _block;

  KOKKOS_FUNCTION Coordinate coordinate(int axis, int local) const
  {
    std::int64_t const x = std::int64_t(_m) * _block[axis] + local;
    std::int64_t const s = _num_seq;
    return static_cast<Coordinate>((x / s) * (s + _spacing - 1) + x % s);
  }

  KOKKOS_FUNCTION void operator()(int i, int j) const
  {
    _points(i + std::int64_t(_m) * j) = {coordinate(0, i), coordinate(1, j)};
  }

  KOKKOS_FUNCTION void operator()(int i, int j, int k) const
  {
    std::int64_t const m = _m;
    _points(i + m * j + m * m * k) = {coordinate(0, i), coordinate(1, j),
                                      coordinate(2, k)};
  }
};

} // namespace Details

// The block of rank `comm_rank` out of `comm_size` of the global lattice that
// generateDistributedData describes, without printing anything. The kernel
// runs on a default instance of MemorySpace's execution space; the view is
// returned without waiting for it. Throws Vornex::SearchException when
// parameters.n is negative or parameters.num_seq is below 1.
template <int DIM, class Coordinate, class MemorySpace>
Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace>
generateLatticeBlock(int comm_rank, int comm_size,
                     Parameters const &parameters)
{
  using ExecutionSpace = typename MemorySpace::execution_space;

  int const m = Details::latticePointsPerAxis<DIM>(parameters.n);
  VORNEX_ASSERT(parameters.num_seq >= 1);

  auto const factors = Vornex::Details::closestFactors<DIM>(comm_size);
  Kokkos::Array<int, DIM> block;
  block[0] = comm_rank % factors[0];
  block[1] = (comm_rank / factors[0]) % factors[1];
  if constexpr (DIM == 3)
    block[2] = ((comm_rank / factors[0]) / factors[1]) % factors[2];

  int const num_points = (DIM == 3) ? static_cast<int>(std::pow(m, 3.))
                                    : static_cast<int>(m * m);

  ExecutionSpace space;
  Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace> points(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Benchmark::distributed_data"),
      num_points);

  Kokkos::Array<int, DIM> begin;
  Kokkos::Array<int, DIM> end;
  for (int d = 0; d < DIM; ++d)
  {
    begin[d] = 0;
    end[d] = m;
  }
  Kokkos::parallel_for(
      "Benchmark::generateDistributedData",
      Kokkos::MDRangePolicy<ExecutionSpace, Kokkos::Rank<DIM>,
                            Kokkos::IndexType<int>>(space, begin, end),
      Details::LatticeBlock<DIM, Coordinate, MemorySpace>{
          points, parameters.num_seq, parameters.spacing, m, block});
  return points;
}

} // namespace VornexBenchmark

// cluster_bench's own point cloud: every rank builds its block of one global
// integer lattice, made of cubes (squares in 2-D) of parameters.num_seq points
// per side, 1 apart, with gaps of parameters.spacing between the cubes. The
// ranks are laid out on a grid of closestFactors(number of ranks); each holds
// m^D points, m = floor(n^(1/D)) for n = parameters.n. Rank 0 prints the
// global count. Deterministic; no communication.
template <int DIM, class Coordinate, class MemorySpace>
Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace>
generateDistributedData(MPI_Comm comm,
                        VornexBenchmark::Parameters const &parameters)
{
  int comm_rank;
  MPI_Comm_rank(comm, &comm_rank);
  int comm_size;
  MPI_Comm_size(comm, &comm_size);

  auto points =
      VornexBenchmark::generateLatticeBlock<DIM, Coordinate, MemorySpace>(
          comm_rank, comm_size, parameters);
  if (comm_rank == 0)
    std::printf("n (global)        : %lld\n",
                static_cast<long long>(points.size()) * comm_size);
  return points;
}
