/*
 * Brings a benchmark's points into a device view, either from a point file or from a seeded random
 * walk. The two overloads that take Parameters choose the source by whether a file name is set;
 * both sources fill a host vector first, which vec2view then copies to the device. Ranks exchange
 * no data while reading, since each works out its own slice from the same header. The generator's
 * helpers advance engines passed to them by reference, so changing the order or number of draws
 * changes the cloud.
 */
#pragma once

#include <Vornex_Exception.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Point.hpp>

#include <data.hpp>

#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace VornexBenchmark
{
namespace Details
{

// Layout of a binary point file, in bytes. Sizes and offsets are computed in
// 64 bits: 4 * D * N overflows 32 bits long before N does.
inline constexpr std::int64_t point_file_header_size = 2 * sizeof(int);

// Bytes of a point in the file, not in memory: a 3D point takes 12 bytes here even when its
// coordinates are held as doubles, where sizeof(Point) is 24.
template <int DIM>
inline constexpr std::int64_t point_file_point_size = DIM * sizeof(float);

// The slice of the first n points that rank `rank` of `size` reads: every rank
// but the last reads n / size points, the last one the rest.
struct Slice
{
  // Index of the slice's first point, counted from the start of the file's points.
  std::int64_t first;
  std::int64_t count;
};

// Ten points on four ranks give a share of 2: the slices start at 0, 2, 4 and 6 and hold 2, 2, 2
// and 4 points. With fewer points than ranks the share is 0 and the last rank reads everything. A
// limit of zero or below, or one not below num_points, means no limit.
inline Slice pointFileSlice(int num_points, int max_num_points, int rank,
                            int size)
{
  std::int64_t const n = (0 < max_num_points && max_num_points < num_points)
                             ? max_num_points
                             : num_points;
  std::int64_t const share = n / size;
  std::int64_t const count = (rank < size - 1) ? share : n - share * (size - 1);
  return {share * rank, count};
}

} // namespace Details

template <typename Point>
std::vector<Point> loadData(std::string const &filename, bool binary,
                            int max_num_points, int rank, int size)
{
  using Coordinate = Vornex::GeometryTraits::coordinate_type_t<Point>;
  constexpr int DIM = Vornex::GeometryTraits::dimension_v<Point>;
  constexpr auto header_size = Details::point_file_header_size;
  constexpr auto point_size = Details::point_file_point_size<DIM>;
  // The float branch below reads file bytes straight into the vector's storage, so padding inside
  // Point would shift every later coordinate.
  static_assert(sizeof(Point) == DIM * sizeof(Coordinate),
                "points are read as packed coordinates");

  // A rank finds its slice by seeking to a computed offset, which needs points of a fixed byte
  // size; numbers in text vary in length.
  if (size >= 2 && !binary)
    throw std::runtime_error(
        "Distributed reading only works with binary files");
  VORNEX_ASSERT(0 <= rank && rank < size);

  if (rank == 0)
    std::cout << "reading in \"" << filename << "\" in "
              << (binary ? "binary" : "text") << " mode" << std::endl;

  int num_points = 0;
  int dim = 0;
  std::ifstream input(filename, binary ? std::ios::in | std::ios::binary
                                       : std::ios::in);
  // Every rank opens the file by itself; nothing here communicates.
  VORNEX_ASSERT(input.good());

  // Everything the header promises is checked before anything is allocated
  // for the points, so that a damaged file fails alike on every rank.
  std::int64_t file_size = 0;
  if (binary)
  {
    // The file's size bounds the header and every read after it.
    input.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which the header size check below rejects as well.
    file_size = input.tellg();
    input.seekg(0, std::ios::beg);
    VORNEX_ASSERT(file_size >= header_size);
    input.read(reinterpret_cast<char *>(&num_points), sizeof(int));
    input.read(reinterpret_cast<char *>(&dim), sizeof(int));
  }
  else
  {
    // The stream converts to false if either number failed to parse, so one test covers both
    // fields.
    bool const header_read = static_cast<bool>(input >> num_points >> dim);
    VORNEX_ASSERT(header_read);
  }
  VORNEX_ASSERT(dim == DIM);
  // Must come before the size check: a negative count would make the required size smaller than
  // the header and let the file pass.
  VORNEX_ASSERT(num_points >= 0);
  // The product is taken in 64 bits because point_size is: 200 million 3D points need 2.4 billion
  // bytes, more than an int holds.
  if (binary)
    VORNEX_ASSERT(file_size >= header_size + point_size * num_points);

  auto const [first, count] =
      Details::pointFileSlice(num_points, max_num_points, rank, size);

  std::vector<Point> points;
  if (binary)
  {
    // The vector must have its full size before the read, which writes through data(). An empty
    // slice is valid: zero bytes are requested and gcount is then zero too.
    points.resize(count);
    input.seekg(header_size + point_size * first, std::ios::beg);
    std::int64_t const slice_size = point_size * count;
    if constexpr (std::is_same_v<Coordinate, float>)
    {
      input.read(reinterpret_cast<char *>(points.data()), slice_size);
    }
    else
    {
      // The file holds floats whatever Coordinate is, so other types go through a buffer and are
      // widened one by one. It holds the whole slice, so for doubles the peak memory is half as
      // much again as the points.
      std::vector<float> buffer(count * DIM, 0.f);
      input.read(reinterpret_cast<char *>(buffer.data()), slice_size);
      for (std::int64_t i = 0; i < count; ++i)
        for (int d = 0; d < DIM; ++d)
          points[i][d] = buffer[i * DIM + d];
    }
    // gcount covers only the latest unformatted read, so this must follow the read directly. It
    // catches a read that falls short although the size check passed.
    VORNEX_ASSERT(input.gcount() == slice_size);
  }
  else
  {
    // The count of a text file says nothing about its length, so the points
    // grow with what is actually read.
    for (std::int64_t i = 0; i < count; ++i)
    {
      Point point;
      for (int d = 0; d < DIM; ++d)
      {
        // Parsed as float even for double points, so text input has the same single precision as
        // binary input.
        float coordinate;
        bool const coordinate_read = static_cast<bool>(input >> coordinate);
        VORNEX_ASSERT(coordinate_read);
        point[d] = coordinate;
      }
      points.push_back(point);
    }
  }
  input.close();

  if (size > 1)
    std::printf("[%d]: ", rank);
  std::printf("read in %d %dD points\n", static_cast<int>(count), dim);
  return points;
}

template <int DIM, typename Coordinate, typename MemorySpace>
Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace>
loadData(MPI_Comm comm, Parameters const &parameters)
{
  using Point = Vornex::Point<DIM, Coordinate>;

  int comm_rank;
  MPI_Comm_rank(comm, &comm_rank);

  if (!parameters.filename.empty())
  {
    if (comm_rank == 0)
      std::printf("filename          : %s [%s, max_pts = %d]\n",
                  parameters.filename.c_str(),
                  parameters.binary ? "binary" : "text",
                  parameters.max_num_points);
    int comm_size;
    MPI_Comm_size(comm, &comm_size);
    auto const points =
        loadData<Point>(parameters.filename, parameters.binary,
                        parameters.max_num_points, comm_rank, comm_size);
    return vec2view<MemorySpace>(points, "Benchmark::primitives");
  }

  if (comm_rank == 0)
    std::printf("generator         : n = %d, dim = %d, density = %s\n",
                parameters.n, parameters.dim,
                parameters.variable_density ? "variable" : "constant");
  // Fixed arguments: 10 clusters, 100 points per step and a noise share of 0.0001, so a million
  // points include 100 of noise.
  auto const points =
      GanTao<Point>(parameters.n, parameters.variable_density, 10, 100, 0.0001);
  return vec2view<MemorySpace>(points, "Benchmark::primitives");
}

template <int DIM, typename Coordinate, typename MemorySpace>
Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace>
loadData(Parameters const &parameters)
{
  using Point = Vornex::Point<DIM, Coordinate>;

  if (!parameters.filename.empty())
  {
    std::printf("filename          : %s [%s, max_pts = %d]\n",
                parameters.filename.c_str(),
                parameters.binary ? "binary" : "text",
                parameters.max_num_points);
    std::printf("samples           : %d\n", parameters.num_samples);
    auto points = loadData<Point>(parameters.filename, parameters.binary,
                                  parameters.max_num_points, 0, 1);
    // These bounds also meet sampleData's precondition, so zero, a negative number or a number too
    // large keeps all points instead of throwing.
    if (0 < parameters.num_samples &&
        parameters.num_samples < static_cast<std::int64_t>(points.size()))
      points = sampleData(points, parameters.num_samples);
    return vec2view<MemorySpace>(points, "Benchmark::primitives");
  }

  std::printf("generator         : n = %d, dim = %d, density = %s\n",
              parameters.n, parameters.dim,
              parameters.variable_density ? "variable" : "constant");
  auto const points =
      GanTao<Point>(parameters.n, parameters.variable_density, 10, 100, 0.0001);
  return vec2view<MemorySpace>(points, "Benchmark::primitives");
}

template <typename MemorySpace, typename Point>
Kokkos::View<Point *, MemorySpace> vec2view(std::vector<Point> const &points,
                                           std::string const &label)
{
  // Initialization can be skipped because the copy below overwrites every element.
  Kokkos::View<Point *, MemorySpace> view(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, label), points.size());
  // The unmanaged view only wraps the vector's memory and owns nothing. This form of deep_copy has
  // finished when it returns, so the caller may destroy the vector straight afterwards.
  Kokkos::deep_copy(
      view, Kokkos::View<Point const *, Kokkos::HostSpace,
                         Kokkos::MemoryTraits<Kokkos::Unmanaged>>(
                points.data(), points.size()));
  return view;
}

