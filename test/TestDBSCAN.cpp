/*
 * Checks density-based clustering on a Kokkos device against a brute-force reference and against
 * labels worked out by hand. The typed tests build host points for a scalar type T and dimension
 * D, cluster them through runDBSCAN and compare the result with matchesBruteForce or a literal
 * vector; a cluster is labelled with the index of its smallest core point and noise with -1. The
 * untyped tests go lower: argument checks, the regions and kernels a run records, the union-find,
 * the pair callback and the neighbour counter. A LabelRecorder has to exist before the run it
 * observes, and a union-find needs its labels set to their own indices before the first unite.
 */
#include <Vornex_BVH.hpp>
#include <Vornex_Core.hpp>
#include <Vornex_DBSCAN.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_UnifiedPoints.hpp>
#include <Vornex_UnionFind.hpp>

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
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <type_traits>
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

// Fixes the implementation to FDBSCAN, so that the tests vary only the last member: 0 keeps border
// points in their cluster, 1 turns them into noise.
Vornex::DBSCAN::Parameters fdbscan(int dbscan_star = 0)
{
  return {false, Vornex::DBSCAN::FDBSCAN, dbscan_star};
}

// Clusters first followed by second and returns the labels on the host.
template <class T, int D>
std::vector<int> runDBSCAN(HostPoints<T, D> const &first,
                           HostPoints<T, D> const &second, double eps,
                           int core_min_size, int dbscan_star = 0)
{
  return VornexTest::dbscanOnBothViews<T, D>(first, second, eps,
                                             core_min_size,
                                             fdbscan(dbscan_star));
}

// One-view form: the points go into the first view and the second stays empty, so labels index the
// given vector directly. Calls with four arguments are told apart by the second one, a number here
// and a point set in the overload above.
template <class T, int D>
std::vector<int> runDBSCAN(HostPoints<T, D> const &points, double eps,
                           int core_min_size, int dbscan_star = 0)
{
  return runDBSCAN<T, D>(points, {}, eps, core_min_size, dbscan_star);
}

// Takes a by value, so the caller's vector is left alone. The order matters: point j of b ends up
// at a.size() + j, which is how labels number the second view.
template <class T, int D>
HostPoints<T, D> concatenate(HostPoints<T, D> a, HostPoints<T, D> const &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares labels with a reference computed from the same points. The last argument of
// matchesReference is set only for core_min_size above 2: at 2 a point with any neighbour is
// already core, so there are no border points and the star variant gives the same labels as the
// plain one.
template <class T, int D>
::testing::AssertionResult
matchesBruteForce(HostPoints<T, D> const &points, std::vector<int> const &labels,
                  double eps, int core_min_size, int dbscan_star)
{
  // Narrowing eps to T keeps the reference on the same side of the limit as the clustering for
  // pairs exactly eps apart; for float, 0.1 becomes float(0.1).
  auto const ref = VornexTest::computeReferenceDBSCAN(
      points, static_cast<T>(eps), core_min_size);
  return VornexTest::matchesReference(ref, labels,
                                      dbscan_star != 0 && core_min_size > 2);
}

// Fixture for the typed tests; T, D, eps and Points come from the CloudTest base and are reached
// through TestFixture.
template <class C>
struct DBSCAN : VornexTest::CloudTest<C>
{};
TYPED_TEST_SUITE(DBSCAN, Cases);

TYPED_TEST(DBSCAN, random_clouds_match_reference)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  // Each cloud gets its own seed, 1, 2, 3 and so on, so the clouds differ from one another while a
  // failure can be repeated.
  unsigned seed = 1;
  for (auto const &cloud : VornexTest::random_cloud_cases)
  {
    auto const points = cloud.points<T, D>(1500, seed++);
    for (int core_min_size : VornexTest::random_cloud_core_min_sizes)
      for (int star : {0, 1})
      {
        auto const labels =
            runDBSCAN<T, D>(points, TestFixture::eps, core_min_size, star);
        EXPECT_TRUE((matchesBruteForce<T, D>(points, labels, TestFixture::eps,
                                             core_min_size, star)))
            << VornexTest::runName(cloud.name, core_min_size, star);
      }
  }
}

