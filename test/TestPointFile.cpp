/*
 * Tests the point file loader, the header-only dimension query and the sampling of points against
 * files the tests write themselves. Each file's coordinates come from one formula, so the points
 * any rank should receive can be recomputed from their index instead of being stored. The fixture
 * owns a temporary directory; a test writes a file there, loads it through a wrapper that captures
 * standard output, and compares points, printed lines or exception text. Ranks are simulated by
 * calling the loader in turn with different rank and size arguments, so no parallel launcher is
 * involved. The sampling test needs no file and works on points in memory.
 */
#include <Vornex_BenchmarkParameters.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_TestCapture.hpp>
#include <Vornex_TestPointFiles.hpp>

#include <data.hpp>

#include "Vornex_AllocationWatch.hpp"

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{

using VornexTest::AllocationWatch;
using MemorySpace = Kokkos::DefaultExecutionSpace::memory_space;

// The coordinates of point k, axis d, of every file below: exact in float,
// and different for every point and axis.
float coordinate(int k, int d) { return k + 0.125f * d - 0.5f; }

// A binary point file: the header, then `stored` points of `dim` coordinates.
std::vector<char> binaryFile(int num_points, int dim, int stored)
{
  // The header count and the stored count are passed separately, so a file can promise more or
  // fewer points than it holds. For example, 10 promised and 12 stored leaves two surplus points
  // at the end.
  return VornexTest::binaryPointFile(num_points, dim, stored, coordinate);
}

// Gives each test a directory of its own making and removes it with all its files afterwards, also
// when an expectation failed.
class PointFile : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The process id keeps test processes that run at the same time on one machine from writing
    // into, or deleting, each other's directory.
    _dir = std::filesystem::temp_directory_path() /
           ("vornex_point_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(_dir);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }

  // Returns the full path as a string, the form the loader takes. A second write under the same
  // name replaces the earlier contents.
  std::string write(std::string const &name, std::vector<char> const &bytes)
  {
    auto const path = (_dir / name).string();
    // Binary mode keeps the bytes as given on platforms that translate line ends. The stream is
    // closed when the function returns, so the file is complete before a caller opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), bytes.size());
    return path;
  }
  std::string writeText(std::string const &name, std::string const &text)
  {
    return write(name, std::vector<char>(text.begin(), text.end()));
  }

  std::filesystem::path _dir;
};

// Reads with printing captured; the output goes to *printed.
template <class Point>
std::vector<Point> read(std::string const &path, bool binary,
                        int max_num_points, int rank, int size,
                        std::string *printed = nullptr)
{
  // The missing-file and text-file tests read *printed after loadData has thrown, so they depend
  // on the capture being handed over on that path too, not only on a normal return.
  return VornexTest::capturingStdout(
      [&] {
        return VornexBenchmark::loadData<Point>(path, binary, max_num_points,
                                                rank, size);
      },
      printed);
}

// Rebuilds the slice of `count` points starting at index `first`. For first = 3, the third
// coordinate of the first result is 3 + 0.25 - 0.5 = 2.75. The value is computed in float and then
// converted to the point's coordinate type, so the same function serves float and double points.
template <class Point>
std::vector<Point> expectedPoints(int first, int count)
{
  constexpr int D = Vornex::GeometryTraits::dimension_v<Point>;
  std::vector<Point> points(count);
  for (int k = 0; k < count; ++k)
    for (int d = 0; d < D; ++d)
      points[k][d] = coordinate(first + k, d);
  return points;
}

// Expects every rank of every size from 1 to 4 to read its slice of a valid
// file exactly, in single and double precision.
template <int D>
void expectSlices(std::string const &path, int num_points, int max_num_points)
{
  // The limit is applied before the points are divided among the ranks, so ten points with a limit
  // of 5 on two ranks are split as five points.
  int const n = VornexTest::pointsToRead(num_points, max_num_points);
  for (int size = 1; size <= 4; ++size)
  {
    // Adding up the slice sizes checks that together the ranks read n points, in addition to the
    // comparison of each single slice.
    int total = 0;
    for (int rank = 0; rank < size; ++rank)
    {
      auto const [first, count] = VornexTest::sliceOf(n, rank, size);
      auto const single = read<Vornex::Point<D, float>>(path, true,
                                                         max_num_points, rank,
                                                         size);
      EXPECT_EQ(single, (expectedPoints<Vornex::Point<D, float>>(first, count)))
          << D << "-D, rank " << rank << " of " << size;
      // The coordinates are exact in float, so widening them to double loses nothing and the
      // comparison needs no tolerance.
      auto const widened = read<Vornex::Point<D, double>>(path, true,
                                                           max_num_points,
                                                           rank, size);
      EXPECT_EQ(widened,
                (expectedPoints<Vornex::Point<D, double>>(first, count)))
          << D << "-D, rank " << rank << " of " << size;
      total += single.size();
    }
    EXPECT_EQ(total, n);
  }
}

// Expects every rank to throw the same exception, whose text begins with
// "Vornex exception: " and `message`.
template <int D>
void expectFailure(std::string const &path, bool binary, int size,
                   std::string const &message)
{
  // Holds the text from rank 0, against which the later ranks are compared in full. This includes
  // the line number at the end, which `message` may leave out.
  std::string first_what;
  for (int rank = 0; rank < size; ++rank)
  {
    // Created anew for each rank and before the read, so that the check after the catch block
    // covers this rank's allocations.
    AllocationWatch watch;
    try
    {
      read<Vornex::Point<D, double>>(path, binary, -1, rank, size);
      ADD_FAILURE() << path << " accepted on rank " << rank << " of " << size;
    }
    catch (Vornex::SearchException const &e)
    {
      std::string const what = e.what();
      // rfind with position 0 can only match at the start, so this is a prefix test: 0 means the
      // text begins with the message, and anything else gives npos.
      EXPECT_EQ(what.rfind("Vornex exception: " + message, 0), 0u)
          << path << ", rank " << rank << " of " << size << ": " << what;
      if (rank == 0)
        first_what = what;
      EXPECT_EQ(what, first_what) << path << ", rank " << rank;
    }
    // The bad files promise at least a million points: nothing near their
    // size may have been allocated.
    EXPECT_LT(watch.largest(), 1u << 20) << path;
  }
}

} // namespace

