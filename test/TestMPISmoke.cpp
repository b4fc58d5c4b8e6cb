#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <numeric>
#include <vector>

// Every rank contributes its rank through a device view: checks that MPI and
// Kokkos start together and that host buffers cross between ranks.
TEST(MPISmoke, all_gather_of_device_reduction)
{
  int rank = -1;
  int size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);

  Kokkos::View<int *> v("Test::v", rank + 1);
  Kokkos::deep_copy(v, 1);
  int local = 0;
  Kokkos::parallel_reduce(
      "Test::sum", v.extent(0),
      KOKKOS_LAMBDA(int i, int &s) { s += v(i); }, local);
  EXPECT_EQ(local, rank + 1);

  std::vector<int> all(size);
  all[rank] = local;
  MPI_Allgather(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, all.data(), 1, MPI_INT,
                MPI_COMM_WORLD);
  std::vector<int> expected(size);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
}