// Points 0, 3 and 5 form the cluster and 1, 2 and 4 are noise. With core_min_size 3 those three
// are just enough, since a point counts itself, so a NaN point wrongly left out or counted in
// would show up in the labels.
TYPED_TEST(DBSCAN, nan_points_are_noise)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  auto const points = VornexTest::nanPointsCloud<T, D>();
  for (int core_min_size : {2, 3})
    EXPECT_EQ((runDBSCAN<T, D>(points, 1., core_min_size)),
              (std::vector<int>{0, -1, -1, 0, -1, 0}))
        << core_min_size;
}

// The neighbour counts that tell FDBSCAN's core points: exact below the
// threshold, at least the threshold above it, each point counting itself. A
// point with a NaN or infinite coordinate counts nothing, not even itself.
// The clouds hold repeated points, and their sizes are no multiple of a small
// power of two; the second is mostly points without finite coordinates.
TYPED_TEST(DBSCAN, neighbour_counts_match_reference)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  T const inf = std::numeric_limits<T>::infinity();
  T const nan = std::numeric_limits<T>::quiet_NaN();

  // Spoils points 11, 162, 313 and so on. The step 151 is odd, so the sign alternates, -inf at 11
  // and +inf at 162, and the axis (i + 1) % D changes with the index as well.
  auto blobs = randomCloud<T, D>(1000, 3, true, true);
  for (std::size_t i = 11; i < blobs.size(); i += 151)
    blobs[i][(i + 1) % D] = (i % 2 == 0) ? inf : -inf;
  // Of the 45 points, the 15 with i divisible by 3 stay finite and lie 0.3 apart on axis 0; the
  // other 30 receive one NaN or -inf coordinate on axis i % D.
  HostPoints<T, D> mostly_not_finite;
  for (int i = 0; i < 45; ++i)
  {
    auto p = along0<T, D>(static_cast<T>(0.1 * i));
    if (i % 3 != 0)
      p[i % D] = (i % 3 == 1) ? nan : -inf;
    mostly_not_finite.push_back(p);
  }

  // Refers to the point vector without copying it, so the vectors above must outlive the loop.
  struct Cloud
  {
    char const *name;
    HostPoints<T, D> const &points;
  };
  for (auto const &cloud : {Cloud{"blobs", blobs},
                            Cloud{"mostly not finite", mostly_not_finite}})
  {
    // Does not depend on the threshold, so one reference per cloud serves all three thresholds.
    auto const ref = VornexTest::computeReferenceDBSCAN(
        cloud.points, static_cast<T>(TestFixture::eps), 1);
    auto const points = VornexTest::toDevicePoints<T, D>(cloud.points);
    using PointView = std::remove_cv_t<decltype(points)>;
    // The second view is empty, so index i of the unified points is index i of the cloud.
    Vornex::Details::UnifiedPoints const unified{points, PointView{}};
    ExecutionSpace space;
    Kokkos::View<int *, MemorySpace> labels("Test::labels", 0);
    Vornex::Details::FDBSCANQueries<ExecutionSpace, decltype(unified)> const
        queries(space, unified, static_cast<T>(TestFixture::eps), labels);

    // 2 is the smallest core_min_size that dbscan accepts, while 1 << 20 is far above the size of
    // these clouds, so there the counts have to be exact for all points.
    for (int threshold : {2, 5, 1 << 20})
    {
      // Starts with no entries; the loop below reads one per point, so it relies on countNeighbors
      // to size the view.
      Kokkos::View<int *, MemorySpace> counts("Test::counts", 0);
      queries.countNeighbors(space, counts, threshold);
      auto const result = toHost(counts);
      int mismatches = 0;
      for (std::size_t i = 0; i < cloud.points.size(); ++i)
      {
        bool const finite =
            std::all_of(cloud.points[i].begin(), cloud.points[i].end(),
                        [](T x) { return std::isfinite(x); });
        // With core_min_size 1 the reference lists every neighbour.
        int const expected =
            finite ? 1 + static_cast<int>(ref.core_neighbors[i].size()) : 0;
        // Adds 0 or 1 per point. With threshold 5, a point that has 3 neighbours must read exactly
        // 3, while one that has 9 may read 5, 9 or more, because a core test only asks whether the
        // threshold was reached.
        mismatches += (expected < threshold) ? (result[i] != expected)
                                             : (result[i] < threshold);
      }
      // One assertion per threshold keeps a broken count from printing a failure for each point.
      EXPECT_EQ(mismatches, 0) << cloud.name << ", threshold " << threshold;
    }
  }
}