TEST_F(PointFile, valid_binary_files_give_every_rank_its_slice)
{
  // The counts mostly do not divide evenly by the sizes tried, which exercises the larger last
  // slice. The three points of the 5-D file on four ranks also leave the first three ranks with
  // nothing.
  auto const path2 = write("2d", binaryFile(10, 2, 10));
  auto const path3 = write("3d", binaryFile(10, 3, 10));
  auto const path4 = write("4d", binaryFile(7, 4, 7));
  auto const path5 = write("5d", binaryFile(3, 5, 3));
  auto const path6 = write("6d", binaryFile(11, 6, 11));
  // Bytes after the promised points are ignored.
  auto trailing = binaryFile(10, 3, 12);
  // The surplus is two whole points and one more byte, so it is not a multiple of the point size
  // either.
  trailing.push_back(42);
  auto const path_trailing = write("trailing", trailing);
  // A header that promises zero points is valid input: every rank gets an empty vector and no
  // exception.
  auto const path_empty = write("empty", binaryFile(0, 3, 0));

  expectSlices<2>(path2, 10, -1);
  expectSlices<3>(path3, 10, -1);
  expectSlices<4>(path4, 7, -1);
  expectSlices<5>(path5, 3, -1);
  expectSlices<6>(path6, 11, -1);
  expectSlices<3>(path_trailing, 10, -1);
  expectSlices<3>(path_empty, 0, -1);
  // A limit below the count cuts the points short; none at or above it, and
  // none that is not positive, does.
  for (int limit : {5, 1, 0, -1, 10, 20})
    expectSlices<3>(path3, 10, limit);
}

