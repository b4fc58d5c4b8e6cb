#include <Vornex_Core.hpp>
#include <Vornex_DBSCAN.hpp>
#include <Vornex_FDBSCANDenseBox.hpp>
#include <Vornex_UnifiedPoints.hpp>

#include <Vornex_DBSCANCloudRuns.hpp>
#include <Vornex_DBSCANReference.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestCases.hpp>
#include <Vornex_TestClouds.hpp>
#include <Vornex_TestDBSCANRun.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using VornexTest::along0;
using VornexTest::Cases;
using VornexTest::HostPoints;
using VornexTest::randomCloud;
using VornexTest::toHost;

constexpr int fdbscan = Vornex::DBSCAN::FDBSCAN;
constexpr int densebox = Vornex::DBSCAN::FDBSCAN_DenseBox;

// Clusters first followed by second with one implementation and returns the
// labels on the host.
template <class T, int D>
std::vector<int> runOnBothViews(HostPoints<T, D> const &first,
                                HostPoints<T, D> const &second, double eps,
                                int core_min_size, int implementation,
                                int dbscan_star = 0, bool verbose = false)
{
  return VornexTest::dbscanOnBothViews<T, D>(
      first, second, eps, core_min_size,
      Vornex::DBSCAN::Parameters{verbose, implementation, dbscan_star});
}

template <class T, int D>
std::vector<int> runDBSCAN(HostPoints<T, D> const &points, double eps,
                           int core_min_size, int implementation,
                           int dbscan_star = 0)
{
  return runOnBothViews<T, D>(points, {}, eps, core_min_size, implementation,
                              dbscan_star);
}

template <class T, int D>
VornexTest::DBSCANReference reference(HostPoints<T, D> const &points,
                                      double eps, int core_min_size)
{
  return VornexTest::computeReferenceDBSCAN(points, static_cast<T>(eps),
                                            core_min_size);
}

// Both implementations against the reference, and against each other: the
// same noise points, and every core point with the same label (the smallest
// core index of its cluster, so equal labels mean equal partitions). Border
// points may legitimately differ, since the cluster that claims a border
// point between two clusters depends on thread timing.
template <class T, int D>
::testing::AssertionResult
sameClustering(HostPoints<T, D> const &first, HostPoints<T, D> const &second,
               double eps, int core_min_size, int dbscan_star)
{
  auto all = first;
  all.insert(all.end(), second.begin(), second.end());
  auto const ref = reference<T, D>(all, eps, core_min_size);
  bool const star = dbscan_star != 0 && core_min_size > 2;

  auto const by_fdbscan = runOnBothViews<T, D>(first, second, eps,
                                               core_min_size, fdbscan,
                                               dbscan_star);
  auto const by_densebox = runOnBothViews<T, D>(first, second, eps,
                                                core_min_size, densebox,
                                                dbscan_star);
  if (auto const r = VornexTest::matchesReference(ref, by_fdbscan, star); !r)
    return ::testing::AssertionFailure() << "FDBSCAN: " << r.message();
  if (auto const r = VornexTest::matchesReference(ref, by_densebox, star); !r)
    return ::testing::AssertionFailure() << "DenseBox: " << r.message();

  std::ostringstream errors;
  int num_errors = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
  {
    bool const differs =
        ref.is_core[i] ? by_fdbscan[i] != by_densebox[i]
                       : (by_fdbscan[i] == -1) != (by_densebox[i] == -1);
    if (differs && num_errors++ < 10)
      errors << "\n  point " << i << ": " << by_fdbscan[i] << " (FDBSCAN) vs "
             << by_densebox[i] << " (DenseBox)";
  }
  if (num_errors > 0)
    return ::testing::AssertionFailure()
           << num_errors << " points differ:" << errors.str();
  return ::testing::AssertionSuccess();
}

template <class C>
struct DBSCANDenseBox : VornexTest::CloudTest<C>
{};
TYPED_TEST_SUITE(DBSCANDenseBox, Cases);

