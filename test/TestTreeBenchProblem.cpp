#include <Vornex_Point.hpp>
#include <Vornex_TreeBenchProblem.hpp>

#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using MemorySpace = Kokkos::DefaultExecutionSpace::memory_space;

template <class T>
using Points = Kokkos::View<Vornex::Point<3, T> *, MemorySpace>;

template <class T>
struct Problem
{
  std::vector<Vornex::Point<3, T>> primitives;
  std::vector<Vornex::Point<3, T>> queries;
};

struct Settings
{
  int n_primitives = 1;
  int n_queries = 1;
  int partition_dim = 3;
  bool shift_queries = false;
  float shift = 1.f;
};

template <class T>
Problem<T> generate(int rank, int size, Settings const &settings)
{
  Points<T> primitives("Test::primitives", settings.n_primitives);
  Points<T> queries("Test::queries", settings.n_queries);
  VornexBenchmark::generateProblem(rank, size, primitives, queries,
                                   settings.partition_dim,
                                   settings.shift_queries, settings.shift);
  return {VornexTest::toHost(primitives), VornexTest::toHost(queries)};
}

// The text of the std::runtime_error that generating throws.
template <class T>
std::string errorOf(int size, Settings const &settings)
{
  try
  {
    generate<T>(0, size, settings);
  }
  catch (std::runtime_error const &e)
  {
    return e.what();
  }
  return "no exception";
}

// An engine that returns the given outputs in order.
struct ScriptedEngine
{
  std::vector<std::uint32_t> outputs;
  std::size_t next = 0;
  std::uint32_t operator()() { return outputs.at(next++); }
};

template <class T>
class TreeBenchProblem : public ::testing::Test
{};
using Coordinates = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeBenchProblem, Coordinates);

// The first six numbers in [-1, 1) drawn from seed 1, worked out from the
// engine's outputs 16807, 282475249, 1622650073, 984943658, 1144108930 and
// 470211272 with the canonical fraction, independently of this code.
template <class T>
std::array<T, 6> firstDraws()
{
  if constexpr (std::is_same_v<T, float>)
    return {-0x1.fffdf2p-1f, -0x1.794e28p-1f, 0x1.05bd68p-1f,
            -0x1.52bcfp-4f,  0x1.0c6dep-4f,   -0x1.1fc92ap-1f};
  else
    return {-0x1.794e287de5348p-1, -0x1.52bcf554ef1d0p-4,
            -0x1.1fc929c03c093p-1, 0x1.6e509fe679f44p-2,
            0x1.bd20227463b3ap-1,  0x1.3e1e2ab60f120p-5};
}

} // namespace

TEST(MinimalStandardEngine, sequence_from_seed_one)
{
  VornexBenchmark::MinimalStandardEngine engine(1);
  EXPECT_EQ(engine(), 16807u);
  EXPECT_EQ(engine(), 282475249u);
  EXPECT_EQ(engine(), 1622650073u);
  // The C++ standard's check value of this generator: its 10000th output
  // from seed 1.
  for (int i = 4; i < 10000; ++i)
    engine();
  EXPECT_EQ(engine(), 1043618065u);
}

TEST(UniformDraw, single_precision_takes_one_output)
{
  struct Case
  {
    char const *name;
    std::uint32_t output;
    float expected;
  };
  Case const cases[] = {
      {"lowest output", 1, -1.f},
      {"middle of the range", 1073741825, 0.f},
      // (x - 1) rounds up to 2^31: the fraction 1 becomes the float below 1.
      {"highest output", 2147483646, 1.f - 0x1p-23f},
  };
  for (auto const &c : cases)
  {
    ScriptedEngine engine{{c.output, 7}};
    EXPECT_EQ(VornexBenchmark::uniformDraw<float>(engine), c.expected)
        << c.name;
    EXPECT_EQ(engine.next, 1u) << c.name;
  }
}

TEST(UniformDraw, double_precision_takes_two_outputs_low_part_first)
{
  struct Case
  {
    char const *name;
    std::uint32_t first;
    std::uint32_t second;
    double expected;
  };
  Case const cases[] = {
      {"lowest outputs", 1, 1, -1.},
      // The first output is the low part: alone it is below the resolution
      // of the numbers near -1.
      {"first output above the lowest", 2, 1, -1.},
      {"second output above the lowest", 1, 2, -0x1.fffffff8p-1},
      // The fraction rounds to 1 and becomes the double below 1.
      {"highest outputs", 2147483646, 2147483646, 1. - 0x1p-52},
  };
  for (auto const &c : cases)
  {
    ScriptedEngine engine{{c.first, c.second, 7}};
    EXPECT_EQ(VornexBenchmark::uniformDraw<double>(engine), c.expected)
        << c.name;
    EXPECT_EQ(engine.next, 2u) << c.name;
  }
}