// Spells out the expected slices as literal numbers, so the division is also checked independently
// of the sliceOf helper that expectSlices relies on.
TEST_F(PointFile, slices_of_ten_points)
{
  auto const path = write("3d", binaryFile(10, 3, 10));
  using Point = Vornex::Point<3, float>;
  struct Case
  {
    int size;
    int max_num_points;
    std::vector<std::pair<int, int>> slices; // first point and count per rank
  };
  // Each rank gets the rounded-down quotient and the last one also takes the remainder. Ten points
  // on four ranks give 10 / 4 = 2 for ranks 0 to 2, and 2 + 2 = 4 for rank 3, starting at index 6.
  Case const cases[] = {
      {3, -1, {{0, 3}, {3, 3}, {6, 4}}},
      {4, -1, {{0, 2}, {2, 2}, {4, 2}, {6, 4}}},
      {2, 5, {{0, 2}, {2, 3}}},
  };
  for (auto const &c : cases)
    for (int rank = 0; rank < c.size; ++rank)
      EXPECT_EQ(read<Point>(path, true, c.max_num_points, rank, c.size),
                expectedPoints<Point>(c.slices[rank].first,
                                      c.slices[rank].second))
          << "rank " << rank << " of " << c.size;

  // Three points on four ranks: only the last rank reads any.
  auto const three = write("three", binaryFile(3, 3, 3));
  std::string printed;
  // Here 3 / 4 rounds down to 0, so rank 1 has an empty slice, yet it still prints its count line.
  EXPECT_TRUE(read<Point>(three, true, -1, 1, 4, &printed).empty());
  EXPECT_EQ(printed, "[1]: read in 0 3D points\n");
  EXPECT_EQ(read<Point>(three, true, -1, 3, 4, &printed),
            expectedPoints<Point>(0, 3));
  EXPECT_EQ(printed, "[3]: read in 3 3D points\n");
}

TEST_F(PointFile, printed_lines)
{
  auto const path = write("3d", binaryFile(10, 3, 10));
  std::string printed;
  // With a single rank the count line has no rank prefix.
  read<Vornex::Point<3, float>>(path, true, -1, 0, 1, &printed);
  EXPECT_EQ(printed, "reading in \"" + path +
                         "\" in binary mode\nread in 10 3D points\n");
  // With several ranks, rank 0 alone announces the file, and each count line carries the rank and
  // the size of that rank's own slice, not the total.
  read<Vornex::Point<3, float>>(path, true, -1, 0, 3, &printed);
  EXPECT_EQ(printed, "reading in \"" + path +
                         "\" in binary mode\n[0]: read in 3 3D points\n");
  read<Vornex::Point<3, float>>(path, true, -1, 2, 3, &printed);
  EXPECT_EQ(printed, "[2]: read in 4 3D points\n");
}