TYPED_TEST(DBSCANDenseBox, random_clouds_match_fdbscan_and_reference)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  std::vector<VornexTest::RandomCloudCase> clouds(
      VornexTest::random_cloud_cases.begin(),
      VornexTest::random_cloud_cases.end());
  clouds.push_back(VornexTest::tight_blobs_case);
  unsigned seed = 1;
  for (auto const &cloud : clouds)
  {
    auto const points = cloud.points<T, D>(1500, seed++);
    for (int core_min_size : VornexTest::random_cloud_core_min_sizes)
      for (int star : {0, 1})
        EXPECT_TRUE((sameClustering<T, D>(points, {}, TestFixture::eps,
                                          core_min_size, star)))
            << VornexTest::runName(cloud.name, core_min_size, star);
  }

  // Points split over both views of the sequence.
  auto const first = randomCloud<T, D>(400, 11, false, false, 0.1);
  auto const second = randomCloud<T, D>(300, 12, true, false, 0.1);
  for (int core_min_size : {2, 5})
    EXPECT_TRUE((sameClustering<T, D>(first, second, TestFixture::eps,
                                      core_min_size, 0)))
        << core_min_size;
}

// Chains of points exactly eps apart (eps and every coordinate exact in
// float), in shuffled order, a blob, a grid of isolated points, one repeated
// point, and a lattice of spacing h whose points on the max faces share the
// last cells with their neighbours at exactly eps.
TYPED_TEST(DBSCANDenseBox, adversarial_clouds_match_fdbscan_and_reference)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  using Points = typename TestFixture::Points;
  double const eps = 0.5;
  std::mt19937 gen(7);
  auto const clouds = VornexTest::adversarialClouds<T, D>(gen);

  for (auto const &cloud : clouds.named())
    for (int core_min_size : VornexTest::adversarial_core_min_sizes)
      for (int star : {0, 1})
        EXPECT_TRUE((sameClustering<T, D>(cloud.points, {}, eps,
                                          core_min_size, star)))
            << VornexTest::runName(cloud.name, core_min_size, star);

  // eps = sqrt(D) makes h = 1: integer points fill the cells, and the
  // points at 4 fall into the cells of the points at 3.
  double const lattice_eps = (D == 3) ? 1.7320508075688772 : 1.4142135623730951;
  Points lattice;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < (D == 3 ? 5 : 1); ++k)
      {
        std::array<T, D> p{};
        p[0] = static_cast<T>(i);
        p[1] = static_cast<T>(j);
        if constexpr (D == 3)
          p[2] = static_cast<T>(k);
        lattice.push_back(p);
      }
  std::shuffle(lattice.begin(), lattice.end(), gen);
  for (int core_min_size : {2, 3, 5, 2 * D + 1, 2 * D + 2, 30})
    EXPECT_TRUE((sameClustering<T, D>(lattice, {}, lattice_eps, core_min_size,
                                      0)))
        << "lattice, core_min_size " << core_min_size;
}

// The neighbour counts that decide which points are core: the points of dense
// cells are core by construction (the largest int), every other point holds
// min(points within eps, itself included, core_min_size).
TYPED_TEST(DBSCANDenseBox, core_points_match_reference)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  double const eps = TestFixture::eps;
  auto const points = randomCloud<T, D>(1500, 21, true, true, 0.1);
  auto const device_points = VornexTest::toDevicePoints<T, D>(points);
  Vornex::Details::UnifiedPoints unified{
      device_points, decltype(device_points)("Test::none", 0)};
  int const n = points.size();
  for (int core_min_size : {3, 5, 12})
  {
    auto const ref = reference<T, D>(points, eps, 1);
    ExecutionSpace space;
    Kokkos::View<int *, MemorySpace> labels("Test::labels", 0);
    Kokkos::View<int *, MemorySpace> num_neigh("Test::num_neigh", 0);
    Vornex::Details::FDBSCANDenseBoxQueries const queries(
        space, unified, static_cast<T>(eps), core_min_size, labels, false);
    queries.countNeighbors(space, num_neigh, core_min_size);
    auto const counts = toHost(num_neigh);
    ASSERT_EQ(counts.size(), points.size());
    int mismatches = 0;
    int num_dense = 0;
    for (int i = 0; i < n; ++i)
    {
      // A point with a NaN coordinate is not even within eps of itself.
      bool const has_nan = std::any_of(points[i].begin(), points[i].end(),
                                       [](T x) { return std::isnan(x); });
      int const within =
          has_nan ? 0 : 1 + static_cast<int>(ref.core_neighbors[i].size());
      if (counts[i] == INT_MAX)
      {
        ++num_dense;
        mismatches += within < core_min_size;
      }
      else
        mismatches += counts[i] != std::min(within, core_min_size);
    }
    EXPECT_EQ(mismatches, 0) << core_min_size;
    EXPECT_GT(num_dense, 0) << "the cloud has no dense cell";
  }
}

