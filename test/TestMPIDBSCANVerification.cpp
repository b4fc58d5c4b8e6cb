#include <Vornex_DBSCANVerification.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_Point.hpp>

#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestCases.hpp>
#include <Vornex_TestMPI.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;

using VornexTest::commRank;
using VornexTest::commSize;

double const nan = std::numeric_limits<double>::quiet_NaN();

// A cloud on the x axis for eps = 1 and core_min_size = 4, spread over the
// ranks round-robin (global point g on rank g % size, at local index
// g / size), so that with several ranks most neighbours live elsewhere.
//
//   g 0-3   x = 0, 0.25, 0.5, 0.75    cluster A, core (0.75 has 5 neighbours)
//   g 4     x = 1.75                  border point of A and of B: its
//                                     neighbours 0.75 and 2.75 lie exactly
//                                     eps away; 3 neighbours, not core
//   g 5-8   x = 2.75, 3, 3.25, 3.5    cluster B, core
//   g 9     x = 10                    isolated: noise
//   g 10-11 x = 20, 20.5              neighbours, but neither is core: noise
//
// A valid labelling gives A one label, B another, the border point either of
// them, and -1 to the noise.
std::vector<double> const cloud = {0,    0.25, 0.5, 0.75, 1.75, 2.75,
                                   3,    3.25, 3.5, 10,   20,   20.5};
std::vector<long long> const valid = {100, 100, 100, 100, 100, 200,
                                      200, 200, 200, -1,  -1,  -1};
double const eps = 1;
int const core_min_size = 4;

std::vector<long long> with(std::vector<long long> labels, int g,
                            long long label)
{
  labels[g] = label;
  return labels;
}

int roundRobin(int g) { return g % commSize(); }

using Vornex::Details::DBSCANVerification::Budget;

// Budgets that make the small clouds of these tests take the roads that the
// default budget keeps for large ones: many rounds, rows tallied for dense
// points instead of stored, and both mixed.
struct NamedBudget
{
  char const *name;
  std::optional<Budget> budget;
};
NamedBudget const budgets[] = {
    {"default", std::nullopt},
    {"rounds of a few points", Budget{16, 8, 1 << 20}},
    {"every point dense", Budget{1 << 20, 1 << 10, 0}},
    {"rounds of a few points, dense above 3 neighbours", Budget{16, 8, 3}},
};

using VornexTest::Cases;

template <class C>
class MPIDBSCANVerification : public ::testing::Test
{
protected:
  using Point = Vornex::Point<C::dim, typename C::Coordinate>;
  using Points = Kokkos::View<Point *, MemorySpace>;
  using Labels = Kokkos::View<long long *, MemorySpace>;

  // This rank's share of the points at x (y = z = 1) and of their labels.
  void distribute(std::vector<double> const &xs,
                  std::vector<long long> const &labels,
                  std::function<int(int)> const &owner = roundRobin)
  {
    std::vector<Point> local_points;
    std::vector<long long> local_labels;
    for (int g = 0; g < int(xs.size()); ++g)
      if (owner(g) == commRank())
      {
        Point p;
        p[0] = xs[g];
        for (int d = 1; d < C::dim; ++d)
          p[d] = 1;
        local_points.push_back(p);
        local_labels.push_back(labels[g]);
      }
    points = VornexTest::toDevice(local_points, "Test::points");
    this->labels = VornexTest::toDevice(local_labels, "Test::labels");
  }

  bool verify(double eps_ = eps, int core_min_size_ = core_min_size,
              bool verbose = false)
  {
    if (budget)
      return Vornex::Details::verifyDBSCAN(MPI_COMM_WORLD, ExecutionSpace{},
                                           points, eps_, core_min_size_,
                                           labels, verbose, *budget);
    return Vornex::Details::verifyDBSCAN(MPI_COMM_WORLD, ExecutionSpace{},
                                         points, eps_, core_min_size_, labels,
                                         verbose);
  }

  // What verifyDBSCAN throws, or "" when it returns.
  std::string thrown(double eps_, int core_min_size_)
  {
    try
    {
      verify(eps_, core_min_size_);
    }
    catch (Vornex::SearchException const &e)
    {
      return e.what();
    }
    return "";
  }

  Points points;
  Labels labels;
  std::optional<Budget> budget;
};

TYPED_TEST_SUITE(MPIDBSCANVerification, Cases);