// Chains of points exactly eps apart, a blob, a grid of isolated points and
// one repeated point.
TYPED_TEST(DBSCAN, adversarial_clouds_match_reference)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  double const eps = 0.5;
  std::mt19937 gen(7);
  auto const clouds = VornexTest::adversarialClouds<T, D>(gen);

  for (auto const &cloud : clouds.named())
    for (int core_min_size : VornexTest::adversarial_core_min_sizes)
      for (int star : {0, 1})
      {
        auto const labels =
            runDBSCAN<T, D>(cloud.points, eps, core_min_size, star);
        EXPECT_TRUE((matchesBruteForce<T, D>(cloud.points, labels, eps,
                                             core_min_size, star)))
            << VornexTest::runName(cloud.name, core_min_size, star);
      }

  // The expected labels spelled out for a few of them.
  auto const &chain = clouds.chain;
  auto const &all_noise = clouds.all_noise;
  auto const &dense_blob = clouds.dense_blob;
  auto const &all_one_point = clouds.all_one_point;
  auto const n_chain = static_cast<int>(chain.size());
  // Position of the first chain point that is neither end, x = 0 or x = 99.5. It is searched for
  // because the expected label is an index into the cloud, whatever order its points are stored
  // in.
  auto const first_interior = static_cast<int>(
      std::find_if(chain.begin(), chain.end(),
                   [](auto const &p) {
                     return p[0] != T(0) && p[0] != static_cast<T>(99.5);
                   }) -
      chain.begin());
  // An end point counts 2 and an interior point 3, each including itself. So with core_min_size 2
  // all points are core and the label is 0, with 3 only the interior is core, and with 4 nothing
  // is.
  EXPECT_EQ((runDBSCAN<T, D>(chain, eps, 2)), std::vector<int>(n_chain, 0));
  // The two ends are border points of the one cluster of interior points.
  EXPECT_EQ((runDBSCAN<T, D>(chain, eps, 3)),
            std::vector<int>(n_chain, first_interior));
  EXPECT_EQ((runDBSCAN<T, D>(chain, eps, 4)), std::vector<int>(n_chain, -1));
  EXPECT_EQ((runDBSCAN<T, D>(all_noise, eps, 2)),
            std::vector<int>(all_noise.size(), -1));
  // Label 0 throughout requires point 0 itself to be core, that is to count at least 800 points
  // within eps.
  EXPECT_EQ((runDBSCAN<T, D>(dense_blob, eps, 800)),
            std::vector<int>(dense_blob.size(), 0));
  // 300 copies of one point: each counts 300 with itself, so 300 is met and 301 below is missed by
  // one. If a point did not count itself, this first check would already give noise.
  EXPECT_EQ((runDBSCAN<T, D>(all_one_point, eps, 300)),
            std::vector<int>(300, 0));
  EXPECT_EQ((runDBSCAN<T, D>(all_one_point, eps, 301)),
            std::vector<int>(300, -1));
}

// The neighbour test is inclusive. Core_min_size 2 makes a single pair visible: if the two are
// neighbours both become core and get label 0, otherwise both are noise.
TYPED_TEST(DBSCAN, points_exactly_eps_apart_are_neighbours)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  // One pair per axis, at distance exactly 1 along it, so that a coordinate left out or treated
  // differently is noticed.
  for (int d = 0; d < D; ++d)
  {
    std::array<T, D> a{};
    std::array<T, D> b{};
    b[d] = T(1);
    EXPECT_EQ((runDBSCAN<T, D>({a, b}, 1., 2)), (std::vector<int>{0, 0})) << d;
  }

  // Float points narrow eps to float before comparing: float(0.1) lies
  // above the double 0.1, and must still be a neighbour of the origin.
  std::array<T, D> origin{};
  auto const tenth = along0<T, D>(static_cast<T>(0.1));
  EXPECT_EQ((runDBSCAN<T, D>({origin, tenth}, 0.1, 2)),
            (std::vector<int>{0, 0}));
  // Just beyond eps: no pair.
  auto const beyond =
      along0<T, D>(std::nextafter(static_cast<T>(0.1), static_cast<T>(1)));
  // std::nextafter moves one representable step above T(0.1), so together with the check before it
  // the limit is pinned with no tolerance: equal is in, the next value is out.
  EXPECT_EQ((runDBSCAN<T, D>({origin, beyond}, 0.1, 2)),
            (std::vector<int>{-1, -1}));
}