TYPED_TEST(DBSCANDenseBox, dense_cells_and_sparse_points)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  using Points = typename TestFixture::Points;
  // eps = 1 gives cells of side below 0.71: points within 0.1 of each other
  // near a cell's centre share it.
  auto const at = [](double x, double y) {
    std::array<T, D> p{};
    p[0] = static_cast<T>(x);
    p[1] = static_cast<T>(y);
    return p;
  };

  // A dense cell of three points (2, 3, 4) and a sparse point 0 within eps of
  // point 2 only: not core for core_min_size 3; it joins the cell's cluster
  // under DBSCAN and is noise under DBSCAN*. Point 1 is far from everything.
  Points border = {at(0.2, 0.2), at(50, 50), at(1.15, 0.2), at(1.2, 0.22),
                   at(1.25, 0.2)};
  EXPECT_EQ((runDBSCAN<T, D>(border, 1., 3, densebox)),
            (std::vector<int>{2, -1, 2, 2, 2}));
  EXPECT_EQ((runDBSCAN<T, D>(border, 1., 3, densebox, 1)),
            (std::vector<int>{-1, -1, 2, 2, 2}));

  // A sparse core point (index 0, alone in its cell) next to a dense cell
  // of larger indices: it joins the cell's cluster and lends it its index.
  Points sparse_core = {at(0.6, 0), at(1.5, 0), at(1.52, 0.01),
                        at(1.54, 0.02), at(1.56, 0.03)};
  EXPECT_EQ((runDBSCAN<T, D>(sparse_core, 1., 3, densebox)),
            (std::vector<int>(5, 0)));

  // Two dense cells whose boxes touch but whose nearest points are more than
  // eps apart stay two clusters.
  Points apart;
  for (int i = 0; i < 4; ++i)
    apart.push_back(at(0.01 * i, 0));
  for (int i = 0; i < 4; ++i)
    apart.push_back(at(1.2 + 0.01 * i, 0));
  auto const labels = runDBSCAN<T, D>(apart, 1., 4, densebox);
  EXPECT_EQ(labels, (std::vector<int>{0, 0, 0, 0, 4, 4, 4, 4}));
}

TYPED_TEST(DBSCANDenseBox, nan_and_infinite_points_are_noise)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  using Points = typename TestFixture::Points;
  T const nan = std::numeric_limits<T>::quiet_NaN();
  T const inf = std::numeric_limits<T>::infinity();

  auto const points = VornexTest::nanPointsCloud<T, D>();
  for (int core_min_size : {2, 3})
    EXPECT_EQ((runDBSCAN<T, D>(points, 1., core_min_size, densebox)),
              (std::vector<int>{0, -1, -1, 0, -1, 0}))
        << core_min_size;

  // Many identical NaN points would fill a cell if they had one.
  Points many_nans(10, std::array<T, D>{});
  for (int i = 0; i < 8; ++i)
    many_nans[i][0] = nan;
  std::vector<int> expected(10, -1);
  EXPECT_EQ((runDBSCAN<T, D>(many_nans, 1., 5, densebox)), expected);
  expected[8] = expected[9] = 8;
  EXPECT_EQ((runDBSCAN<T, D>(many_nans, 1., 2, densebox)), expected);

  // No finite coordinate at all along an axis: no grid error, all noise.
  Points all_nan(7, std::array<T, D>{});
  for (auto &p : all_nan)
    p[D - 1] = nan;
  EXPECT_EQ((runDBSCAN<T, D>(all_nan, 1., 2, densebox)),
            std::vector<int>(7, -1));
  Points all_inf(5, std::array<T, D>{});
  for (auto &p : all_inf)
    p[0] = inf;
  for (int implementation : {fdbscan, densebox})
    EXPECT_EQ((runDBSCAN<T, D>(all_inf, 1., 2, implementation)),
              std::vector<int>(5, -1))
        << implementation;
}

