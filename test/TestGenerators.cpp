#include <Vornex_BenchmarkParameters.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_LatticeGenerator.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_TestCapture.hpp>

#include <data.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace
{

using MemorySpace = Kokkos::DefaultExecutionSpace::memory_space;

template <int D, class T>
std::vector<Vornex::Point<D, T>>
latticeBlock(int rank, int size, VornexBenchmark::Parameters const &parameters)
{
  auto const points =
      VornexBenchmark::generateLatticeBlock<D, T, MemorySpace>(rank, size,
                                                               parameters);
  auto const host =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, points);
  return {host.data(), host.data() + host.size()};
}

VornexBenchmark::Parameters lattice(int n, int num_seq, int spacing)
{
  VornexBenchmark::Parameters parameters;
  parameters.n = n;
  parameters.num_seq = num_seq;
  parameters.spacing = spacing;
  return parameters;
}

// The coordinates of one axis of a block, in local index order.
template <int D, class T>
std::vector<double> axis(std::vector<Vornex::Point<D, T>> const &points,
                         int m, int d)
{
  std::vector<double> result;
  int stride = 1;
  for (int e = 0; e < d; ++e)
    stride *= m;
  for (int i = 0; i < m; ++i)
    result.push_back(points[i * stride][d]);
  return result;
}

} // namespace

TEST(LatticeGenerator, points_per_rank)
{
  struct Case
  {
    int dim;
    int n;
    int expected;
  };
  // The cube root's exponent lies just below one third, so perfect cubes from
  // 4^3 on lose one point per axis.
  Case const cases[] = {
      {3, 0, 0},    {3, 1, 1},    {3, 7, 1},     {3, 8, 8},   {3, 10, 8},
      {3, 26, 8},   {3, 27, 27},  {3, 64, 27},   {3, 125, 64}, {3, 1000, 729},
      {2, 0, 0},    {2, 1, 1},    {2, 3, 1},     {2, 4, 4},   {2, 9, 9},
      {2, 10, 9},   {2, 1000, 961}};
  for (auto const &c : cases)
  {
    auto const parameters = lattice(c.n, 3, 2);
    auto const size =
        (c.dim == 3) ? latticeBlock<3, float>(0, 1, parameters).size()
                     : latticeBlock<2, float>(0, 1, parameters).size();
    EXPECT_EQ(static_cast<int>(size), c.expected) << c.dim << "-D, n = " << c.n;
  }
  // The defaults: n 10, num_seq 3, spacing 2.
  VornexBenchmark::Parameters const defaults;
  EXPECT_EQ((latticeBlock<3, double>(0, 1, defaults).size()), 8u);
  EXPECT_EQ((latticeBlock<2, double>(0, 1, defaults).size()), 9u);
}

TEST(LatticeGenerator, one_cube_on_one_rank)
{
  auto const points = latticeBlock<3, double>(0, 1, lattice(27, 3, 2));
  ASSERT_EQ(points.size(), 27u);
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(points[i + 3 * j + 9 * k],
                  (Vornex::Point<3, double>{i, j, k}))
            << i << ' ' << j << ' ' << k;
}

TEST(LatticeGenerator, blocks_of_the_rank_grid)
{
  using V = std::vector<double>;
  {
    // Two ranks: grid (2, 1, 1); rank 1 holds lattice indices 3 to 5 along x,
    // the next cube, 2 away.
    auto const points = latticeBlock<3, float>(1, 2, lattice(27, 3, 2));
    ASSERT_EQ(points.size(), 27u);
    EXPECT_EQ(axis(points, 3, 0), (V{4, 5, 6}));
    EXPECT_EQ(axis(points, 3, 1), (V{0, 1, 2}));
    EXPECT_EQ(axis(points, 3, 2), (V{0, 1, 2}));
    EXPECT_EQ(points[1 + 3 * 2 + 9 * 1], (Vornex::Point<3, float>{5, 2, 1}));
  }
  {
    // Six ranks in 3-D: grid (3, 2, 1); rank 4 is block (1, 1, 0).
    auto const points = latticeBlock<3, float>(4, 6, lattice(8, 3, 2));
    ASSERT_EQ(points.size(), 8u);
    EXPECT_EQ(axis(points, 2, 0), (V{2, 4}));
    EXPECT_EQ(axis(points, 2, 1), (V{2, 4}));
    EXPECT_EQ(axis(points, 2, 2), (V{0, 1}));
  }
  {
    // Six ranks in 2-D: grid (3, 2); rank 5 is block (2, 1).
    auto const points = latticeBlock<2, double>(5, 6, lattice(4, 3, 2));
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(axis(points, 2, 0), (V{5, 6}));
    EXPECT_EQ(axis(points, 2, 1), (V{2, 4}));
  }
  {
    // A prime number of ranks lines the blocks up along x.
    auto const points = latticeBlock<3, double>(3, 5, lattice(8, 3, 2));
    EXPECT_EQ(axis(points, 2, 0), (V{8, 9}));
    EXPECT_EQ(axis(points, 2, 1), (V{0, 1}));
    EXPECT_EQ(axis(points, 2, 2), (V{0, 1}));
  }
  {
    // Runs follow the global lattice index: with num_seq 4 the first run
    // spans both ranks' blocks.
    auto const points = latticeBlock<3, double>(1, 2, lattice(27, 4, 2));
    EXPECT_EQ(axis(points, 3, 0), (V{3, 5, 6}));
  }
}

