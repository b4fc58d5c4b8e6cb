/*
 * Exercises loading of point data under MPI: binary files cut into one slice per rank, damaged and
 * missing files, text files, and generated points. Rank 0 writes each file into a shared temporary
 * directory; load then runs loadData on every rank with standard output captured and returns the
 * points on the host. Slices, printed lines and exception texts are compared on each rank. Writing
 * files and gathering results are collective, so every rank must reach them in the same order.
 */
#include <Vornex_BenchmarkParameters.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_TestCapture.hpp>
#include <Vornex_TestMPI.hpp>
#include <Vornex_TestPointFiles.hpp>

#include <data.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Vornex_AllocationWatch.hpp"

namespace
{

using MemorySpace = Kokkos::DefaultExecutionSpace::memory_space;

using VornexTest::commRank;
using VornexTest::commSize;

// Every rank's string, gathered on every rank.
std::vector<std::string> allGather(std::string const &text)
{
  // A fixed width lets one MPI_Allgather carry strings of different lengths. Longer text is cut to
  // 511 characters, and since the buffer starts zeroed, each slot keeps a terminating null.
  constexpr int width = 512;
  std::vector<char> all(width * commSize(), '\0');
  std::strncpy(all.data() + width * commRank(), text.c_str(), width - 1);
  MPI_Allgather(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, all.data(), width,
                MPI_CHAR, MPI_COMM_WORLD);
  std::vector<std::string> result;
  for (int r = 0; r < commSize(); ++r)
    result.emplace_back(all.data() + width * r);
  return result;
}

// Point 3 has 2003.25 on axis 2. For k below 1000 the thousands tell the axis and the rest the
// point, so a swapped axis or shifted slice shows; the quarter is exact in float and double alike.
float coordinate(int k, int d) { return 1000 * d + k + 0.25f; }

// A binary point file: the header (count, dimension), then `stored` points.
std::vector<char> binaryFile(int num_points, int dim, int stored)
{
  return VornexTest::binaryPointFile(num_points, dim, stored, coordinate);
}

// Rank 0 writes the files into a directory that all ranks share and removes
// it at the end; every rank waits until the files exist.
class MPIPointFile : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Process ids differ between ranks, so rank 0's id is broadcast to give all of them the same
    // directory name.
    int id = ::getpid();
    MPI_Bcast(&id, 1, MPI_INT, 0, MPI_COMM_WORLD);
    _dir = std::filesystem::temp_directory_path() /
           ("vornex_mpi_point_file_" + std::to_string(id));
    if (commRank() == 0)
      std::filesystem::create_directories(_dir);
  }
  void TearDown() override
  {
    // No rank may still be reading when rank 0 deletes the directory.
    MPI_Barrier(MPI_COMM_WORLD);
    if (commRank() == 0)
      std::filesystem::remove_all(_dir);
  }

  // Collective.
  std::string write(std::string const &name, std::vector<char> const &bytes)
  {
    auto const path = (_dir / name).string();
    if (commRank() == 0)
    {
      // The stream closes at the end of this block, so the bytes are written out before the
      // barrier lets other ranks open the file.
      std::ofstream out(path, std::ios::binary);
      out.write(bytes.data(), bytes.size());
    }
    MPI_Barrier(MPI_COMM_WORLD);
    return path;
  }

  std::filesystem::path _dir;
};

template <int D, class T>
std::vector<Vornex::Point<D, T>>
load(VornexBenchmark::Parameters const &parameters,
     std::string *printed = nullptr)
{
  auto const points = VornexTest::capturingStdout(
      [&] {
        return VornexBenchmark::loadData<D, T, MemorySpace>(MPI_COMM_WORLD,
                                                            parameters);
      },
      printed);
  auto const host =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, points);
  return {host.data(), host.data() + host.size()};
}