TYPED_TEST(DBSCANDenseBox, points_at_infinity_and_infinite_eps_as_fdbscan)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  T const inf = std::numeric_limits<T>::infinity();

  // A cluster and a far point, with points at infinity in several
  // directions. Points that are not finite get no cell and take no part in
  // the grid's extents, so the grid is the same whichever of them a rank
  // holds; an infinite eps makes one cell of all the finite points.
  typename TestFixture::Points cloud(8, std::array<T, D>{});
  cloud[1][0] = 0.25;
  cloud[2][0] = 0.5;
  cloud[3][0] = 100;
  cloud[4][0] = inf;
  cloud[5][D - 1] = -inf;
  cloud[6][0] = inf;
  cloud[6][1] = -inf;
  cloud[7][1] = 0.75;
  std::vector<int> const finite_eps = {0, 0, 0, -1, -1, -1, -1, 0};
  struct Case
  {
    double eps;
    int core_min_size;
  };
  Case const cases[] = {{1., 2}, {1., 3}, {1., 5}, {HUGE_VAL, 2},
                        {HUGE_VAL, 3}, {HUGE_VAL, 9}};
  for (auto const &[eps, core_min_size] : cases)
  {
    auto const labels = runDBSCAN<T, D>(cloud, eps, core_min_size, densebox);
    EXPECT_EQ(labels, (runDBSCAN<T, D>(cloud, eps, core_min_size, fdbscan)))
        << eps << " " << core_min_size;
    if (std::isinf(eps) && core_min_size <= 5)
    {
      for (int i : {0, 1, 2, 3, 7})
        EXPECT_EQ(labels[i], 0) << core_min_size << " " << i;
    }
    if (eps == 1. && core_min_size <= 3)
    {
      EXPECT_EQ(labels, finite_eps) << core_min_size;
    }
  }
}

TYPED_TEST(DBSCANDenseBox, empty_single_and_one_cell)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  using LR = VornexTest::LabelRecorder;
  EXPECT_TRUE((runDBSCAN<T, D>({}, 1., 2, densebox)).empty());

  typename TestFixture::Points one(1, std::array<T, D>{});
  for (int core_min_size : {2, 3})
    EXPECT_EQ((runDBSCAN<T, D>(one, 1., core_min_size, densebox)),
              (std::vector<int>{-1}));

  // All points in one dense cell: the hierarchy is a single leaf and every
  // point gets the smallest index.
  typename TestFixture::Points cell(40, std::array<T, D>{});
  for (int i = 0; i < 40; ++i)
    cell[i][i % D] = static_cast<T>(0.001 * i);
  for (int core_min_size : {2, 40})
  {
    LR recorder;
    EXPECT_EQ((runDBSCAN<T, D>(cell, 1., core_min_size, densebox)),
              std::vector<int>(40, 0));
    EXPECT_TRUE(recorder.contains(
        LR::Kind::ParallelFor,
        "Vornex::TreeTraversal::spatial::degenerated_one_leaf_tree"));
  }
  // n < core_min_size: no dense cell, no union within cells.
  {
    LR recorder;
    EXPECT_EQ((runDBSCAN<T, D>(cell, 1., 41, densebox)),
              std::vector<int>(40, -1));
    EXPECT_FALSE(recorder.contains(
        LR::Kind::ParallelFor,
        "Vornex::DBSCAN::union_find_within_each_dense_box"));
  }
}