TYPED_TEST(DBSCAN, border_point_between_two_clusters)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  // Clusters {0, 1, 2, 3} ending at x = 0 and {5, 6, 7, 8} starting at x = 2;
  // point 4 at x = 1 is within eps = 1 of points 3 and 5 only, so it is not
  // core for core_min_size 4.
  typename TestFixture::Points points;
  for (double x : {-0.75, -0.5, -0.25, 0., 1., 2., 2.25, 2.5, 2.75})
    points.push_back(along0<T, D>(static_cast<T>(x)));
  // Point 3 at x = 0 counts itself, points 0 to 2 and point 4, which makes it core; point 4 counts
  // only itself, 3 and 5, one short of 4. It must not join the two clusters either, so they keep
  // the separate labels 0 and 5.
  auto const labels = runDBSCAN<T, D>(points, 1., 4);
  EXPECT_EQ((std::vector<int>(labels.begin(), labels.begin() + 4)),
            (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ((std::vector<int>(labels.begin() + 5, labels.end())),
            (std::vector<int>{5, 5, 5, 5}));
  // Both clusters may claim the border point, and which one wins can depend on the order in which
  // pairs are handled, so either label is accepted.
  EXPECT_TRUE(labels[4] == 0 || labels[4] == 5) << labels[4];

  // The star variant has a single answer here: a point that is not core becomes noise, however
  // many clusters touch it.
  EXPECT_EQ((runDBSCAN<T, D>(points, 1., 4, 1)),
            (std::vector<int>{0, 0, 0, 0, -1, 5, 5, 5, 5}));
}

TYPED_TEST(DBSCAN, core_point_with_only_border_neighbours)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  // Point 2 has three neighbours at distance 1 (two on axis 0, one on axis
  // 1), which are 2 or sqrt(2) > eps apart from each other: point 2 is the
  // only core point for core_min_size 4.
  typename TestFixture::Points points(4, std::array<T, D>{});
  // Only the coordinates set here differ from zero. Point 2 stays at the origin, and points[3][1]
  // requires D to be at least 2.
  points[0][0] = T(-1);
  points[1][0] = T(1);
  points[3][1] = T(1);
  // The label is 2 and not 0, because a cluster is named after its smallest core point and not
  // after its smallest member. In the star run below, point 2 keeps its own label even though it
  // is then the only member left.
  EXPECT_EQ((runDBSCAN<T, D>(points, 1., 4)), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ((runDBSCAN<T, D>(points, 1., 4, 1)),
            (std::vector<int>{-1, -1, 2, -1}));
  // With core_min_size 2 every point with a neighbour is core, so DBSCAN*
  // changes nothing.
  EXPECT_EQ((runDBSCAN<T, D>(points, 1., 2, 1)), (std::vector<int>{0, 0, 0, 0}));
}

// Splitting the points over two views must give the same clusters as one concatenated array, in
// which the 300 points of the second view are numbered from 400 on.
TYPED_TEST(DBSCAN, second_view_follows_the_first)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  // Different seeds, 11 and 12, keep the second view from repeating the first.
  auto const first = randomCloud<T, D>(400, 11, false, false);
  auto const second = randomCloud<T, D>(300, 12, false, false);
  auto const all = concatenate<T, D>(first, second);
  for (int core_min_size : {2, 5})
  {
    auto const labels = runDBSCAN<T, D>(first, second, TestFixture::eps,
                                        core_min_size);
    EXPECT_TRUE((matchesBruteForce<T, D>(all, labels, TestFixture::eps,
                                         core_min_size, 0)))
        << core_min_size;
    // Every point of the second view alone, or together with nothing.
    EXPECT_TRUE((matchesBruteForce<T, D>(
        second, runDBSCAN<T, D>({}, second, TestFixture::eps, core_min_size),
        TestFixture::eps, core_min_size, 0)));
  }

  // A cluster spanning both views, whose only core point in the first view
  // is its last point: the label is that point's position.
  typename TestFixture::Points a(3, along0<T, D>(T(50)));
  // Points 0 and 1 both stay at x = 50 and form a cluster of their own with label 0. Point 2 at x
  // = 0 starts a chain of steps of 0.5 through points 3, 4 and 5 of the second view, hence label 2
  // for those four.
  a[2] = along0<T, D>(T(0));
  typename TestFixture::Points b = {along0<T, D>(T(0.5)), along0<T, D>(T(1)),
                                    along0<T, D>(T(1.5))};
  EXPECT_EQ((runDBSCAN<T, D>(a, b, 0.5, 2)),
            (std::vector<int>{0, 0, 2, 2, 2, 2}));
}