// With one primitive the scale is 1 in every partition dimension, so the
// points are the drawn numbers themselves, x, y, z in order, point after
// point; the axes outside the partition are 0.
TYPED_TEST(TreeBenchProblem, points_are_the_draws_of_seed_one)
{
  using T = TypeParam;
  auto const u = firstDraws<T>();
  for (int dim = 1; dim <= 3; ++dim)
  {
    auto const problem =
        generate<T>(0, 1, {.n_primitives = 1, .n_queries = 2,
                           .partition_dim = dim});
    ASSERT_EQ(problem.primitives.size(), 1u);
    ASSERT_EQ(problem.queries.size(), 2u);
    for (int j = 0; j < 2; ++j)
    {
      auto const &q = problem.queries[j];
      EXPECT_EQ(q[0], u[3 * j]) << "dim " << dim << " query " << j;
      EXPECT_EQ(q[1], dim >= 2 ? u[3 * j + 1] : T(0))
          << "dim " << dim << " query " << j;
      EXPECT_EQ(q[2], dim == 3 ? u[3 * j + 2] : T(0))
          << "dim " << dim << " query " << j;
    }
    EXPECT_EQ(problem.primitives[0], problem.queries[0]) << "dim " << dim;
  }
}

// Every rank's cloud fills the box of 2 s per axis around its grid position
// times 2 * shift * s, where s is n^(1/d) (n on a line); positions run along
// x first, then y, then z.
TYPED_TEST(TreeBenchProblem, clouds_sit_at_their_rank_position)
{
  using T = TypeParam;
  struct Case
  {
    int partition_dim;
    int size;
    int rank;
    float shift;
    std::array<int, 3> position;
  };
  Case const cases[] = {
      {1, 4, 0, 1.f, {0, 0, 0}},  {1, 4, 3, 1.f, {3, 0, 0}},
      {2, 5, 2, 1.f, {2, 0, 0}},  {2, 5, 3, 1.f, {0, 1, 0}},
      {2, 5, 4, 2.5f, {1, 1, 0}}, {2, 4, 3, 1.f, {1, 1, 0}},
      {3, 2, 1, 1.f, {1, 0, 0}},  {3, 8, 5, 1.f, {1, 0, 1}},
      {3, 8, 6, -1.f, {0, 1, 1}}, {3, 9, 8, 1.f, {2, 2, 0}},
      {3, 9, 7, 0.f, {1, 2, 0}},
  };
  int const n = 1000;
  for (auto const &c : cases)
  {
    auto const problem = generate<T>(
        c.rank, c.size,
        {.n_primitives = n, .n_queries = 0, .partition_dim = c.partition_dim,
         .shift = c.shift});
    double const scale = (c.partition_dim == 1)   ? double(n)
                         : (c.partition_dim == 2) ? std::sqrt(double(n))
                                                  : std::cbrt(double(n));
    for (int d = 0; d < 3; ++d)
    {
      double low = std::numeric_limits<double>::infinity();
      double high = -low;
      for (auto const &p : problem.primitives)
      {
        low = std::min(low, double(p[d]));
        high = std::max(high, double(p[d]));
      }
      auto const where = ::testing::Message()
                         << "partition " << c.partition_dim << ", rank "
                         << c.rank << " of " << c.size << ", shift "
                         << c.shift << ", axis " << d;
      if (d >= c.partition_dim)
      {
        EXPECT_EQ(low, 0.) << where;
        EXPECT_EQ(high, 0.) << where;
        continue;
      }
      double const centre = 2. * c.shift * c.position[d] * scale;
      double const slack = 1e-5 * (std::abs(centre) + scale);
      EXPECT_GE(low, centre - scale - slack) << where;
      EXPECT_LE(high, centre + scale + slack) << where;
      // A thousand uniform points reach close to both ends of their side.
      EXPECT_LT(low, centre - 0.9 * scale) << where;
      EXPECT_GT(high, centre + 0.9 * scale) << where;
    }
  }
}

TYPED_TEST(TreeBenchProblem, shift_zero_gives_every_rank_the_same_points)
{
  using T = TypeParam;
  for (int dim = 1; dim <= 3; ++dim)
  {
    Settings const settings{.n_primitives = 50, .n_queries = 70,
                            .partition_dim = dim, .shift = 0.f};
    auto const first = generate<T>(0, 7, settings);
    auto const last = generate<T>(6, 7, settings);
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(first.primitives[i], last.primitives[i])
          << "dim " << dim << " primitive " << i;
    for (int j = 0; j < 70; ++j)
      EXPECT_EQ(first.queries[j], last.queries[j])
          << "dim " << dim << " query " << j;
  }
}