TEST(LatticeGenerator, runs_and_spacings)
{
  using V = std::vector<double>;
  struct Case
  {
    int num_seq;
    int spacing;
    V expected; // x coordinates of lattice indices 0 to 5 (n = 36 in 2-D)
  };
  Case const cases[] = {
      {3, 2, {0, 1, 2, 4, 5, 6}},
      {1, 3, {0, 3, 6, 9, 12, 15}}, // every point p away from its neighbours
      {3, 1, {0, 1, 2, 3, 4, 5}},   // one unbroken unit lattice
      {3, 0, {0, 1, 2, 2, 3, 4}},   // neighbouring runs share a coordinate
      {6, 2, {0, 1, 2, 3, 4, 5}},
  };
  for (auto const &c : cases)
  {
    auto const points =
        latticeBlock<2, float>(0, 1, lattice(36, c.num_seq, c.spacing));
    EXPECT_EQ(axis(points, 6, 0), c.expected)
        << "num_seq " << c.num_seq << ", spacing " << c.spacing;
    EXPECT_EQ(axis(points, 6, 1), c.expected);
  }
}

TEST(LatticeGenerator, coordinates_beyond_32_bits)
{
  // Lattice index 5 with runs of one point 2^30 apart lies at 5 * 2^30.
  auto const points =
      latticeBlock<2, double>(1, 2, lattice(9, 1, 1 << 30));
  EXPECT_EQ(axis(points, 3, 0),
            (std::vector<double>{3 * 1073741824., 4 * 1073741824.,
                                 5 * 1073741824.}));
  // Single precision rounds to the nearest float: 2^24 + 1 becomes 2^24.
  auto const rounded = latticeBlock<2, float>(0, 1, lattice(4, 1, 16777217));
  EXPECT_EQ(rounded[1][0], 16777216.f);
}

TEST(LatticeGenerator, labels)
{
  VornexTest::LabelRecorder recorder;
  auto const points = VornexBenchmark::generateLatticeBlock<3, float, MemorySpace>(
      0, 1, lattice(10, 3, 2));
  Kokkos::fence();
  EXPECT_EQ(points.label(), "Benchmark::distributed_data");
  EXPECT_EQ(recorder.kernels(),
            std::vector<std::string>{"Benchmark::generateDistributedData"});
}

TEST(LatticeGenerator, rejects_settings_it_cannot_lay_out)
{
  struct Case
  {
    int n;
    int num_seq;
    char const *message;
  };
  Case const cases[] = {
      {-1, 3, "n >= 0, failed at benchmarks/cluster/Vornex_LatticeGenerator:"},
      {10, 0,
       "parameters.num_seq >= 1, failed at "
       "benchmarks/cluster/Vornex_LatticeGenerator:"},
      {10, -2,
       "parameters.num_seq >= 1, failed at "
       "benchmarks/cluster/Vornex_LatticeGenerator:"},
  };
  for (auto const &c : cases)
  {
    for (int dim : {2, 3})
    {
      try
      {
        if (dim == 2)
          latticeBlock<2, float>(0, 1, lattice(c.n, c.num_seq, 2));
        else
          latticeBlock<3, double>(0, 1, lattice(c.n, c.num_seq, 2));
        ADD_FAILURE() << "n " << c.n << ", num_seq " << c.num_seq
                      << " accepted";
      }
      catch (Vornex::SearchException const &e)
      {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << e.what();
      }
    }
  }
}