TYPED_TEST(DBSCAN, empty_and_single_point)
{
  using T = typename TestFixture::T;
  constexpr int D = TestFixture::D;
  // No points must give an empty label vector and no exception, both where core points need no
  // counting (2) and where they do (5).
  EXPECT_TRUE((runDBSCAN<T, D>({}, 1., 2)).empty());
  EXPECT_TRUE((runDBSCAN<T, D>({}, 1., 5)).empty());

  typename TestFixture::Points one(1, std::array<T, D>{});
  for (int core_min_size : {2, 3})
  {
    // Created before the run so that its kernels are recorded. A single point counts only itself
    // and is noise for both sizes, and the pair traversal must not be launched at all.
    VornexTest::LabelRecorder recorder;
    EXPECT_EQ((runDBSCAN<T, D>(one, 1., core_min_size)),
              (std::vector<int>{-1}));
    EXPECT_FALSE(recorder.contains(VornexTest::LabelRecorder::Kind::ParallelFor,
                                   "Vornex::Experimental::HalfTraversal"));
  }
}

// Views of one point type, for the tests that do not depend on it.
using Point3 = Vornex::Point<3, float>;
using PointView = Kokkos::View<Point3 *, MemorySpace>;

// Each bad argument must be refused before any kernel or allocation, with an exact message and
// with the caller's labels untouched.
TEST(DBSCANPreconditions, messages_and_no_device_work)
{
  struct ErrorCase
  {
    double eps;
    int core_min_size;
    int implementation;
    std::string message;
  };
  // The expected texts contain the position of the check in the source, so moving those checks
  // within Vornex_DBSCAN means updating the three strings here.
  std::string const eps_message =
      "Vornex exception: user_eps > 0, failed at src/cluster/Vornex_DBSCAN:239.";
  std::string const size_message = "Vornex exception: core_min_size >= 2, "
                                   "failed at src/cluster/Vornex_DBSCAN:240.";
  std::string const implementation_message =
      "Vornex exception: parameters.implementation == DBSCAN::FDBSCAN || "
      "parameters.implementation == DBSCAN::FDBSCAN_DenseBox, failed at "
      "src/cluster/Vornex_DBSCAN:241.";
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN case is refused because NaN > 0 is false. The fourth case breaks both the eps and the
  // size rule and expects the eps message, which fixes the order of the checks.
  ErrorCase const cases[] = {
      {0., 2, 0, eps_message},
      {-1., 2, 0, eps_message},
      {nan, 2, 0, eps_message},
      {-1., 1, 0, eps_message},
      {1., 1, 0, size_message},
      {1., -3, 1, size_message},
      {1., 2, 2, implementation_message},
      {1., 5, -1, implementation_message},
  };
  PointView points("Test::points", 4);
  Vornex::Details::UnifiedPoints unified{points, PointView{}};
  for (auto const &c : cases)
  {
    // Two entries for four points, filled with 7: a run that resized or wrote the labels before
    // throwing would be caught by the comparison at the end of the loop.
    Kokkos::View<int *, MemorySpace> labels("Test::labels", 2);
    Kokkos::deep_copy(labels, 7);
    // Stays in place if nothing is thrown, so that the message comparison fails with a readable
    // text.
    std::string error = "no exception";
    {
      // Created after the labels are allocated and filled, and destroyed before they are copied
      // back, so that the test's own work stays out of the record.
      VornexTest::LabelRecorder recorder;
      try
      {
        Vornex::dbscan(ExecutionSpace{}, unified, c.eps, c.core_min_size,
                       labels,
                       Vornex::DBSCAN::Parameters{false, c.implementation, 0});
      }
      catch (Vornex::SearchException const &e)
      {
        error = e.what();
      }
      // Nothing launched or allocated, and the region closed again.
      EXPECT_TRUE(recorder.kernels().empty());
      EXPECT_TRUE(
          recorder.names(VornexTest::LabelRecorder::Kind::Allocation).empty());
      // The closing pop has to appear even though the function is left by an exception.
      EXPECT_EQ(recorder.regions(),
                (std::vector<std::string>{"Vornex::DBSCAN", "pop"}));
    }
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(toHost(labels), (std::vector<int>{7, 7}));
  }
}