TYPED_TEST(MPIDBSCANVerification, labellings)
{
  struct Labelling
  {
    char const *name;
    std::vector<long long> labels;
    bool passes;
  };
  Labelling const labellings[] = {
      {"valid", valid, true},
      {"border point joins the other cluster", with(valid, 4, 200), true},
      // Nothing asks distinct clusters for distinct labels.
      {"both clusters share a label", {7, 7, 7, 7, 7, 7, 7, 7, 7, -1, -1, -1},
       true},
      {"core point marked as noise", with(valid, 2, -1), false},
      {"core point labelled apart from its core neighbours",
       with(valid, 3, 300), false},
      {"core point of a cluster split in two",
       {100, 100, 100, 100, 100, 200, 200, 300, 300, -1, -1, -1}, false},
      {"isolated point in a cluster", with(valid, 9, 9), false},
      {"non-core neighbours labelled as a cluster",
       with(with(valid, 10, 10), 11, 10), false},
      {"border point marked as noise", with(valid, 4, -1), false},
      {"border point in a cluster of its own", with(valid, 4, 300), false},
  };
  for (auto const &[budget_name, budget] : budgets)
  {
    this->budget = budget;
    for (auto const &labelling : labellings)
    {
      this->distribute(cloud, labelling.labels);
      EXPECT_EQ(this->verify(), labelling.passes)
          << labelling.name << ", " << budget_name;
    }
  }
}

TYPED_TEST(MPIDBSCANVerification, points_exactly_eps_apart_are_neighbours)
{
  // Two points 1 apart with core_min_size 2 are core and must share a label.
  this->distribute({0, 1}, {0, 0});
  EXPECT_TRUE(this->verify(1., 2));
  this->distribute({0, 1}, {0, 1});
  EXPECT_FALSE(this->verify(1., 2));
  // With core_min_size 2 an isolated point is not core: it must be noise.
  this->distribute({0, 5}, {0, -1});
  EXPECT_FALSE(this->verify(1., 2));
  this->distribute({0, 5}, {-1, -1});
  EXPECT_TRUE(this->verify(1., 2));
}

TYPED_TEST(MPIDBSCANVerification, ranks_without_points)
{
  // Every point on the last rank; the others take part with none.
  int const last = commSize() - 1;
  this->distribute(cloud, valid, [last](int) { return last; });
  EXPECT_TRUE(this->verify());
  this->distribute(cloud, with(valid, 2, -1), [last](int) { return last; });
  EXPECT_FALSE(this->verify());

  this->distribute({}, {});
  EXPECT_TRUE(this->verify());
}

TYPED_TEST(MPIDBSCANVerification, violation_on_one_rank_fails_every_rank)
{
  // Only the rank that owns point 9 holds a wrong label; every rank must
  // answer false.
  this->distribute(cloud, with(valid, 9, 5));
  EXPECT_FALSE(this->verify());
}

TYPED_TEST(MPIDBSCANVerification, points_that_are_not_finite_are_skipped)
{
  // A NaN point meets no sphere, not even its own: its row is empty. Its
  // label is not checked, and the rows around it stay intact. It stands
  // first, in the middle and last, so that on some rank its empty row ends
  // the neighbour records.
  std::vector<double> xs = {nan};
  xs.insert(xs.end(), cloud.begin(), cloud.end());
  xs.push_back(nan);
  xs.push_back(nan);
  std::vector<long long> labels = {42};
  labels.insert(labels.end(), valid.begin(), valid.end());
  labels.push_back(-1);
  labels.push_back(7);
  std::vector<long long> wrong = labels;
  wrong[1 + 2] = -1;
  for (auto const &[budget_name, budget] : budgets)
  {
    this->budget = budget;
    this->distribute(xs, labels);
    EXPECT_TRUE(this->verify()) << budget_name;
    this->distribute(xs, wrong);
    EXPECT_FALSE(this->verify()) << budget_name;
    this->distribute({nan, nan}, {3, 4});
    EXPECT_TRUE(this->verify()) << budget_name;
  }
}