TEST_F(PointFile, damaged_binary_files_fail_on_every_rank)
{
  // Most expected messages stop before the line number, which the prefix test in expectFailure
  // allows. The dimension cases add 101, and the text file test expects the same number, so both
  // formats must fail at the same check.
  std::string const at = ", failed at benchmarks/cluster/data_timpl:";
  auto const valid = binaryFile(10, 3, 10);
  // Takes the bytes by value, so cutting them down to n leaves `valid` whole for the other cases.
  auto const first = [](std::vector<char> bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
  };
  struct Case
  {
    std::string name;
    std::vector<char> bytes;
    std::string message;
  };
  // The cases also fix the order and the arithmetic of the checks. The file with another dimension
  // has no body at all, yet must report the dimension, so that check comes before the size check.
  // With INT_MAX points of 12 bytes, a 32-bit product would wrap to -12 and make the required size
  // look tiny, so the expected message needs a wider type.
  Case const cases[] = {
      {"no_header", {}, "file_size >= header_size" + at},
      {"count_only", first(VornexTest::pointFileHeader(1 << 20, 3), 4),
       "file_size >= header_size" + at},
      {"seven_bytes", first(VornexTest::pointFileHeader(1 << 20, 3), 7),
       "file_size >= header_size" + at},
      {"negative_count", binaryFile(-5, 3, 10), "num_points >= 0" + at},
      {"most_negative_count", binaryFile(INT_MIN, 3, 0),
       "num_points >= 0" + at},
      {"one_byte_short", first(valid, valid.size() - 1),
       "file_size >= header_size + point_size * num_points" + at},
      {"count_beyond_the_file", binaryFile(1 << 20, 3, 10),
       "file_size >= header_size + point_size * num_points" + at},
      {"largest_count", binaryFile(INT_MAX, 3, 10),
       "file_size >= header_size + point_size * num_points" + at},
      {"other_dimension", binaryFile(1 << 20, 4, 0), "dim == DIM" + at + "101."},
      {"negative_dimension", binaryFile(10, -3, 10),
       "dim == DIM" + at + "101."},
  };
  for (auto const &c : cases)
  {
    auto const path = write(c.name, c.bytes);
    for (int size = 1; size <= 4; ++size)
      expectFailure<3>(path, true, size, c.message);
  }
}

TEST_F(PointFile, missing_file)
{
  // The path is only composed, never written, so opening it must fail.
  auto const path = (_dir / "missing").string();
  std::string printed;
  try
  {
    read<Vornex::Point<2, float>>(path, true, -1, 0, 2, &printed);
    ADD_FAILURE() << "a missing file was read";
  }
  catch (Vornex::SearchException const &e)
  {
    EXPECT_STREQ(e.what(), "Vornex exception: input.good(), failed at "
                           "benchmarks/cluster/data_timpl:81.");
  }
  // The input line comes before the file is opened.
  EXPECT_EQ(printed, "reading in \"" + path + "\" in binary mode\n");

  try
  {
    // The dimension query reports failures as std::runtime_error with the path in the text, unlike
    // the loader, whose failed checks throw SearchException.
    VornexBenchmark::getDataDimension(path, true);
    ADD_FAILURE() << "a missing file has a dimension";
  }
  catch (std::runtime_error const &e)
  {
    EXPECT_EQ(e.what(), "Error reading file \"" + path + "\"");
  }
}

TEST_F(PointFile, dimension_from_the_header)
{
  EXPECT_EQ(VornexBenchmark::getDataDimension(
                write("5d", binaryFile(3, 5, 3)), true),
            5);
  // Only the header is read: a damaged body does not matter here.
  EXPECT_EQ(VornexBenchmark::getDataDimension(
                write("short", binaryFile(100, 2, 1)), true),
            2);
  // The dimension is the second number of the text. Leading blanks and the line break are skipped,
  // and the missing points after the header do not matter.
  EXPECT_EQ(VornexBenchmark::getDataDimension(
                writeText("text", "  4\n3 1 2 3"), false),
            3);

  // Two headers are too short in binary mode, and two fail in text mode: "10 " ends before the
  // second number, and "a 3" already fails at the first.
  for (auto const &[name, bytes, binary] :
       {std::tuple{"empty", std::vector<char>{}, true},
        std::tuple{"seven", std::vector<char>(7, 1), true},
        std::tuple{"one_number", std::vector<char>{'1', '0', ' '}, false},
        std::tuple{"not_a_number", std::vector<char>{'a', ' ', '3'}, false}})
  {
    auto const path = write(name, bytes);
    try
    {
      VornexBenchmark::getDataDimension(path, binary);
      ADD_FAILURE() << name << " has a dimension";
    }
    catch (std::runtime_error const &e)
    {
      EXPECT_EQ(e.what(), "Error reading the header of file \"" + path + "\"");
    }
  }
}