template <typename Point>
std::vector<Point> sampleData(std::vector<Point> const &points, int M)
{
  std::int64_t const N = points.size();
  VORNEX_ASSERT(1 <= M && M <= N);

  std::vector<Point> result(M);
  // The generator's start value divides by M - 1.
  if (M == 1)
  {
    result[0] = points[0];
    return result;
  }

  // Selection sampling: point j is taken with probability (points still
  // needed) / (points left), drawn from the minimal standard generator.
  std::int64_t x = (1337 % (M - 1)) + 1;
  int taken = 0;
  for (std::int64_t j = 0; j < N && taken < M; ++j)
  {
    // x starts between 1 and M - 1 and never becomes 0, where the sequence would stick, since the
    // modulus is prime. The product stays below 2^47, well within 64 bits.
    x = (x * 48271) % 2147483647;
    // Once the points left equal those still needed, the remainder is always small enough, so
    // exactly M are taken. For N = 5 and M = 2, x runs through 48271, 182605794 and 1291394886;
    // the remainders by 5, 4 and 3 are 1, 2 and 0, against 2, 1 and 1 needed, so points 0 and 2
    // are chosen.
    if (static_cast<std::uint32_t>(x) % static_cast<std::uint32_t>(N - j) <
        static_cast<std::uint32_t>(M - taken))
      result[taken++] = points[j];
  }
  return result;
}