TYPED_TEST(MPIDBSCANVerification, dense_clouds)
{
  // Identical points are all neighbours of each other, as are all points
  // under a huge eps: rows as long as the cloud, which the small budgets cut
  // into rounds or tally.
  int const n = 20;
  std::vector<double> const same(n, 2.5);
  std::vector<double> spread(n);
  for (int g = 0; g < n; ++g)
    spread[g] = 0.5 * g;
  struct Cloud
  {
    char const *name;
    std::vector<double> xs;
    double eps;
  };
  Cloud const clouds[] = {{"identical points", same, 1.},
                          {"huge eps", spread, 1e30}};
  std::vector<long long> const one_cluster(n, 7);
  struct Labelling
  {
    char const *name;
    std::vector<long long> labels;
    bool passes;
  };
  Labelling const labellings[] = {
      {"one cluster", one_cluster, true},
      {"a point apart", with(one_cluster, n - 1, 8), false},
      {"a point marked as noise", with(one_cluster, n / 2, -1), false},
  };
  for (auto const &[budget_name, budget] : budgets)
  {
    this->budget = budget;
    for (auto const &cloud_ : clouds)
      for (auto const &labelling : labellings)
      {
        this->distribute(cloud_.xs, labelling.labels);
        EXPECT_EQ(this->verify(cloud_.eps, 5), labelling.passes)
            << cloud_.name << ", " << labelling.name << ", " << budget_name;
      }
  }
}

TYPED_TEST(MPIDBSCANVerification, preconditions)
{
  this->distribute(cloud, valid);
  std::string const eps_text =
      "Vornex exception: eps > 0, failed at "
      "benchmarks/cluster/Vornex_DBSCANVerification:464.";
  std::string const core_text =
      "Vornex exception: core_min_size >= 2, failed at "
      "benchmarks/cluster/Vornex_DBSCANVerification:465.";
  EXPECT_EQ(this->thrown(0., 2), eps_text);
  EXPECT_EQ(this->thrown(-1., 2), eps_text);
  EXPECT_EQ(this->thrown(nan, 2), eps_text);
  EXPECT_EQ(this->thrown(nan, 1), eps_text);
  EXPECT_EQ(this->thrown(1., 1), core_text);
  EXPECT_EQ(this->thrown(1., 2), "");
}

TYPED_TEST(MPIDBSCANVerification, labels_shorter_than_points_throw_on_every_rank)
{
  this->distribute(cloud, valid);
  if (commRank() == commSize() - 1)
    Kokkos::resize(this->labels, this->points.extent(0) - 1);
  std::string const text = this->thrown(eps, core_min_size);
  EXPECT_NE(text.find("labels_hold_n_entries_on_every_rank, failed at "
                      "benchmarks/cluster/Vornex_DBSCANVerification:"),
            std::string::npos)
      << text;
}