namespace
{

// The uniform number of the random-walk generator, written out: two outputs
// of a minimal standard engine make one double in [0, 1).
double uniformUnit(std::minstd_rand0 &engine)
{
  double const x1 = engine();
  double const x2 = engine();
  double const u =
      ((x1 - 1) + (x2 - 1) * 2147483646.) / 4.6116860098374533e18;
  return u < 1 ? u : std::nextafter(1., 0.);
}

template <class Point>
double distance(Point const &a, Point const &b)
{
  constexpr int D = Vornex::GeometryTraits::dimension_v<Point>;
  double sum = 0;
  for (int d = 0; d < D; ++d)
    sum += (double(a[d]) - double(b[d])) * (double(a[d]) - double(b[d]));
  return std::sqrt(sum);
}

template <class Point>
std::vector<Point> ganTao(int n, bool variable_density, int c, int s,
                          double rho, std::string *printed = nullptr)
{
  return VornexTest::capturingStdout(
      [&] {
        return VornexBenchmark::GanTao<Point>(n, variable_density, c, s, rho);
      },
      printed);
}

} // namespace

TEST(RandomWalkGenerator, uniform_numbers)
{
  // Minimal standard engine from seed 3: 50421, then 847425747, ...
  std::minstd_rand0 engine(3);
  auto const point =
      VornexBenchmark::randomDomainPoint<Vornex::Point<3, double>>(engine,
                                                                   1000000.);
  std::minstd_rand0 reference(3);
  EXPECT_EQ(reference(), 50421u);
  EXPECT_EQ(reference(), 847425747u);
  reference.seed(3);
  for (int d = 0; d < 3; ++d)
    EXPECT_EQ(point[d], 1000000. * uniformUnit(reference)) << d;

  // Coordinates are computed in double and then rounded.
  std::minstd_rand0 engine_float(3);
  auto const point_float =
      VornexBenchmark::randomDomainPoint<Vornex::Point<3, float>>(engine_float,
                                                                  1000000.);
  for (int d = 0; d < 3; ++d)
    EXPECT_EQ(point_float[d], static_cast<float>(point[d]));
}

TEST(RandomWalkGenerator, ball_points_by_rejection)
{
  using Point = Vornex::Point<2, double>;
  Point const centre{10., -20.};
  for (unsigned seed : {1u, 7u, 12345u})
  {
    std::minstd_rand0 engine(seed);
    std::minstd_rand0 reference(seed);
    for (int i = 0; i < 50; ++i)
    {
      auto const point =
          VornexBenchmark::randomBallPoint(engine, centre, 250.);
      double x;
      double y;
      do
      {
        x = -1 + 2 * uniformUnit(reference);
        y = -1 + 2 * uniformUnit(reference);
      } while (x * x + y * y > 1);
      EXPECT_EQ(point, (Point{10. + 250. * x, -20. + 250. * y}))
          << "seed " << seed << ", point " << i;
      EXPECT_LE(distance(point, centre), 250. * (1 + 1e-12));
    }
  }
}

TEST(RandomWalkGenerator, sizes_and_noise)
{
  std::string printed;
  EXPECT_TRUE((ganTao<Vornex::Point<3, float>>(0, false, 10, 100, 0.0001,
                                               &printed)
                   .empty()));
  EXPECT_EQ(printed, "Generated 0 3D points\n");

  // n = 1 makes no cluster point: the one point is noise, the first point
  // that engine 3 places.
  auto const one = ganTao<Vornex::Point<5, double>>(1, false, 10, 100, 0.0001,
                                                    &printed);
  EXPECT_EQ(printed, "Generated 1 5D points\n");
  std::minstd_rand0 place(3);
  ASSERT_EQ(one.size(), 1u);
  using Point5 = Vornex::Point<5, double>;
  EXPECT_EQ(one[0],
            VornexBenchmark::randomDomainPoint<Point5>(place, 1000000.));

  try
  {
    ganTao<Vornex::Point<2, float>>(-1, false, 10, 100, 0.0001);
    ADD_FAILURE() << "a negative count was accepted";
  }
  catch (Vornex::SearchException const &e)
  {
    EXPECT_NE(std::string(e.what()).find(
                  "n >= 0, failed at benchmarks/cluster/data_timpl:"),
              std::string::npos)
        << e.what();
  }
}