namespace Details
{

// Uniform in [0, 1) from two consecutive outputs of a minimal standard
// engine, whose 2147483646 values make 53 bits in two draws.
inline double uniformUnit(std::minstd_rand0 &engine)
{
  constexpr double range = double(std::minstd_rand0::max()) -
                           double(std::minstd_rand0::min()) + 1.;
  // Two separate statements fix which draw is the low part; within one expression the order of the
  // calls would be unspecified.
  double const low = double(engine() - std::minstd_rand0::min());
  double const high = double(engine() - std::minstd_rand0::min());
  double const u = (low + high * range) / (range * range);
  // The largest quotient, 1 - 1 / range^2, rounds to 1 in double precision, so it is pulled back
  // to the largest double below 1.
  return u < 1. ? u : std::nextafter(1., 0.);
}

inline double uniform(std::minstd_rand0 &engine, double a, double b)
{
  return a + (b - a) * uniformUnit(engine);
}

// Standard normal numbers by the polar method; each accepted pair gives two
// numbers, the second one kept for the next request.
class NormalDistribution
{
public:
  double operator()(std::minstd_rand0 &engine)
  {
    // Every second call returns here without touching the engine.
    if (_has_saved)
    {
      _has_saved = false;
      return _saved;
    }
    double x;
    double y;
    double q;
    // Pairs outside the unit disc are redrawn, and so is q = 0, for which the logarithm and the
    // division below are undefined. For x = y = 0.5, q is 0.5, f about 1.665 and both results
    // about 0.83.
    do
    {
      x = uniform(engine, -1., 1.);
      y = uniform(engine, -1., 1.);
      q = x * x + y * y;
    } while (q > 1. || q == 0.);
    double const f = std::sqrt(-2. * std::log(q) / q);
    _saved = x * f;
    _has_saved = true;
    return y * f;
  }

private:
  // Meaningful only while _has_saved is true.
  double _saved = 0.;
  bool _has_saved = false;
};

} // namespace Details

template <typename Point>
Point randomDomainPoint(std::minstd_rand0 &engine, double L)
{
  using Coordinate = Vornex::GeometryTraits::coordinate_type_t<Point>;
  constexpr int DIM = Vornex::GeometryTraits::dimension_v<Point>;

  Point point;
  // Uses two engine outputs per coordinate, whatever the coordinate type.
  for (int d = 0; d < DIM; ++d)
    point[d] = static_cast<Coordinate>(Details::uniform(engine, 0., L));
  return point;
}