TEST(DBSCANLabels, regions_kernels_and_views)
{
  using LR = VornexTest::LabelRecorder;
  // Points 0.1 apart with eps 0.15: an interior point counts itself and one neighbour on each
  // side, so there are core points for both sizes, 2 and 3.
  HostPoints<float, 3> host(50);
  for (int i = 0; i < 50; ++i)
    host[i] = {0.1f * i, 0, 0};
  auto const points = VornexTest::toDevicePoints<float, 3>(host);
  Vornex::Details::UnifiedPoints unified{points, PointView{}};

  for (int core_min_size : {2, 3})
  {
    Kokkos::View<int *, MemorySpace> labels("Test::labels", 0);
    LR recorder;
    Vornex::dbscan(ExecutionSpace{}, unified, 0.15, core_min_size, labels,
                   fdbscan());

    // Only the clustering's own regions, with the pops that close them.
    auto const regions =
        VornexTest::regionsStartingWith(recorder, "Vornex::DBSCAN");
    // Regions are compared in order. Tree construction is closed before the clusters region opens,
    // and the last three pops close the query, clusters and outer regions in that order.
    std::vector<std::string> expected = {
        "Vornex::DBSCAN", "Vornex::DBSCAN::tree_construction", "pop",
        "Vornex::DBSCAN::clusters"};
    // With core_min_size 2, having any neighbour already makes a point core, so the counting
    // region is expected only above 2.
    if (core_min_size > 2)
      expected.insert(expected.end(),
                      {"Vornex::DBSCAN::clusters::num_neigh", "pop"});
    expected.insert(expected.end(),
                    {"Vornex::DBSCAN::clusters::query", "pop", "pop", "pop"});
    EXPECT_EQ(regions, expected) << core_min_size;

    // The library kernels launched by the clustering itself (their innermost
    // region is one of its own), and the counting traversal of the query
    // front; Kokkos's own view initialisations are left out.
    std::vector<std::string> kernels;
    // Replays pushes and pops to know the innermost open region at each kernel. This needs each
    // recorded pop to have its push recorded too. rfind(prefix, 0) == 0 tests for a prefix, and
    // the spatial traversal is accepted by name whatever region is open.
    std::vector<std::string> stack;
    for (auto const &event : recorder.all())
    {
      if (event.kind == LR::Kind::PushRegion)
        stack.push_back(event.name);
      else if (event.kind == LR::Kind::PopRegion)
        stack.pop_back();
      else if (event.kind == LR::Kind::ParallelFor &&
               event.name.rfind("Vornex::", 0) == 0 &&
               ((!stack.empty() &&
                 stack.back().rfind("Vornex::DBSCAN", 0) == 0) ||
                event.name == "Vornex::TreeTraversal::spatial"))
        kernels.push_back(event.name);
    }
    std::vector<std::string> expected_kernels = {"Vornex::Algorithms::iota"};
    if (core_min_size > 2)
      expected_kernels.push_back("Vornex::TreeTraversal::spatial");
    // The order is part of the check: pairs are united first, then labels are finalized, and only
    // after that is noise marked.
    expected_kernels.insert(expected_kernels.end(),
                            {"Vornex::Experimental::HalfTraversal",
                             "Vornex::DBSCAN::finalize_labels",
                             "Vornex::DBSCAN::mark_noise"});
    EXPECT_EQ(kernels, expected_kernels) << core_min_size;

    // Both views are expected in the record for core_min_size 2 as well, although no counting
    // region appears there.
    auto const allocations = recorder.names(LR::Kind::Allocation);
    for (char const *name :
         {"Vornex::DBSCAN::num_neighbors", "Vornex::DBSCAN::cluster_sizes"})
      EXPECT_NE(std::find(allocations.begin(), allocations.end(), name),
                allocations.end())
          << name;
    // The view was passed in with no entries, so the run has to resize it to the 50 points and
    // keep the caller's label while doing so.
    EXPECT_EQ(labels.label(), "Test::labels");
    EXPECT_EQ(labels.extent(0), 50u);
  }
}