// This rank's slice of the file's first n points, as the readers cut it.
template <int D, class T>
void expectSlice(std::string const &path, int num_points, int max_num_points)
{
  int const rank = commRank();
  int const size = commSize();
  VornexBenchmark::Parameters parameters;
  parameters.filename = path;
  parameters.max_num_points = max_num_points;
  auto const points = load<D, T>(parameters);

  int const n = VornexTest::pointsToRead(num_points, max_num_points);
  auto const [first, count] = VornexTest::sliceOf(n, rank, size);
  std::vector<Vornex::Point<D, T>> expected(count);
  for (int k = 0; k < count; ++k)
    for (int d = 0; d < D; ++d)
      expected[k][d] = coordinate(first + k, d);
  EXPECT_EQ(points, expected) << D << "-D, " << path;

  // The slice lengths over all ranks must also add up to n, so no share is dropped or doubled.
  int total = points.size();
  MPI_Allreduce(MPI_IN_PLACE, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(total, n);
}

} // namespace

TEST_F(MPIPointFile, every_rank_reads_its_slice)
{
  auto const path2 = write("2d", binaryFile(10, 2, 10));
  auto const path3 = write("3d", binaryFile(10, 3, 10));
  auto const path4 = write("4d", binaryFile(9, 4, 9));
  // Three points leave some ranks with an empty slice when more than three ranks run.
  auto const path5 = write("5d", binaryFile(3, 5, 3));
  auto const path6 = write("6d", binaryFile(13, 6, 13));
  // The header says 10 points but 11 and one stray byte follow; the reader must take the first 10
  // and ignore the rest.
  auto trailing = binaryFile(10, 2, 11);
  trailing.push_back(7);
  auto const path_trailing = write("trailing", trailing);

  expectSlice<2, float>(path2, 10, -1);
  expectSlice<2, double>(path2, 10, -1);
  expectSlice<3, float>(path3, 10, -1);
  expectSlice<3, double>(path3, 10, 5);
  expectSlice<3, float>(path3, 10, 20);
  expectSlice<4, float>(path4, 9, -1);
  expectSlice<5, double>(path5, 3, 0);
  expectSlice<6, float>(path6, 13, -1);
  expectSlice<2, float>(path_trailing, 10, -1);
}

TEST_F(MPIPointFile, printed_lines)
{
  auto const path = write("3d", binaryFile(10, 3, 10));
  VornexBenchmark::Parameters parameters;
  parameters.filename = path;
  std::string printed;
  auto const points = load<3, float>(parameters, &printed);

  int const rank = commRank();
  int const size = commSize();
  // Every rank prints its own count, tagged with its rank only when there are several; the two
  // lines before it come from rank 0 alone.
  std::string const count_line =
      (size > 1 ? "[" + std::to_string(rank) + "]: " : std::string()) +
      "read in " + std::to_string(points.size()) + " 3D points\n";
  if (rank == 0)
    EXPECT_EQ(printed, "filename          : " + path +
                           " [binary, max_pts = -1]\nreading in \"" + path +
                           "\" in binary mode\n" + count_line);
  else
    EXPECT_EQ(printed, count_line);
}

TEST_F(MPIPointFile, damaged_files_fail_alike_on_every_rank)
{
  std::string const at = ", failed at benchmarks/cluster/data_timpl:";
  struct Case
  {
    std::string name;
    std::vector<char> bytes;
    std::string message;
  };
  auto const valid = binaryFile(10, 3, 10);
  auto const first = [](std::vector<char> bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
  };
  // Counts that are too large must fail on the file size: INT_MAX points of 12 bytes need about
  // 25.8 GB, a product that does not fit in 32 bits. The last case stores 15 points of 2 floats,
  // 120 bytes, just what 10 points of 3 floats need, so it passes the size check and is left for
  // the dimension check to reject.
  Case const cases[] = {
      {"short_header", first(binaryFile(1 << 20, 3, 0), 6),
       "file_size >= header_size" + at},
      {"negative_count", binaryFile(-10, 3, 10), "num_points >= 0" + at},
      {"truncated", first(valid, valid.size() - 4),
       "file_size >= header_size + point_size * num_points" + at},
      {"count_beyond_the_file", binaryFile(1 << 22, 3, 10),
       "file_size >= header_size + point_size * num_points" + at},
      {"largest_count", binaryFile(INT_MAX, 3, 10),
       "file_size >= header_size + point_size * num_points" + at},
      {"other_dimension", binaryFile(10, 2, 15), "dim == DIM" + at + "101."},
  };
  for (auto const &c : cases)
  {
    VornexBenchmark::Parameters parameters;
    parameters.filename = write(c.name, c.bytes);
    std::string what = "(nothing thrown)";
    VornexTest::AllocationWatch watch;
    try
    {
      load<3, float>(parameters);
    }
    catch (Vornex::SearchException const &e)
    {
      what = e.what();
    }
    // Every file above promises at least a million points.
    EXPECT_LT(watch.largest(), 1u << 20) << c.name;
    // rfind from position 0 matches only at the start, so this tests a prefix; the first five
    // cases leave the number after the colon open.
    EXPECT_EQ(what.rfind("Vornex exception: " + c.message, 0), 0u)
        << c.name << ": " << what;
    // The checks above are EXPECT, which do not return, so a rank with a failure still joins this
    // collective gather.
    for (auto const &other : allGather(what))
      EXPECT_EQ(other, what) << c.name;
  }
}