template <typename Point>
Point randomBallPoint(std::minstd_rand0 &engine, Point const &centre, double r)
{
  using Coordinate = Vornex::GeometryTraits::coordinate_type_t<Point>;
  constexpr int DIM = Vornex::GeometryTraits::dimension_v<Point>;

  Point offset;
  double norm2;
  // The length is tested on the rounded coordinates, the ones used below. About 52% of tries
  // succeed in 3D but only about 8% in 6D, so the number of draws varies from point to point.
  do
  {
    norm2 = 0.;
    for (int d = 0; d < DIM; ++d)
    {
      offset[d] = static_cast<Coordinate>(Details::uniform(engine, -1., 1.));
      norm2 += double(offset[d]) * double(offset[d]);
    }
  } while (norm2 > 1.);

  Point point;
  for (int d = 0; d < DIM; ++d)
    point[d] =
        static_cast<Coordinate>(double(centre[d]) + r * double(offset[d]));
  return point;
}

template <typename Point>
std::vector<Point> GanTao(int n, bool variable_density, int num_clusters,
                          int points_per_step, double noise_fraction)
{
  using Coordinate = Vornex::GeometryTraits::coordinate_type_t<Point>;
  constexpr int DIM = Vornex::GeometryTraits::dimension_v<Point>;
  constexpr double domain_size = 1000000.;

  // A negative n would become a huge unsigned size in the vector's constructor.
  VORNEX_ASSERT(n >= 0);

  // Truncation falls on the clustered part, so a fractional noise share rounds up: n = 1000 with
  // 0.0001 gives 999.9, hence 999 clustered points and 1 of noise.
  int const num_cluster_points = static_cast<int>(n - noise_fraction * n);
  int const num_radii = variable_density ? 10 : 1;
  // The first walk starts unconditionally, so only num_clusters - 1 restarts are expected over all
  // points. With no clustered points the quotient is never used, as the loop does not run.
  double const restart_probability =
      double(num_clusters - 1) / num_cluster_points;

  std::vector<Point> points(n);

  // One engine per purpose keeps the streams apart: the varying number of rejected ball draws does
  // not shift where or when walks restart.
  std::minstd_rand0 ball_engine(1);
  std::minstd_rand0 move_engine(2);
  std::minstd_rand0 place_engine(3);
  std::minstd_rand0 restart_engine(4);

  Point centre{};
  double radius = 0.;
  double step = 0.;
  int points_left = 0;
  int num_restarts = 0;
  // Starts true so that the first point sets the centre, radius and step before they are used.
  bool restart = true;
  for (int i = 0; i < num_cluster_points; ++i)
  {
    if (restart)
    {
      centre = randomDomainPoint<Point>(place_engine, domain_size);
      // Read before the increment, so the first walk has radius 100; with variable density the
      // tenth has 1000 and the eleventh 100 again.
      radius = 100. * ((num_restarts % num_radii) + 1);
      ++num_restarts;
      step = DIM * radius / 2;
      points_left = points_per_step;
    }
    // A restart has just refilled points_left, so a new walk drops its first points around its
    // starting place before it moves.
    if (points_left == 0)
    {
      // Independent normal coordinates, scaled to length 1, favour no direction. The object is new
      // for each move, so in odd dimensions the spare number is dropped: a 3D move uses three
      // numbers of two pairs.
      Details::NormalDistribution normal;
      Point direction;
      double norm2 = 0.;
      for (int d = 0; d < DIM; ++d)
      {
        direction[d] = static_cast<Coordinate>(normal(move_engine));
        norm2 += double(direction[d]) * double(direction[d]);
      }
      double const norm = std::sqrt(norm2);
      for (int d = 0; d < DIM; ++d)
        centre[d] = static_cast<Coordinate>(
            double(centre[d]) + double(direction[d]) / norm * step);
      points_left = points_per_step;
    }
    points[i] = randomBallPoint(ball_engine, centre, radius);
    --points_left;
    // Drawn once for every clustered point and acted on at the next one, so a walk may end before
    // its current step is used up.
    restart = Details::uniformUnit(restart_engine) < restart_probability;
  }
  // Continues the engine that placed the walks, so the noise depends on how many restarts came
  // before.
  for (int i = num_cluster_points; i < n; ++i)
    points[i] = randomDomainPoint<Point>(place_engine, domain_size);

  std::cout << "Generated " << n << " " << DIM << "D points" << std::endl;
  return points;
}

} // namespace VornexBenchmark