// Without shift-queries the queries are the first points of the cloud: a
// prefix of the primitives, or the primitives followed by further points of
// the same cloud.
TYPED_TEST(TreeBenchProblem, queries_are_the_first_points_of_the_cloud)
{
  using T = TypeParam;
  auto const fewer = generate<T>(1, 2, {.n_primitives = 40, .n_queries = 15});
  for (int j = 0; j < 15; ++j)
    EXPECT_EQ(fewer.queries[j], fewer.primitives[j]) << "query " << j;

  auto const more = generate<T>(1, 2, {.n_primitives = 15, .n_queries = 40});
  for (int j = 0; j < 15; ++j)
    EXPECT_EQ(more.queries[j], more.primitives[j]) << "query " << j;
  // Beyond the primitives the points keep to the cloud of 15 primitives,
  // placed at position (1, 0, 0).
  double const scale = std::cbrt(15.);
  double const below = 1 - 1e-6;
  double const above = 1 + 1e-6;
  for (int j = 15; j < 40; ++j)
  {
    auto const &q = more.queries[j];
    EXPECT_GE(q[0], scale * below) << "query " << j;
    EXPECT_LE(q[0], 3. * scale * above) << "query " << j;
    for (int d = 1; d < 3; ++d)
    {
      EXPECT_GE(q[d], -scale * above) << "query " << j;
      EXPECT_LE(q[d], scale * above) << "query " << j;
    }
  }
}

// Shifted queries continue the same numbers after the max(primitives,
// queries) points. On one rank (position 0, centre 0) a shifted query is
// such a later point divided by 3, times the scale.
TYPED_TEST(TreeBenchProblem, shifted_queries_continue_the_draws)
{
  using T = TypeParam;
  int const n_queries = 6;
  for (int n_primitives : {1, 2 * n_queries})
  {
    int const n_points = std::max(n_primitives, n_queries);
    // With one primitive the scale is 1: the points are the draws.
    auto const draws =
        generate<T>(0, 1, {.n_primitives = 1, .n_queries = n_points + n_queries});
    auto const shifted =
        generate<T>(0, 1, {.n_primitives = n_primitives, .n_queries = n_queries,
                           .shift_queries = true});
    T const scale = std::cbrt(double(n_primitives));
    for (int j = 0; j < n_queries; ++j)
      for (int d = 0; d < 3; ++d)
        EXPECT_EQ(shifted.queries[j][d],
                  draws.queries[n_points + j][d] / T(3) * scale)
            << n_primitives << " primitives, query " << j << " axis " << d;
  }
}

// Two ranks in a box partition with shift 1: the grid has 2 positions per
// axis (a = 2), the centre is int(2 * 2) / 3 = 1, so rank 0's queries lie in
// [2s/3, 4s/3) on every axis and rank 1's in [4s/3, 2s) along x.
TYPED_TEST(TreeBenchProblem, shifted_queries_move_towards_the_middle)
{
  using T = TypeParam;
  int const n = 1000;
  double const scale = std::cbrt(double(n));
  for (int rank : {0, 1})
  {
    auto const problem =
        generate<T>(rank, 2, {.n_primitives = n, .n_queries = 500,
                              .shift_queries = true});
    for (int j = 0; j < 500; ++j)
      for (int d = 0; d < 3; ++d)
      {
        double const low = (rank == 1 && d == 0) ? 4. / 3 : 2. / 3;
        double const q = problem.queries[j][d];
        EXPECT_GE(q, low * scale * (1 - 1e-6))
            << "rank " << rank << " query " << j << " axis " << d;
        EXPECT_LE(q, (low + 2. / 3) * scale * (1 + 1e-6))
            << "rank " << rank << " query " << j << " axis " << d;
      }
  }
}

// Without primitives the scale is 0: the primitives stay empty and every
// query is at the origin, shifted or not.
TYPED_TEST(TreeBenchProblem, no_primitives_puts_the_queries_at_the_origin)
{
  using T = TypeParam;
  for (bool shift_queries : {false, true})
    for (int dim = 1; dim <= 3; ++dim)
    {
      auto const problem =
          generate<T>(2, 3, {.n_primitives = 0, .n_queries = 20,
                             .partition_dim = dim,
                             .shift_queries = shift_queries});
      EXPECT_TRUE(problem.primitives.empty());
      for (auto const &q : problem.queries)
        EXPECT_EQ(q, (Vornex::Point<3, T>{0, 0, 0}))
            << "dim " << dim << " shifted " << shift_queries;
    }
}