TEST_F(PointFile, text_files)
{
  using Point = Vornex::Point<3, float>;
  // Line breaks carry no meaning: the third and fourth points share a line. The header asks for 4
  // * 3 = 12 coordinates, so the last three numbers are surplus and ignored.
  auto const path = writeText("points.txt", "4 3\n0 1 2\n3.5 -4 5\n"
                                            "6 7 8 9 10 11\n12 13 14");
  std::string printed;
  EXPECT_EQ(read<Point>(path, false, -1, 0, 1, &printed),
            (std::vector<Point>{{0, 1, 2}, {3.5, -4, 5}, {6, 7, 8},
                                {9, 10, 11}}));
  EXPECT_EQ(printed, "reading in \"" + path +
                         "\" in text mode\nread in 4 3D points\n");
  // The limit works for text files as well and keeps the first points in file order.
  EXPECT_EQ(read<Point>(path, false, 2, 0, 1),
            (std::vector<Point>{{0, 1, 2}, {3.5, -4, 5}}));

  // Coordinates are single precision, also when read as double.
  auto const tenth = writeText("tenth.txt", "1 2 0.1 -0.3");
  // Neither 0.1 nor -0.3 is exact in binary, so double(0.1f) differs from 0.1 and the comparison
  // would fail if the text were parsed as double.
  EXPECT_EQ((read<Vornex::Point<2, double>>(tenth, false, -1, 0, 1)),
            (std::vector<Vornex::Point<2, double>>{{double(0.1f),
                                                     double(-0.3f)}}));

  // Several ranks may read binary files only; nothing is printed.
  for (int rank : {0, 1})
  {
    try
    {
      read<Point>(path, false, -1, rank, 2, &printed);
      ADD_FAILURE() << "a text file was read by rank " << rank << " of 2";
    }
    catch (std::runtime_error const &e)
    {
      EXPECT_STREQ(e.what(), "Distributed reading only works with binary files");
    }
    // `printed` still held the lines of the first read when the loop began, so an empty string
    // also shows that it was overwritten although the read threw.
    EXPECT_EQ(printed, "");
  }
}

TEST_F(PointFile, damaged_text_files)
{
  std::string const at = ", failed at benchmarks/cluster/data_timpl:";
  struct Case
  {
    std::string name;
    std::string text;
    std::string message;
  };
  // "fewer_numbers" promises 2 * 3 = 6 coordinates and has 5. The case with a million promised
  // points and one stored also meets the allocation limit in expectFailure, so the loader may not
  // reserve space from the header count alone.
  Case const cases[] = {
      {"empty", "", "header_read" + at},
      {"count_only", "1000000", "header_read" + at},
      {"garbage", "x 3 1 2 3", "header_read" + at},
      {"negative_count", "-2 3 1 2 3", "num_points >= 0" + at},
      {"other_dimension", "1 2 1 2", "dim == DIM" + at + "101."},
      {"fewer_numbers", "2 3 1 2 3 4 5", "coordinate_read" + at},
      {"count_beyond_the_text", "1000000 3 1 2 3",
       "coordinate_read" + at},
      {"not_a_number", "2 3 1 2 3 4 five 6", "coordinate_read" + at},
  };
  // The size is 1 because text files are refused for several ranks before their contents matter.
  for (auto const &c : cases)
    expectFailure<3>(writeText(c.name, c.text), false, 1, c.message);
}