TYPED_TEST(MPIDBSCANVerification, verbose_output)
{
  int const rank = commRank();
  int const size = commSize();
  auto const line = [size](int g, char const *message, long long label) {
    return std::string(message) + ": " + std::to_string(g / size) + " (" +
           std::to_string(g % size) + ") [" + std::to_string(label) + "]\n";
  };

  // The owner of the violating point prints it, and nothing else: a check
  // that fails stops the later ones on that rank.
  struct Violation
  {
    int g;
    long long label;
    char const *message;
  };
  Violation const violations[] = {
      {2, -1, "Core point is marked as noise"},
      {9, 5, "Noise point does not have index -1"},
      {4, -1, "Border point does not belong to a cluster"},
  };
  auto const record = [size](int g, long long label) {
    return std::to_string(g / size) + " (" + std::to_string(g % size) + ") [" +
           std::to_string(label) + "]";
  };
  std::string const message =
      "Connected cores do not belong to the same cluster: ";
  // With several rounds the printing waits until every round is checked, so
  // that the output is the same as with one.
  for (auto const &[budget_name, budget] : budgets)
  {
    this->budget = budget;
    for (auto const &violation : violations)
    {
      this->distribute(cloud, with(valid, violation.g, violation.label));
      ::testing::internal::CaptureStdout();
      bool const passed = this->verify(eps, core_min_size, true);
      std::string const out = ::testing::internal::GetCapturedStdout();
      EXPECT_FALSE(passed) << budget_name;
      // Other ranks may fail a later check on the same point (a core point
      // labelled -1 is a mismatching core neighbour elsewhere).
      if (violation.g % size == rank)
        EXPECT_EQ(out, line(violation.g, violation.message, violation.label))
            << budget_name;
      else
        EXPECT_EQ(out.find(violation.message), std::string::npos)
            << budget_name << "\n"
            << out;
    }

    // A pair of core neighbours with different labels is reported by both
    // points, each by its owner, its own record first. Point 3 (label 300)
    // has the core neighbours 0, 1 and 2 (label 100); the small budgets
    // tally its row, which then names one of them.
    this->distribute(cloud, with(valid, 3, 300));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(this->verify(eps, core_min_size, true)) << budget_name;
    std::string const out = ::testing::internal::GetCapturedStdout();
    bool const row_of_3_stored = !budget || budget->dense >= 5;
    int found_from_3 = 0;
    for (int g : {0, 1, 2})
    {
      auto const from_3 = message + record(3, 300) + " -> " + record(g, 100);
      auto const to_3 = message + record(g, 100) + " -> " + record(3, 300);
      found_from_3 += out.find(from_3) != std::string::npos ? 1 : 0;
      EXPECT_EQ(out.find(to_3) != std::string::npos, g % size == rank)
          << budget_name << "\n"
          << out;
    }
    int const expected_from_3 = 3 % size != rank ? 0 : row_of_3_stored ? 3 : 1;
    EXPECT_EQ(found_from_3, expected_from_3) << budget_name << "\n" << out;
  }
  this->budget.reset();

  // Without verbose the same failure prints nothing.
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(this->verify());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TYPED_TEST(MPIDBSCANVerification, labels_and_regions)
{
  this->distribute(cloud, with(valid, 2, -1));
  VornexTest::LabelRecorder recorder;
  EXPECT_FALSE(this->verify());
  using Kind = VornexTest::LabelRecorder::Kind;
  auto const regions = recorder.names(Kind::PushRegion);
  ASSERT_FALSE(regions.empty());
  EXPECT_EQ(regions.front(), "Vornex::DBSCAN::verify");
  EXPECT_EQ(recorder.names(Kind::PushRegion).size(),
            recorder.names(Kind::PopRegion).size());
  auto const fors = recorder.names(Kind::ParallelFor);
  EXPECT_NE(std::find(fors.begin(), fors.end(), "Vornex::DBSCAN::set_is_core"),
            fors.end());
  // The first check fails, so the later ones launch nothing.
  auto const reduces = recorder.names(Kind::ParallelReduce);
  auto const count = [&reduces](std::string const &name) {
    return std::count(reduces.begin(), reduces.end(), name);
  };
  EXPECT_EQ(count("Vornex::DBSCAN::set_neighbors"), 1);
  EXPECT_EQ(count("Vornex::DBSCAN::verify_core_points_nonnegative"), 1);
  EXPECT_EQ(count("Vornex::DBSCAN::verify_connected_core_points"),
            commRank() == 2 % commSize() ? 0 : 1);
}

TYPED_TEST(MPIDBSCANVerification, neighbour_records_carry_the_owner_and_no_stale_bytes)
{
  using Point = typename TestFixture::Point;
  using Record = Vornex::Details::TupleIndexRankLabel;
  this->distribute(cloud, valid);
  int const rank = commRank();
  int const size = commSize();

  // Leave freed memory full of ones, which a new allocation may reuse.
  {
    Kokkos::View<char *, MemorySpace> dirt("Test::dirt", 1 << 20);
    Kokkos::deep_copy(dirt, char(-1));
  }

  ExecutionSpace space;
  Vornex::DistributedTree<MemorySpace,
                          Vornex::PairValueIndex<Point, unsigned int>>
      tree(MPI_COMM_WORLD, space,
           Vornex::Experimental::AttachIndices<typename TestFixture::Points,
                                               unsigned int>{this->points});
  Kokkos::View<bool *, MemorySpace> is_core("Test::is_core",
                                            this->points.extent(0));
  Kokkos::deep_copy(is_core, true);
  Kokkos::View<Record *, MemorySpace> neighbors("Test::neighbors", 0);
  Kokkos::View<int *, MemorySpace> offset("Test::offset", 0);
  tree.query(space,
             Vornex::Experimental::PrimitivesWithRadius<
                 typename TestFixture::Points>(this->points, 1),
             Vornex::Details::IndexRankLabelCoreCallback<
                 typename TestFixture::Labels, decltype(is_core)>{
                 rank, this->labels, is_core},
             neighbors, offset);

  auto const host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{},
                                                        neighbors);
  ASSERT_GT(host.extent(0), 0u);
  for (std::size_t j = 0; j < host.extent(0); ++j)
  {
    Record const &record = host(j);
    int const g = record.index * size + record.rank;
    ASSERT_LT(g, int(cloud.size()));
    EXPECT_EQ(record.label, valid[g]);
    EXPECT_TRUE(record.is_core);
    unsigned char bytes[sizeof(Record)];
    std::memcpy(bytes, &record, sizeof(Record));
    for (std::size_t b = 17; b < sizeof(Record); ++b)
      EXPECT_EQ(bytes[b], 0) << "record " << j << " byte " << b;
  }
}

} // namespace