TYPED_TEST(TreeBenchProblem, rejected_settings)
{
  using T = TypeParam;
  std::string const dimension = "partition_dim should be 1, 2, or 3";
  std::string const too_far =
      "shift is not a number or too large for shift-queries";
  float const nan = std::numeric_limits<float>::quiet_NaN();
  float const inf = std::numeric_limits<float>::infinity();
  struct Case
  {
    int size;
    Settings settings;
    std::string expected;
  };
  // One rank: the queries' position is int(2 * shift) / 3, which must fit
  // an int; four ranks on a line multiply it by 4.
  Case const cases[] = {
      {1, {.partition_dim = 0}, dimension},
      {1, {.partition_dim = 4}, dimension},
      {3, {.partition_dim = -1, .shift_queries = true, .shift = nan},
       dimension},
      {1, {.shift_queries = true, .shift = nan}, too_far},
      {1, {.shift_queries = true, .shift = inf}, too_far},
      {1, {.shift_queries = true, .shift = -inf}, too_far},
      {1, {.shift_queries = true, .shift = 0x1p30f}, too_far},
      {1, {.shift_queries = true, .shift = -0x1p30f - 128}, too_far},
      {4, {.partition_dim = 1, .shift_queries = true, .shift = 0x1p28f},
       too_far},
      {1, {.shift_queries = true, .shift = 0x1p30f - 64}, "no exception"},
      {1, {.shift_queries = true, .shift = -0x1p30f}, "no exception"},
      {4, {.partition_dim = 1, .shift_queries = true, .shift = 0x1p28f - 16},
       "no exception"},
      // Without shift-queries the shift only places the clouds.
      {1, {.shift = 1e30f}, "no exception"},
      {1, {.shift = nan}, "no exception"},
  };
  for (auto const &c : cases)
    EXPECT_EQ(errorOf<T>(c.size, c.settings), c.expected)
        << "partition " << c.settings.partition_dim << ", " << c.size
        << " ranks, shift " << c.settings.shift << ", shift-queries "
        << c.settings.shift_queries;
}

// A sphere of the radius holds k points of a rank's cloud on average: the
// cloud has one point per 8 units of volume, 4 of area or 2 of length.
TYPED_TEST(TreeBenchProblem, radius_matches_the_cloud_density)
{
  using T = TypeParam;
  double const tolerance = std::is_same_v<T, float> ? 1e-6 : 1e-14;
  double const pi = std::numbers::pi;
  for (int k : {1, 10, 37, 1000, 123456})
  {
    double const r3 = VornexBenchmark::queryRadius<T>(3, k);
    double const r2 = VornexBenchmark::queryRadius<T>(2, k);
    EXPECT_NEAR(4. / 3 * pi * r3 * r3 * r3 / (8. * k), 1., 4 * tolerance)
        << "k " << k;
    EXPECT_NEAR(pi * r2 * r2 / (4. * k), 1., 3 * tolerance) << "k " << k;
    EXPECT_EQ(VornexBenchmark::queryRadius<T>(1, k), T(k)) << "k " << k;
  }
}

TYPED_TEST(TreeBenchProblem, radius_of_no_or_negative_neighbors)
{
  using T = TypeParam;
  for (int dim = 1; dim <= 3; ++dim)
    EXPECT_EQ(VornexBenchmark::queryRadius<T>(dim, 0), T(0)) << "dim " << dim;
  EXPECT_EQ(VornexBenchmark::queryRadius<T>(1, -5), T(-5));
  EXPECT_TRUE(std::isnan(VornexBenchmark::queryRadius<T>(2, -5)));
  EXPECT_LT(VornexBenchmark::queryRadius<T>(3, -5), T(0));
}

// In dimensions 2 and 3, k is rounded to single precision before anything
// else, in double precision too: 2^24 + 1 neighbours give the radius of
// 2^24. In dimension 1 the radius is k itself in double precision, and k
// rounded to single precision in single precision.
TEST(TreeBenchRadius, neighbors_rounded_to_single_precision)
{
  int const k = (1 << 24) + 1;
  for (int dim = 2; dim <= 3; ++dim)
    EXPECT_EQ(VornexBenchmark::queryRadius<double>(dim, k),
              VornexBenchmark::queryRadius<double>(dim, k - 1))
        << "dim " << dim;
  EXPECT_EQ(VornexBenchmark::queryRadius<double>(1, k), 16777217.);
  EXPECT_EQ(VornexBenchmark::queryRadius<float>(1, k), 16777216.f);
}
