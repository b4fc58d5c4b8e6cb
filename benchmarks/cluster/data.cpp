/*
 * Reads the dimension from a point file's header and compiles the data templates for a fixed set
 * of point types. getDataDimension lets a caller learn the dimension at run time, before it
 * chooses which loadData instantiation to call. The macros below generate those instantiations for
 * each supported dimension with float and double coordinates.
 */
#include <data.hpp>
#include <data_timpl.hpp>

#include <Kokkos_Core.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

namespace VornexBenchmark
{

int getDataDimension(std::string const &filename, bool binary)
{
  std::ifstream input(filename, binary ? std::ios::in | std::ios::binary
                                       : std::ios::in);
  // Catches a file that could not be opened, apart from the header error below.
  if (!input.good())
    throw std::runtime_error("Error reading file \"" + filename + "\"");

  // The point count comes first in the header, so it has to be read to reach the dimension, and is
  // then dropped.
  int num_points = 0;
  int dim = 0;
  if (binary)
  {
    // Two raw ints in the machine's own size and byte order; nothing is converted.
    input.read(reinterpret_cast<char *>(&num_points), sizeof(int));
    input.read(reinterpret_cast<char *>(&dim), sizeof(int));
  }
  else
  {
    // A text header starting with "1000 3" returns 3.
    input >> num_points >> dim;
  }
  // One check covers both reads, because a stream that failed on the first also fails on the
  // second. The dimension's range is left to the caller.
  if (!input)
    throw std::runtime_error("Error reading the header of file \"" +
                             filename + "\"");
  return dim;
}

} // namespace VornexBenchmark

// Each signature must match its template's declaration, or the instantiation does not compile.
// Several entries do not depend on MemorySpace, so expanding this twice for one DIM and Coordinate
// with different memory spaces would define them twice.
#define VORNEX_BENCHMARK_INSTANTIATE_DATA(DIM, Coordinate, MemorySpace)        \
  template std::vector<Vornex::Point<DIM, Coordinate>>                         \
  VornexBenchmark::loadData<Vornex::Point<DIM, Coordinate>>(                   \
      std::string const &, bool, int, int, int);                               \
  template Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace>         \
  VornexBenchmark::loadData<DIM, Coordinate, MemorySpace>(                     \
      MPI_Comm, VornexBenchmark::Parameters const &);                          \
  template Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace>         \
  VornexBenchmark::loadData<DIM, Coordinate, MemorySpace>(                     \
      VornexBenchmark::Parameters const &);                                    \
  template Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace>         \
  VornexBenchmark::vec2view<MemorySpace, Vornex::Point<DIM, Coordinate>>(      \
      std::vector<Vornex::Point<DIM, Coordinate>> const &,                     \
      std::string const &);                                                    \
  template std::vector<Vornex::Point<DIM, Coordinate>>                         \
  VornexBenchmark::sampleData<Vornex::Point<DIM, Coordinate>>(                 \
      std::vector<Vornex::Point<DIM, Coordinate>> const &, int);               \
  template std::vector<Vornex::Point<DIM, Coordinate>>                         \
  VornexBenchmark::GanTao<Vornex::Point<DIM, Coordinate>>(int, bool, int, int, \
                                                          double);             \
  template Vornex::Point<DIM, Coordinate>                                      \
  VornexBenchmark::randomDomainPoint<Vornex::Point<DIM, Coordinate>>(          \
      std::minstd_rand0 &, double);                                            \
  template Vornex::Point<DIM, Coordinate>                                      \
  VornexBenchmark::randomBallPoint<Vornex::Point<DIM, Coordinate>>(            \
      std::minstd_rand0 &, Vornex::Point<DIM, Coordinate> const &, double);

// Uses the default execution space's memory, the same space that cluster_bench asks for.
#define VORNEX_BENCHMARK_INSTANTIATE_DATA_DIM(DIM)                             \
  VORNEX_BENCHMARK_INSTANTIATE_DATA(                                           \
      DIM, float, Kokkos::DefaultExecutionSpace::memory_space)                 \
  VORNEX_BENCHMARK_INSTANTIATE_DATA(                                           \
      DIM, double, Kokkos::DefaultExecutionSpace::memory_space)

// No semicolon follows, as the expansion ends with its own. A further dimension needs a line here.
VORNEX_BENCHMARK_INSTANTIATE_DATA_DIM(2)
VORNEX_BENCHMARK_INSTANTIATE_DATA_DIM(3)
VORNEX_BENCHMARK_INSTANTIATE_DATA_DIM(4)
VORNEX_BENCHMARK_INSTANTIATE_DATA_DIM(5)
VORNEX_BENCHMARK_INSTANTIATE_DATA_DIM(6)