// When c - 1 >= g, every cluster point starts a walk of its own: point i is
// a ball point around the i-th centre that engine 3 places, the ball engine
// running on from point to point, and the noise points continue engine 3.
TEST(RandomWalkGenerator, every_point_its_own_walk)
{
  using Point = Vornex::Point<3, double>;
  struct Case
  {
    int n;
    bool variable_density;
    int c;
    int num_cluster_points;
  };
  Case const cases[] = {{5, false, 10, 4}, {25, true, 100, 24}};
  for (auto const &c : cases)
  {
    auto const points = ganTao<Point>(c.n, c.variable_density, c.c, 100, 0.01);
    ASSERT_EQ(points.size(), std::size_t(c.n));
    std::minstd_rand0 ball(1);
    std::minstd_rand0 place(3);
    for (int i = 0; i < c.num_cluster_points; ++i)
    {
      // Variable density cycles through ten radii: the eleventh walk has
      // radius 100 again.
      double const r = c.variable_density ? 100. * (i % 10 + 1) : 100.;
      auto const centre =
          VornexBenchmark::randomDomainPoint<Point>(place, 1000000.);
      EXPECT_EQ(points[i],
                VornexBenchmark::randomBallPoint(ball, centre, r))
          << "n " << c.n << ", point " << i;
    }
    for (int i = c.num_cluster_points; i < c.n; ++i)
      EXPECT_EQ(points[i],
                VornexBenchmark::randomDomainPoint<Point>(place, 1000000.))
          << "n " << c.n << ", noise point " << i;
  }
}

// The walk written out from the generator's description: restarts from
// engine 4, centres and noise from engine 3, centre moves from engine 2 by the
// polar method (a fresh pair of normal numbers for every move), ball points
// from engine 1. Also checks that every cluster point lies within r of its
// walk's first centre plus one step per move since.
template <int D, class T>
void checkWalks(int n, int num_cluster_points)
{
  using Point = Vornex::Point<D, T>;
  int const c = 10;
  int const s = 100;
  double const r = 100.;
  double const step = D * r / 2;
  auto const points = ganTao<Point>(n, false, c, s, 0.0001);
  ASSERT_EQ(points.size(), std::size_t(n));
  EXPECT_EQ(points, (ganTao<Point>(n, false, c, s, 0.0001)));

  double const p = double(c - 1) / num_cluster_points;
  std::minstd_rand0 ball(1);
  std::minstd_rand0 move(2);
  std::minstd_rand0 place(3);
  std::minstd_rand0 restart_engine(4);
  Point centre{};
  Point first_centre{};
  int in_walk = 0;
  int num_walks = 0;
  int longest_walk = 0;
  bool restart = true;
  // Rounding to float near 1000000 moves a point by up to 1/16.
  double const slack = std::is_same_v<T, float> ? 0.5 : 1e-6;
  for (int i = 0; i < num_cluster_points; ++i)
  {
    if (restart)
    {
      centre = VornexBenchmark::randomDomainPoint<Point>(place, 1000000.);
      first_centre = centre;
      in_walk = 0;
      ++num_walks;
    }
    else if (in_walk % s == 0)
    {
      double normals[D + 1];
      for (int d = 0; d < D; d += 2)
      {
        double x;
        double y;
        double q;
        do
        {
          x = 2 * uniformUnit(move) - 1;
          y = 2 * uniformUnit(move) - 1;
          q = x * x + y * y;
        } while (q > 1 || q == 0);
        double const f = std::sqrt(-2 * std::log(q) / q);
        normals[d] = y * f;
        normals[d + 1] = x * f;
      }
      Point direction;
      double norm2 = 0;
      for (int d = 0; d < D; ++d)
      {
        direction[d] = static_cast<T>(normals[d]);
        norm2 += double(direction[d]) * double(direction[d]);
      }
      for (int d = 0; d < D; ++d)
        centre[d] = static_cast<T>(double(centre[d]) +
                                   double(direction[d]) / std::sqrt(norm2) *
                                       step);
    }
    auto const expected = VornexBenchmark::randomBallPoint(ball, centre, r);
    ASSERT_EQ(points[i], expected) << "point " << i;
    EXPECT_LE(distance(points[i], first_centre),
              r + (in_walk / s) * step + slack)
        << "point " << i;
    ++in_walk;
    longest_walk = std::max(longest_walk, in_walk);
    restart = uniformUnit(restart_engine) < p;
  }
  // The walks must be long enough for the centres to have moved.
  EXPECT_GT(longest_walk, 2 * s);
  EXPECT_GT(num_walks, 1);
  for (int i = num_cluster_points; i < n; ++i)
  {
    auto const expected =
        VornexBenchmark::randomDomainPoint<Point>(place, 1000000.);
    EXPECT_EQ(points[i], expected) << "noise point " << i;
    for (int d = 0; d < D; ++d)
    {
      EXPECT_GE(points[i][d], 0);
      EXPECT_LE(points[i][d], 1000000);
    }
  }
}

TEST(RandomWalkGenerator, walks_and_noise)
{
  checkWalks<3, float>(10000, 9999);
  checkWalks<3, double>(20000, 19998);
  checkWalks<2, double>(10000, 9999);
  checkWalks<6, float>(10000, 9999);
}