// Many threads uniting random pairs at once must give the components of a
// serial union-find, each rooted at its smallest index.
TEST(DBSCANUnionFind, concurrent_unions_match_serial_components)
{
  // 15000 unions can lower the number of components by at most 15000, so at least 5000 separate
  // components remain and a wrong merge has something to damage.
  int const n = 20000;
  int const m = 15000;
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<int> host_pairs(2 * m);
  for (auto &x : host_pairs)
    x = pick(gen);

  std::vector<int> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  // Walks up without shortening paths. It ends because a parent is never larger than its child.
  auto find = [&parent](int i) {
    while (parent[i] != i)
      i = parent[i];
    return i;
  };
  for (int k = 0; k < m; ++k)
  {
    int const a = find(host_pairs[2 * k]);
    int const b = find(host_pairs[2 * k + 1]);
    // Hooking the larger root under the smaller keeps the smallest index as root. Uniting 7 with 3
    // and then 7 with 1 finds root 3 for 7, sets parent[3] = 1, and leaves 1, 3 and 7 under root
    // 1. For a pair already joined a equals b and nothing changes.
    parent[std::max(a, b)] = std::min(a, b);
  }
  // Filled only after the last union, since a root found earlier could still be hooked under a
  // smaller one.
  std::vector<int> expected(n);
  for (int i = 0; i < n; ++i)
    expected[i] = find(i);

  auto const pairs = VornexTest::toDevice(host_pairs, "Test::pairs");
  using Labels = Kokkos::View<int *, MemorySpace>;
  // Thread interleaving differs from run to run, so the concurrent form is tried three times, each
  // on a fresh forest.
  for (int repeat = 0; repeat < 3; ++repeat)
  {
    Labels labels("Test::labels", n);
    ExecutionSpace space;
    // Makes each index its own root. unite and findRoot follow these entries, so this has to come
    // before them.
    Vornex::Details::KokkosExt::iota(space, labels, 0);
    Vornex::Details::UnionFind<Labels> union_find{labels};
    Kokkos::parallel_for(
        "Test::unite", Kokkos::RangePolicy<ExecutionSpace>(space, 0, m),
        KOKKOS_LAMBDA(int k) {
          union_find.unite(pairs(2 * k), pairs(2 * k + 1));
        });
    // The roots go to a view of their own, in a second kernel that starts from the complete set of
    // unions.
    Labels roots("Test::roots", n);
    Kokkos::parallel_for(
        "Test::find", Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
        KOKKOS_LAMBDA(int i) { roots(i) = union_find.findRoot(i); });
    EXPECT_EQ(toHost(roots), expected);
  }

  // The serial form, run by one work item, gives the same forest roots.
  Labels labels("Test::labels", n);
  ExecutionSpace space;
  Vornex::Details::KokkosExt::iota(space, labels, 0);
  // The second template argument selects the serial form, which is why the kernel below has a
  // range of one work item and loops over the pairs inside it.
  Vornex::Details::UnionFind<Labels, true> serial{labels};
  Labels roots("Test::roots", n);
  Kokkos::parallel_for(
      "Test::serial", Kokkos::RangePolicy<ExecutionSpace>(space, 0, 1),
      KOKKOS_LAMBDA(int) {
        for (int k = 0; k < m; ++k)
          serial.unite(pairs(2 * k), pairs(2 * k + 1));
        // Runs after the union loop in the same work item, so the roots are final.
        for (int i = 0; i < n; ++i)
          roots(i) = serial.findRoot(i);
      });
  EXPECT_EQ(toHost(roots), expected);
}

