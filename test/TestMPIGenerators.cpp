/*
 * Checks that the points generated for a distributed run fill one global lattice without gaps or
 * overlaps. Each rank generates its block, the blocks are gathered on every rank, and every rank
 * counts how often each lattice point occurs. The gather is collective, so all ranks must run the
 * same cases in the same order.
 */
#include <Vornex_BenchmarkParameters.hpp>
#include <Vornex_ClosestFactors.hpp>
#include <Vornex_LatticeGenerator.hpp>
#include <Vornex_Point.hpp>

#include <Vornex_TestMPI.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

using MemorySpace = Kokkos::DefaultExecutionSpace::memory_space;

// Anything but float maps to MPI_DOUBLE, so T must be float or double.
template <class T>
MPI_Datatype mpiType()
{
  return std::is_same_v<T, float> ? MPI_FLOAT : MPI_DOUBLE;
}

template <class T>
class MPILatticeGenerator : public ::testing::Test
{};
using Coordinates = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MPILatticeGenerator, Coordinates);

// With spacing 1 the lattice is unbroken (coordinate = global lattice index),
// so the blocks of all ranks together must be exactly the integer points of
// a box of m * factors[d] points per axis, each once.
template <int D, class T>
void checkGlobalLattice(int n)
{
  int const rank = VornexTest::commRank();
  int const size = VornexTest::commSize();

  VornexBenchmark::Parameters parameters;
  parameters.n = n;
  parameters.num_seq = 3;
  parameters.spacing = 1;
  ::testing::internal::CaptureStdout();
  auto const points =
      generateDistributedData<D, T, MemorySpace>(MPI_COMM_WORLD, parameters);
  auto const printed = ::testing::internal::GetCapturedStdout();
  auto const host =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, points);

  // Rounding down turns n = 10 in 2-D into m = 3, so 9 points per rank. The cube root of 64 can
  // come out of pow just below 4, and m is then 3, not 4.
  int const m = (D == 3) ? int(std::floor(std::pow(double(n), 1. / 3)))
                         : int(std::floor(std::pow(double(n), 0.5)));
  int per_rank = 1;
  for (int d = 0; d < D; ++d)
    per_rank *= m;
  ASSERT_EQ(int(host.size()), per_rank);
  if (rank == 0)
    EXPECT_EQ(printed, "n (global)        : " +
                           std::to_string(per_rank * size) + "\n");
  else
    EXPECT_EQ(printed, "");

  std::vector<T> all(std::size_t(per_rank) * D * size);
  MPI_Allgather(host.data(), per_rank * D, mpiType<T>(), all.data(),
                per_rank * D, mpiType<T>(), MPI_COMM_WORLD);

  auto const factors = Vornex::Details::closestFactors<D>(size);
  std::array<int, D> extent;
  int total = 1;
  for (int d = 0; d < D; ++d)
  {
    extent[d] = m * factors[d];
    total *= extent[d];
  }
  ASSERT_EQ(total, per_rank * size);
  std::vector<int> seen(total, 0);
  for (int i = 0; i < per_rank * size; ++i)
  {
    // The first axis varies fastest: with extents 6 and 3, point (4, 2) has index 4 + 2 * 6 = 16.
    int index = 0;
    int stride = 1;
    bool inside = true;
    for (int d = 0; d < D; ++d)
    {
      T const x = all[std::size_t(i) * D + d];
      inside = inside && x >= 0 && x < extent[d] && x == int(x);
      index += int(x) * stride;
      stride *= extent[d];
    }
    // Stops before an index computed from an outside point can reach seen.
    ASSERT_TRUE(inside) << "point " << i;
    ++seen[index];
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(),
                          [](int count) { return count == 1; }));
}

} // namespace

TYPED_TEST(MPILatticeGenerator, blocks_tile_the_global_lattice)
{
  using T = TypeParam;
  checkGlobalLattice<2, T>(10);
  checkGlobalLattice<3, T>(64);
  checkGlobalLattice<3, T>(1);
  // Zero points per rank: the gather moves nothing and the count check holds for an empty list.
  checkGlobalLattice<2, T>(0);
}