using Point3 = Vornex::Point<3, float>;
using PointView = Kokkos::View<Point3 *, MemorySpace>;

// The grid's failures reach the caller before the labels are touched.
TEST(DBSCANDenseBoxErrors, grid_failures)
{
  std::string const precision_message =
      "Vornex exception: FDBSCAN-DenseBox algorithm will experience loss of "
      "precision, undetectably producing wrong results. Please switch to "
      "using FDBSCAN.";
  std::string const h_message = "Vornex exception: h > 0, failed at "
                                "src/cluster/detail/Vornex_CartesianGrid:33.";
  std::string const overflow_message =
      "Vornex exception: _n[d] < m, failed at "
      "src/cluster/detail/Vornex_CartesianGrid:118.";
  struct ErrorCase
  {
    char const *name;
    std::vector<Point3> points;
    double eps;
    std::string message;
  };
  ErrorCase const cases[] = {
      {"far from the origin", {{1e9f, 0.f, 0.f}, {1e9f, 1.f, 0.f}}, 1.,
       precision_message},
      // The min corner is at the origin; only the max corner is far.
      {"max corner far", {{0.f, 0.f, 0.f}, {1e9f, 0.f, 0.f}}, 1.,
       precision_message},
      {"eps narrows to 0", {{0.f, 0.f, 0.f}, {1.f, 0.f, 0.f}}, 1e-50,
       h_message},
      // Points at infinity take no part in the extents; finite ones do.
      {"wider than 2^64 cells", {{0.f, 0.f, 0.f}, {1e30f, 0.f, 0.f}}, 1.,
       overflow_message},
  };
  for (auto const &c : cases)
  {
    PointView const points = VornexTest::toDevice(c.points, "Test::points");
    Vornex::Details::UnifiedPoints unified{points, PointView{}};
    Kokkos::View<int *, MemorySpace> labels("Test::labels", 2);
    Kokkos::deep_copy(labels, 7);
    std::string error = "no exception";
    try
    {
      Vornex::dbscan(ExecutionSpace{}, unified, c.eps, 2, labels,
                     Vornex::DBSCAN::Parameters{false, densebox, 0});
    }
    catch (Vornex::SearchException const &e)
    {
      error = std::string("SearchException: ") + e.what();
    }
    catch (std::runtime_error const &e)
    {
      error = std::string("runtime_error: ") + e.what();
    }
    bool const is_runtime_error = c.message == precision_message;
    EXPECT_EQ(error, (is_runtime_error ? "runtime_error: "
                                       : "SearchException: ") +
                         c.message)
        << c.name;
    EXPECT_EQ(toHost(labels), (std::vector<int>{7, 7})) << c.name;
    // FDBSCAN clusters the same points.
    if (c.eps >= 1)
    {
      EXPECT_NO_THROW(Vornex::dbscan(
          ExecutionSpace{}, unified, c.eps, 2, labels,
          Vornex::DBSCAN::Parameters{false, fdbscan, 0}));
    }
  }
}