// The pair callback's table, one call on a labels view {0, 1, 2, 3} where
// point 1 is already hooked under 0 (labels[1] = 0): i = 1 and j = 3.
TEST(DBSCANCallback, pair_rules)
{
  using Labels = Kokkos::View<int *, MemorySpace>;
  using UnionFind = Vornex::Details::UnionFind<Labels>;
  using CorePoints = Vornex::Details::DBSCANCorePoints<MemorySpace>;
  using Value = Vornex::PairValueIndex<Point3, unsigned int>;
  // One row of the table: whether i = 1 and j = 3 are core, whether the star tag is used, and the
  // four labels after the call.
  struct RuleCase
  {
    bool core_i;
    bool core_j;
    bool star;
    std::vector<int> expected;
  };
  // Two core points are united, so 3 goes under 0, the root of 1. Without the star tag a lone core
  // point takes in the other: 3 gets label 0, or 1 moves from 0 to 3. Two points that are not core
  // change nothing, and with the star tag only the pair of core points has an effect.
  RuleCase const cases[] = {
      {true, true, false, {0, 0, 2, 0}},   {true, false, false, {0, 0, 2, 0}},
      {false, true, false, {0, 3, 2, 3}},  {false, false, false, {0, 0, 2, 3}},
      {true, true, true, {0, 0, 2, 0}},    {true, false, true, {0, 0, 2, 3}},
      {false, true, true, {0, 0, 2, 3}},   {false, false, true, {0, 0, 2, 3}},
  };
  for (auto const &c : cases)
  {
    Labels labels("Test::labels", 4);
    Kokkos::View<int *, MemorySpace> num_neigh("Test::num_neigh", 4);
    auto host_labels = Kokkos::create_mirror_view(labels);
    auto host_counts = Kokkos::create_mirror_view(num_neigh);
    int const init[] = {0, 0, 2, 3};
    for (int i = 0; i < 4; ++i)
    {
      host_labels(i) = init[i];
      host_counts(i) = 3;
    }
    // Point 0 is core with point 1, so the forest is valid.
    host_counts(1) = c.core_i ? 3 : 1;
    // The core threshold below is 3, so a count of 3 makes a point core and a count of 1 does not.
    host_counts(3) = c.core_j ? 3 : 1;
    Kokkos::deep_copy(labels, host_labels);
    Kokkos::deep_copy(num_neigh, host_counts);
    CorePoints const is_core{num_neigh, 3};
    // Both values carry a default Point3, so the rows can differ only through the core flags and
    // the tag.
    Value const a{Point3{}, 1u};
    Value const b{Point3{}, 3u};
    ExecutionSpace space;
    // Generic because the two tags give two different callback types. The range holds one work
    // item, so the callback is called once per row.
    auto run = [&](auto const &callback) {
      Kokkos::parallel_for(
          "Test::callback", Kokkos::RangePolicy<ExecutionSpace>(space, 0, 1),
          KOKKOS_LAMBDA(int) { callback(a, b); });
    };
    if (c.star)
      run(Vornex::Details::FDBSCANCallback<UnionFind, CorePoints,
                                           Vornex::Details::DBSCANStarTag>{
          UnionFind{labels}, is_core});
    else
      run(Vornex::Details::FDBSCANCallback<UnionFind, CorePoints,
                                           Vornex::Details::DBSCANTag>{
          UnionFind{labels}, is_core});
    EXPECT_EQ(toHost(labels), c.expected)
        << c.core_i << c.core_j << " star " << c.star;
  }
}

// Neighbour counting stops at the threshold: with one predicate per point
// every counter is min(points within eps with itself, threshold).
TEST(DBSCANCallback, count_up_to_threshold)
{
  HostPoints<double, 3> host;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> uniform(0., 3.);
  for (int i = 0; i < 600; ++i)
    host.push_back({uniform(gen), uniform(gen), uniform(gen)});
  // Two more copies of point 0 give it a count of at least 3 and make sure that distinct points at
  // distance zero are counted separately.
  host.push_back(host[0]);
  host.push_back(host[0]);
  double const eps = 0.4;
  auto const ref = VornexTest::computeReferenceDBSCAN(host, eps, 1);
  auto const points = VornexTest::toDevicePoints<double, 3>(host);
  int const n = host.size();

  using Tree = Vornex::BoundingVolumeHierarchy<
      MemorySpace, Vornex::PairValueIndex<Vornex::Point<3, double>>,
      Vornex::Experimental::DefaultIndexableGetter,
      Vornex::Box<3, double>>;
  ExecutionSpace space;
  // The tree holds the same points the queries are centred on, so each query also finds its own
  // point.
  Tree const tree(space, Vornex::Experimental::AttachIndices{points},
                  Vornex::Experimental::DefaultIndexableGetter{},
                  Vornex::Experimental::Morton64{});
  // 1 is reached by a point alone, while 1000 exceeds the 602 points, so nothing is cut off there.
  for (int threshold : {1, 3, 8, 1000})
  {
    // Kokkos fills a new view with zeros, and the counters depend on starting from zero.
    Kokkos::View<int *, MemorySpace> counts("Test::counts", n);
    tree.query(space,
               Vornex::Experimental::AttachIndices{
                   Vornex::Experimental::PrimitivesWithRadius(points, eps)},
               Vornex::Details::CountUpToN<MemorySpace>{counts, threshold},
               Vornex::Experimental::TraversalPolicy{0, true});
    auto const result = toHost(counts);
    int mismatches = 0;
    for (int i = 0; i < n; ++i)
    {
      // With core_min_size 1 every point is core, so the reference lists
      // all neighbours of each point.
      int const within = 1 + static_cast<int>(ref.core_neighbors[i].size());
      // Stricter than a core test needs: with threshold 8, a point that has 12 neighbours must
      // read exactly 8, and one that has 5 must read 5.
      mismatches += result[i] != std::min(within, threshold);
    }
    EXPECT_EQ(mismatches, 0) << threshold;
  }
}

} // namespace