// Covers the overload that takes parameters and returns a Kokkos view: its label, contents,
// sampling and printed summary.
TEST_F(PointFile, loader_views_and_samples)
{
  auto const path = write("3d", binaryFile(10, 3, 10));
  VornexBenchmark::Parameters parameters;
  parameters.filename = path;

  // Must exist before the first load, since it can only record allocations made during its
  // lifetime.
  VornexTest::LabelRecorder recorder;
  ::testing::internal::CaptureStdout();
  auto const all =
      VornexBenchmark::loadData<3, double, MemorySpace>(parameters);
  // The same parameters object is reused, so the two loads differ in nothing but the number of
  // samples.
  parameters.num_samples = 3;
  auto const sampled =
      VornexBenchmark::loadData<3, double, MemorySpace>(parameters);
  auto const printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(all.label(), "Benchmark::primitives");
  EXPECT_TRUE(recorder.contains(VornexTest::LabelRecorder::Kind::Allocation,
                                "Benchmark::primitives"));
  using Point = Vornex::Point<3, double>;
  // The views live in the default execution space's memory, which the host may be unable to read,
  // so they are compared through a host mirror.
  auto const host_all =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, all);
  EXPECT_EQ(std::vector<Point>(host_all.data(), host_all.data() + 10),
            expectedPoints<Point>(0, 10));
  auto const host_sampled =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, sampled);
  auto const expected = expectedPoints<Point>(0, 10);
  // Indices 0, 3 and 8 are the same choice that the sampling test below expects for N = 10 and M =
  // 3.
  EXPECT_EQ(std::vector<Point>(host_sampled.data(), host_sampled.data() + 3),
            (std::vector<Point>{expected[0], expected[3], expected[8]}));
  // Both loads report 10 points, because the whole file is read first and the sample is taken from
  // it afterwards.
  EXPECT_EQ(printed,
            "filename          : " + path + " [binary, max_pts = -1]\n"
            "samples           : -1\n"
            "reading in \"" + path + "\" in binary mode\n"
            "read in 10 3D points\n"
            "filename          : " + path + " [binary, max_pts = -1]\n"
            "samples           : 3\n"
            "reading in \"" + path + "\" in binary mode\n"
            "read in 10 3D points\n");
}

TEST(SampleData, selection_sampling)
{
  using Point = Vornex::Point<2, float>;
  // Point i is (i, -i), so `indices` can recover from a sample which input positions were chosen.
  auto const points = [](int n) {
    std::vector<Point> result;
    for (int i = 0; i < n; ++i)
      result.push_back({float(i), -float(i)});
    return result;
  };
  auto const indices = [](std::vector<Point> const &sample) {
    std::vector<int> result;
    for (auto const &p : sample)
      result.push_back(int(p[0]));
    return result;
  };
  struct Case
  {
    int n;
    int m;
    std::vector<int> expected;
  };
  // The fixed index lists require the selection to be the same on every run. Samples keep the
  // input order without repeats, and M = N returns every point.
  Case const cases[] = {
      {10, 3, {0, 3, 8}},
      {5, 2, {0, 2}},
      {10, 9, {0, 1, 2, 3, 4, 5, 7, 8, 9}},
      {4, 4, {0, 1, 2, 3}},
      {10, 1, {0}},
      {1, 1, {0}},
  };
  for (auto const &c : cases)
    EXPECT_EQ(indices(VornexBenchmark::sampleData(points(c.n), c.m)),
              c.expected)
        << "N " << c.n << ", M " << c.m;

  // M must lie between 1 and N. The pairs break this with zero, a negative number, one more than
  // N, and an empty input, for which no M is valid.
  for (auto const &[n, m] : {std::pair{10, 0}, {10, -1}, {3, 4}, {0, 1}})
  {
    try
    {
      VornexBenchmark::sampleData(points(n), m);
      ADD_FAILURE() << "N " << n << ", M " << m << " accepted";
    }
    catch (Vornex::SearchException const &e)
    {
      // Searches anywhere in the text, so neither the prefix nor the line number after the colon
      // is fixed here.
      EXPECT_NE(std::string(e.what()).find(
                    "1 <= M && M <= N, failed at benchmarks/cluster/data_timpl:"),
                std::string::npos)
          << e.what();
    }
  }
}