TEST_F(MPIPointFile, missing_file)
{
  // Only the path is built; nothing is written there.
  auto const path = (_dir / "missing").string();
  std::string what = "(nothing thrown)";
  try
  {
    VornexBenchmark::getDataDimension(path, true);
  }
  catch (std::runtime_error const &e)
  {
    what = e.what();
  }
  EXPECT_EQ(what, "Error reading file \"" + path + "\"");

  VornexBenchmark::Parameters parameters;
  parameters.filename = path;
  what = "(nothing thrown)";
  try
  {
    load<2, double>(parameters);
  }
  catch (Vornex::SearchException const &e)
  {
    what = e.what();
  }
  EXPECT_EQ(what, "Vornex exception: input.good(), failed at "
                  "benchmarks/cluster/data_timpl:81.");
}

TEST_F(MPIPointFile, text_files_need_one_rank)
{
  // The text holds the count 3, the dimension 2 and then the coordinates of three points.
  std::string const text = "3 2  1 2  3 4  5 6";
  VornexBenchmark::Parameters parameters;
  parameters.filename = write("points.txt", {text.begin(), text.end()});
  parameters.binary = false;
  if (commSize() == 1)
  {
    using Point = Vornex::Point<2, float>;
    // The extra parentheses keep the commas in the template arguments and braces from splitting
    // the macro's arguments.
    EXPECT_EQ((load<2, float>(parameters)),
              (std::vector<Point>{{1, 2}, {3, 4}, {5, 6}}));
    return;
  }
  std::string what = "(nothing thrown)";
  std::string printed;
  try
  {
    // The check of printed below needs the captured text even though load throws.
    load<2, float>(parameters, &printed);
  }
  catch (std::runtime_error const &e)
  {
    what = e.what();
  }
  EXPECT_EQ(what, "Distributed reading only works with binary files");
  if (commRank() == 0)
    EXPECT_EQ(printed, "filename          : " + parameters.filename +
                           " [text, max_pts = -1]\n");
  else
    EXPECT_EQ(printed, "");
}

TEST_F(MPIPointFile, generated_points_are_the_same_on_every_rank)
{
  // No filename is set, which makes loadData generate the points instead of reading them.
  VornexBenchmark::Parameters parameters;
  parameters.n = 300;
  parameters.dim = 3;
  std::string printed;
  auto const points = load<3, double>(parameters, &printed);
  ASSERT_EQ(points.size(), 300u);

  std::string const generated = "Generated 300 3D points\n";
  if (commRank() == 0)
    EXPECT_EQ(printed,
              "generator         : n = 300, dim = 3, density = constant\n" +
                  generated);
  else
    EXPECT_EQ(printed, generated);

  std::vector<double> all(points.size() * 3 * commSize());
  MPI_Allgather(points.data(), points.size() * 3, MPI_DOUBLE, all.data(),
                points.size() * 3, MPI_DOUBLE, MPI_COMM_WORLD);
  // Compares each block with rank 0's for exact equality, with no tolerance; a single rank has
  // nothing to compare.
  for (int r = 1; r < commSize(); ++r)
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + points.size() * 3,
                           all.begin() + r * points.size() * 3))
        << "rank " << r;
}