// With verbose set every call prints the grid's statistics.
TEST(DBSCANDenseBoxVerbose, grid_statistics)
{
  // eps = sqrt(3) gives h = 1: six points in cell (0, 0, 0), two in cell
  // (2, 0, 0), two in cell (4, 0, 0).
  HostPoints<float, 3> const points = {
      {0.f, 0.f, 0.f},   {0.5f, 0.f, 0.f},   {0.f, 0.5f, 0.f},
      {0.f, 0.f, 0.5f},  {0.5f, 0.5f, 0.f},  {0.5f, 0.5f, 0.5f},
      {2.5f, 0.f, 0.f},  {2.5f, 0.5f, 0.f},  {4.5f, 0.f, 0.5f},
      {4.5f, 0.5f, 0.5f}};
  std::string const expected = "h = 1.000000e+00, n = [5, 1, 1]\n"
                               "#nonempty cells     :          3\n"
                               "#dense cells        :          1 [33.33%]\n"
                               "#dense cell points  :          6 [60.00%]\n"
                               "#mixed primitives   :          5\n";
  ::testing::internal::CaptureStdout();
  auto const labels = runOnBothViews<float, 3>(
      points, {}, 1.7320508075688772, 3, densebox, 0, true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(labels, (std::vector<int>{0, 0, 0, 0, 0, 0, -1, -1, -1, -1}));

  // Points without a cell are in no cell.
  auto with_nans = points;
  with_nans.push_back({std::nanf(""), 0.f, 0.f});
  with_nans.push_back({0.f, std::nanf(""), 0.f});
  with_nans.push_back({0.f, 0.f, std::nanf("")});
  ::testing::internal::CaptureStdout();
  runOnBothViews<float, 3>(with_nans, {}, 1.7320508075688772, 3, densebox, 0,
                           true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "h = 1.000000e+00, n = [5, 1, 1]\n"
            "#nonempty cells     :          3\n"
            "#dense cells        :          1 [33.33%]\n"
            "#dense cell points  :          6 [46.15%]\n"
            "#mixed primitives   :          8\n");

  // Without verbose nothing is printed.
  ::testing::internal::CaptureStdout();
  runDBSCAN<float, 3>(points, 1.7320508075688772, 3, densebox);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(DBSCANDenseBoxLabels, regions_kernels_and_views)
{
  using LR = VornexTest::LabelRecorder;
  HostPoints<float, 3> host(60);
  for (int i = 0; i < 60; ++i)
    host[i] = {(i < 20) ? 0.001f * i : 0.1f * i, 0, 0};
  auto const points = VornexTest::toDevicePoints<float, 3>(host);
  Vornex::Details::UnifiedPoints unified{points, PointView{}};

  for (int core_min_size : {2, 3})
  {
    Kokkos::View<int *, MemorySpace> labels("Test::labels", 0);
    LR recorder;
    Vornex::dbscan(ExecutionSpace{}, unified, 0.15, core_min_size, labels,
                   Vornex::DBSCAN::Parameters{false, densebox, 0});

    // The clustering's own regions and library kernels, each kernel with
    // the innermost of those regions open around it.
    auto const regions =
        VornexTest::regionsStartingWith(recorder, "Vornex::DBSCAN");
    std::vector<std::string> kernels;
    std::vector<std::string> stack;
    for (auto const &event : recorder.all())
    {
      if (event.kind == LR::Kind::PushRegion)
        stack.push_back(event.name);
      else if (event.kind == LR::Kind::PopRegion)
        stack.pop_back();
      else if ((event.kind == LR::Kind::ParallelFor ||
                event.kind == LR::Kind::ParallelReduce ||
                event.kind == LR::Kind::ParallelScan) &&
               event.name.rfind("Vornex::", 0) == 0 && !stack.empty() &&
               stack.back().rfind("Vornex::DBSCAN", 0) == 0)
        kernels.push_back(stack.back() + " > " + event.name);
    }

    std::vector<std::string> expected_regions = {
        "Vornex::DBSCAN",
        "Vornex::DBSCAN::dense_cells",
        "pop",
        "Vornex::DBSCAN::tree_construction",
        "pop",
        "Vornex::DBSCAN::clusters"};
    if (core_min_size > 2)
      expected_regions.insert(expected_regions.end(),
                              {"Vornex::DBSCAN::clusters::num_neigh", "pop"});
    expected_regions.insert(expected_regions.end(),
                            {"Vornex::DBSCAN::clusters::query", "pop", "pop",
                             "pop"});
    EXPECT_EQ(regions, expected_regions) << core_min_size;

    std::string const dense = "Vornex::DBSCAN::dense_cells > ";
    std::vector<std::string> expected_kernels = {
        dense + "Vornex::TreeConstruction::calculate_bounding_box_of_the_scene",
        dense + "Vornex::DBSCAN::compute_cell_indices",
        dense + "Vornex::Algorithms::compute_offsets_in_sorted_view",
        dense + "Vornex::DBSCAN::count_points_in_dense_cells",
        dense + "Vornex::DBSCAN::reorder_cell_indices_and_permutation",
        dense + "Vornex::Algorithms::compute_offsets_in_sorted_view",
        dense + "Vornex::Algorithms::iota",
        dense + "Vornex::DBSCAN::union_find_within_each_dense_box"};
    if (core_min_size > 2)
      expected_kernels.push_back(
          "Vornex::DBSCAN::clusters::num_neigh > "
          "Vornex::DBSCAN::mark_dense_cells_core_points");
    expected_kernels.insert(
        expected_kernels.end(),
        {"Vornex::DBSCAN::clusters > Vornex::DBSCAN::finalize_labels",
         "Vornex::DBSCAN::clusters > Vornex::DBSCAN::mark_noise"});
    EXPECT_EQ(kernels, expected_kernels) << core_min_size;

    auto const allocations = recorder.names(LR::Kind::Allocation);
    for (char const *name :
         {"Vornex::DBSCAN::cell_indices", "Vornex::DBSCAN::cell_offsets",
          "Vornex::DBSCAN::dense_cell_offsets", "Vornex::DBSCAN::dense_offset",
          "Vornex::DBSCAN::sparse_offset", "Vornex::DBSCAN::num_neighbors",
          "Vornex::DBSCAN::cluster_sizes"})
      EXPECT_NE(std::find(allocations.begin(), allocations.end(), name),
                allocations.end())
          << name;
    EXPECT_EQ(labels.label(), "Test::labels");
    EXPECT_EQ(toHost(labels)[0], 0);
  }
}

// The reordering puts the dense runs first, each run whole and in order;
// the run of points without a cell stays sparse however long it is.
TEST(DBSCANDenseBoxCells, reorder_dense_and_sparse_cells)
{
  using Vornex::Details::NO_CELL_INDEX;
  std::vector<std::uint64_t> const sorted = {
      1, 1, 1, 2, 5, 5, 5, 5, 7, NO_CELL_INDEX, NO_CELL_INDEX, NO_CELL_INDEX};
  int const n = sorted.size();
  auto cell_indices = VornexTest::toDevice(sorted, "Test::cell_indices");
  Kokkos::View<unsigned int *, MemorySpace> permutation("Test::permutation",
                                                         n);
  ExecutionSpace space;
  // Positions 100, 101, ... stand for the points.
  Vornex::Details::KokkosExt::iota(space, permutation, 100u);
  Kokkos::View<int *, MemorySpace> offsets("Test::offsets", 0);
  Vornex::Details::computeOffsetsInOrderedView(space, cell_indices, offsets);

  int const num_dense = Vornex::Details::reorderDenseAndSparseCells(
      space, offsets, 3, cell_indices, permutation);
  EXPECT_EQ(num_dense, 7);
  EXPECT_EQ(cell_indices.label(), "Test::cell_indices");
  auto const cells = toHost(cell_indices);
  auto const order = toHost(permutation);

  // Read back the runs of each part as (cell, points) in any order.
  auto const runs = [&](int begin, int end) {
    std::vector<std::pair<std::uint64_t, std::vector<unsigned int>>> result;
    for (int k = begin; k < end; ++k)
    {
      if (k == begin || cells[k] != cells[k - 1])
        result.push_back({cells[k], {}});
      result.back().second.push_back(order[k]);
    }
    std::sort(result.begin(), result.end());
    return result;
  };
  using Run = std::pair<std::uint64_t, std::vector<unsigned int>>;
  EXPECT_EQ(runs(0, num_dense),
            (std::vector<Run>{{1, {100, 101, 102}}, {5, {104, 105, 106, 107}}}));
  EXPECT_EQ(runs(num_dense, n),
            (std::vector<Run>{
                {2, {103}}, {7, {108}}, {NO_CELL_INDEX, {109, 110, 111}}}));
}

} // namespace
