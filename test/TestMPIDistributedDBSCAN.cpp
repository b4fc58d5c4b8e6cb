/*
 * Checks distributed DBSCAN in two ways: its steps one at a time on small hand-worked inputs, then
 * the whole clustering over MPI_COMM_WORLD. The local merge-pair tests run the same input on every
 * rank, while the others make collective calls that all ranks must reach in the same order. Inputs
 * come from tables, rank numbers or fixed seeds, so a rank can work out what the others hold
 * without asking them. Points are copied to device views and labels copied back. For whole
 * clusterings, allGather lines the labels up in global index order, where they are compared with a
 * brute-force reference or with one known label.
 */
#include <Vornex_BVH.hpp>
#include <Vornex_Core.hpp>
#include <Vornex_DistributedDBSCAN.hpp>
#include <Vornex_DistributedDBSCANGhosts.hpp>
#include <Vornex_DistributedDBSCANLabels.hpp>
#include <Vornex_DistributedDBSCANMergePairs.hpp>
#include <Vornex_DistributedDBSCANRelabel.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_UnifiedPoints.hpp>

#include <Vornex_DBSCANReference.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestCases.hpp>
#include <Vornex_TestClouds.hpp>
#include <Vornex_TestMPI.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using Vornex::Details::MergePair;
using Pairs = std::vector<std::pair<long long, long long>>;
using VornexTest::Cases;
using VornexTest::commRank;
using VornexTest::commSize;
using VornexTest::HostPoints;
using VornexTest::toDevice;
using VornexTest::toDevicePoints;
using VornexTest::toHost;

// Each pair is (label, smaller label of the same cluster), the direction that the merge-pair
// functions expect. The order of the input is kept, so a case can hand over unsorted pairs on
// purpose.
Kokkos::View<MergePair *, MemorySpace> toDevicePairs(Pairs const &pairs)
{
  std::vector<MergePair> records;
  for (auto const &[first, second] : pairs)
    records.push_back({first, second});
  return toDevice(records, "Testing::pairs");
}

// Going back to std::pair gives EXPECT_EQ an equality to compare whole lists with, order included.
Pairs toHostPairs(Kokkos::View<MergePair *, MemorySpace> const &view)
{
  Pairs pairs;
  for (auto const &pair : toHost(view))
    pairs.emplace_back(pair.first, pair.second);
  return pairs;
}

// The values of every rank, concatenated in rank order, on every rank.
template <class T>
std::vector<T> allGather(std::vector<T> const &local)
{
  // Works in bytes so that one MPI_BYTE call serves any trivially copyable T. With 3 and 2 long
  // longs on two ranks the counts are 24 and 16, the displacements 0, 24 and 40, and the result
  // has 40 / 8 = 5 entries. The total number of bytes has to fit in an int. Collective: every rank
  // must call it, those with an empty vector too.
  int const size = commSize();
  int const count = static_cast<int>(local.size() * sizeof(T));
  std::vector<int> counts(size);
  MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  // One entry more than there are ranks: the last one is the total size in bytes, which sizes the
  // result below.
  std::vector<int> displacements(size + 1, 0);
  std::partial_sum(counts.begin(), counts.end(), displacements.begin() + 1);
  std::vector<T> all(displacements[size] / sizeof(T));
  MPI_Allgatherv(local.data(), count, MPI_BYTE, all.data(), counts.data(),
                 displacements.data(), MPI_BYTE, MPI_COMM_WORLD);
  return all;
}

// The template arguments are spelled out at the call because points are compared as std::array, in
// the same form as the expected host points.
template <class T, int D>
HostPoints<T, D> toHostPoints(
    Kokkos::View<Vornex::Point<D, T> *, MemorySpace> const &view)
{
  ExecutionSpace{}.fence();
  auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, view);
  HostPoints<T, D> points(host.extent(0));
  for (std::size_t i = 0; i < points.size(); ++i)
    for (int d = 0; d < D; ++d)
      points[i][d] = host(i)[d];
  return points;
}

// The members are filled by position, so the order here has to follow that of the Parameters
// struct. Tests that do not ask for the DBSCAN* variant get dbscan_star = 0.
Vornex::DBSCAN::Parameters parameters(int implementation, int dbscan_star = 0)
{
  return {false, implementation, dbscan_star};
}

// ---------------------------------------------------------------------------
// Merge pairs: filtering, resolution and relabelling (local, every rank alike)

TEST(DistributedDBSCANMergePairs, sort_and_filter)
{
  // Within a run of pairs with the same first label, the smallest target stays and the other
  // targets are linked to it instead. From (9, 8), (9, 4), (9, 6) the 9 keeps 4, while 8 and 6
  // become (8, 4) and (6, 4). The result is sorted by first label, then by target.
  struct
  {
    Pairs input;
    Pairs expected;
  } const cases[] = {
      {{}, {}},
      {{{4, 1}}, {{4, 1}}},
      {{{7, 3}, {7, 3}}, {{7, 3}}},
      {{{9, 8}, {9, 4}, {9, 6}}, {{6, 4}, {8, 4}, {9, 4}}},
      // One pass only: a duplicate created from another run stays.
      {{{5, 3}, {3, 2}, {5, 2}}, {{3, 2}, {3, 2}, {5, 2}}},
      {{{3, 1}, {5, 2}, {5, 3}}, {{3, 1}, {3, 2}, {5, 2}}},
  };
  for (auto const &c : cases)
  {
    auto pairs = toDevicePairs(c.input);
    // The view is changed through the argument: two equal pairs (7, 3) come back as a view with
    // one entry.
    Vornex::Details::sortAndFilterMergePairs(ExecutionSpace{}, pairs);
    EXPECT_EQ(toHostPairs(pairs), c.expected);
  }
}

TEST(DistributedDBSCANMergePairs,
     resolve_maps_every_label_to_its_component_minimum)
{
  // Every label named by a pair ends up pointing straight at the smallest label it is connected
  // to, in either direction. In the case with 10, 12, 7 and 8 there are two components, {4, 10,
  // 12} and {5, 7, 8}, so 12 skips 10 and goes to 4, and 8 skips 7 and goes to 5. The minimum
  // itself gets no pair. The last case uses labels above 2^40, which would be lost in 32 bits.
  struct
  {
    Pairs input;
    Pairs expected;
  } const cases[] = {
      {{}, {}},
      {{{7, 3}, {7, 3}}, {{7, 3}}},
      // One filtering leaves 3 -> 1 and 5 -> 2 apart although all four
      // labels name one cluster.
      {{{3, 1}, {5, 2}, {5, 3}}, {{2, 1}, {3, 1}, {5, 1}}},
      {{{9, 6}, {6, 2}}, {{6, 2}, {9, 2}}},
      {{{10, 4}, {12, 10}, {7, 5}, {8, 7}},
       {{7, 5}, {8, 5}, {10, 4}, {12, 4}}},
      {{{6, 5}, {6, 1}, {5, 2}, {7, 2}, {7, 3}},
       {{2, 1}, {3, 1}, {5, 1}, {6, 1}, {7, 1}}},
      {{{1LL << 40, 0}, {(1LL << 40) + 1, 1LL << 40}},
       {{1LL << 40, 0}, {(1LL << 40) + 1, 0}}},
  };
  for (auto const &c : cases)
  {
    auto pairs = toDevicePairs(c.input);
    // Resolution is given sorted and filtered pairs, as in the clustering steps. For (3, 1), (5,
    // 2), (5, 3) it therefore sees (3, 1), (3, 2), (5, 2), and only the two targets of 3 reveal
    // that 2 and 1 belong together.
    Vornex::Details::sortAndFilterMergePairs(ExecutionSpace{}, pairs);
    Vornex::Details::resolveMergePairs(ExecutionSpace{}, pairs);
    EXPECT_EQ(toHostPairs(pairs), c.expected);
  }
}

TEST(DistributedDBSCANMergePairs, relabel)
{
  // Labels are replaced by following pairs until no further pair starts at the label reached: with
  // (6, 2) and (9, 6), label 9 goes to 6 and then to 2. A label without a pair, such as 7, and the
  // noise label -1 stay as they are. Empty pairs and empty labels are both accepted.
  struct
  {
    Pairs sorted_pairs;
    std::vector<long long> labels;
    std::vector<long long> expected;
  } const cases[] = {
      {{}, {-1, 3, 0}, {-1, 3, 0}},
      {{}, {}, {}},
      {{{6, 4}, {8, 4}, {9, 4}}, {-1, 9, 6, 4}, {-1, 4, 4, 4}},
      {{{6, 2}, {9, 6}}, {9, 6, 2, 7, -1}, {2, 2, 2, 7, -1}},
      // The walk follows each label's smallest target only.
      {{{3, 1}, {3, 2}, {5, 2}}, {5, 3, 2, 1}, {2, 1, 2, 1}},
  };
  for (auto const &c : cases)
  {
    auto labels = toDevice(c.labels);
    Vornex::Details::relabel(ExecutionSpace{}, toDevicePairs(c.sorted_pairs),
                             labels);
    EXPECT_EQ(toHost(labels), c.expected);
  }
}

TEST(DistributedDBSCANMergePairs,
     steps_six_and_seven_join_a_cluster_over_many_labels)
{
  // The same pairs as in the tables above, where relabelling alone turned 5 into 2 and 3 into 1,
  // splitting the cluster.
  auto pairs = toDevicePairs({{3, 1}, {5, 2}, {5, 3}});
  auto labels = toDevice<long long>({5, 3, 2, 1, -1, 4});
  Vornex::Details::sortAndFilterMergePairs(ExecutionSpace{}, pairs);
  // This is the step that joins the two halves: it adds 2 -> 1 and redirects 5 to 1, so that the
  // relabelling below gives 1 to all four labels. Label 4 has no pair and keeps its value.
  Vornex::Details::resolveMergePairs(ExecutionSpace{}, pairs);
  Vornex::Details::relabel(ExecutionSpace{}, pairs, labels);
  EXPECT_EQ(toHost(labels), (std::vector<long long>{1, 1, 1, 1, -1, 4}));
}

// Groups of received labels, one per point, in one call so that the pair
// positions of later groups depend on the earlier ones.
TEST(DistributedDBSCANMergePairs, compute_merge_pairs_every_point_core)
{
  //                                  0  1  2  3   4  5
  auto labels = toDevice<long long>({3, 5, 3, 3, -1, 8});
  // Entries offsets[j] to offsets[j + 1] - 1 form group j, and all of them carry the same point
  // id. Group 2 is entries 2 and 3: point 2 received labels 5 and 7.
  auto ids = toDevice<int>({0, 1, 2, 2, 3, 3, 4, 4});
  auto ghost_labels = toDevice<long long>({3, 3, 5, 7, 5, 5, 9, 4});
  auto offsets = toDevice<std::size_t>({0, 1, 2, 4, 6, 8});
  Kokkos::View<MergePair *, MemorySpace> pairs("Testing::pairs", 0);
  Vornex::Details::computeMergePairs(ExecutionSpace{},
                                     Vornex::Details::CCSCorePoints{}, labels,
                                     offsets, ids, ghost_labels, pairs);
  // Each group links its labels to the smallest one among them and the point's own. Point 0 has 3
  // and received 3: no pair. Point 1 has 5 and received 3: (5, 3). Point 2 gives (5, 3) and (7,
  // 3), and point 3 gives (5, 3) twice, since duplicates are left for the filter. Point 4 is
  // unlabelled, so only its received labels are linked: (9, 4).
  EXPECT_EQ(toHostPairs(pairs),
            (Pairs{{5, 3}, {5, 3}, {7, 3}, {5, 3}, {5, 3}, {9, 4}}));
  // Point 1 drops from 5 to 3 along with its pair. Point 4 keeps -1 although it received labels,
  // and point 5, which has no group, is not touched.
  EXPECT_EQ(toHost(labels), (std::vector<long long>{3, 3, 3, 3, -1, 8}));
}

TEST(DistributedDBSCANMergePairs, compute_merge_pairs_core_by_count)
{
  // A point counts as core here when its neighbour count reaches 3, which holds for points 3 and 4
  // only. The counts are set by hand and need not match any geometry.
  int const core_min_size = 3;
  //                                  0   1  2  3   4
  auto labels = toDevice<long long>({-1, -1, 7, 6, -1});
  auto num_neighbors = toDevice<int>({2, 1, 2, 3, 3});
  auto ids = toDevice<int>({0, 0, 1, 2, 2, 3, 4});
  auto ghost_labels = toDevice<long long>({9, 4, 9, 3, 5, 2, 9});
  auto offsets = toDevice<std::size_t>({0, 2, 3, 5, 6, 7});
  Kokkos::View<MergePair *, MemorySpace> pairs("Testing::pairs", 0);
  Vornex::Details::computeMergePairs(
      ExecutionSpace{},
      Vornex::Details::DBSCANCorePoints<MemorySpace>{num_neighbors,
                                                     core_min_size},
      labels, offsets, ids, ghost_labels, pairs);
  // Only core point 3 yields a pair: it has label 6 and received 2. Point 2 received 3 and 5 but
  // is not core, and a border point must not join two clusters, so neither its label 7 nor the
  // received labels are linked.
  EXPECT_EQ(toHostPairs(pairs), (Pairs{{6, 2}}));
  // Point 0, not core and unlabelled, takes the first label it received, 9, and not the smaller 4.
  // Point 2 already has a label and keeps 7. Points 1 and 4 stay at -1.
  EXPECT_EQ(toHost(labels), (std::vector<long long>{9, -1, 7, 2, -1}));
}

TEST(DistributedDBSCANMergePairs,
     points_requiring_resolution_counts_around_each_group)
{
  using Point = Vornex::Point<2, double>;
  // With radius 0.6, point 0 reaches itself and the ghost at 0.5, which makes 2. Point 2 at x = 5
  // reaches itself and the ghosts at 5.2 and 5.4, which makes 3.
  auto points = toDevice<Point>({{0., 0.}, {1., 0.}, {5., 0.}});
  auto ghosts = toDevice<Point>({{0.5, 0.}, {5.2, 0.}, {5.4, 0.}});
  // Point 0 received two labels, point 2 one; point 1 none.
  auto ids = toDevice<int>({0, 0, 2});
  auto offsets = toDevice<std::size_t>({0, 2, 3});
  // Indexed by point, not by group: the second group belongs to point 2 and is counted in entry 2.
  // Point 1 has a ghost 0.5 away, but no group, so its entry keeps the 0 it starts with.
  auto counts = toDevice<int>({0, 0, 0});

  Vornex::BoundingVolumeHierarchy const tree(
      ExecutionSpace{}, Vornex::Details::UnifiedPoints{points, ghosts},
      Vornex::Experimental::DefaultIndexableGetter{},
      Vornex::Experimental::Morton64{});
  // The limit of 10 lies above every count in this test, so the full numbers are seen and not a
  // cut-off.
  tree.query(ExecutionSpace{},
             Vornex::Details::PointsRequiringResolution{points, offsets, ids,
                                                        0.6},
             Vornex::Details::CountUpToN<MemorySpace>{counts, 10});
  EXPECT_EQ(toHost(counts), (std::vector<int>{2, 0, 3}));
}

// ---------------------------------------------------------------------------
// Collective helpers

TEST(DistributedDBSCANLabels, counts_offsets_and_global_labels)
{
  int const rank = commRank();
  int const size = commSize();
  // Rank 1 has no points, so two ranks in a row can share an offset. Three ranks have counts 5, 0,
  // 7 and offsets 0, 5, 5, 12, where the last entry is the total.
  auto const count_of = [](int k) {
    return std::vector<unsigned long>{5, 0, 7, 3}[k % 4];
  };
  std::vector<unsigned long> expected_counts;
  std::vector<unsigned long> expected_offsets{0};
  for (int k = 0; k < size; ++k)
  {
    expected_counts.push_back(count_of(k));
    expected_offsets.push_back(expected_offsets.back() + count_of(k));
  }

  std::vector<unsigned long> counts;
  std::vector<unsigned long> offsets;
  Vornex::Details::computeCountsAndOffsets(MPI_COMM_WORLD, count_of(rank),
                                           counts, offsets);
  EXPECT_EQ(counts, expected_counts);
  EXPECT_EQ(offsets, expected_offsets);

  // Local labels: even points name themselves, odd ones are noise; then one
  // ghost per non-empty other rank (its last point), labelled by itself.
  long long const n = count_of(rank);
  std::vector<int> local_labels;
  std::vector<long long> expected;
  for (int i = 0; i < n; ++i)
  {
    local_labels.push_back(i % 2 == 0 ? i : -1);
    expected.push_back(i % 2 == 0 ? expected_offsets[rank] + i : -1);
  }
  std::vector<int> ghost_ids;
  std::vector<int> ghost_ranks;
  for (int k = 0; k < size; ++k)
    if (k != rank && count_of(k) > 0)
    {
      ghost_ids.push_back(count_of(k) - 1);
      ghost_ranks.push_back(k);
      // Ghosts are numbered after the rank's own n points, so ghost j has local index n + j. The
      // size is read after the push above, hence the - 1. On rank 0 of three, the ghost from rank
      // 2 has local label 5 + 1 - 1 = 5 and must become global label 5 + 7 - 1 = 11.
      local_labels.push_back(n + ghost_ids.size() - 1);
      expected.push_back(expected_offsets[k] + count_of(k) - 1);
    }

  // Starts with the wrong size on purpose: the call has to resize it to the own points plus the
  // ghosts and still keep the view's name.
  Kokkos::View<long long *, MemorySpace> labels("Testing::labels", 1);
  Vornex::Details::convertLocalToGlobal(
      MPI_COMM_WORLD, ExecutionSpace{}, n, toDevice(ghost_ids),
      toDevice(ghost_ranks), toDevice(local_labels), labels);
  EXPECT_EQ(toHost(labels), expected);
  EXPECT_EQ(labels.label(), "Testing::labels");
}

TEST(DistributedDBSCANLabels, communicate_neighbor_data_back_groups_by_sender)
{
  int const rank = commRank();
  int const size = commSize();
  // Every rank sends one entry to every rank, itself included, listing the
  // destinations in descending order.
  std::vector<int> ranks;
  std::vector<int> ids;
  std::vector<long long> labels;
  for (int k = size - 1; k >= 0; --k)
  {
    ranks.push_back(k);
    // The id encodes sender and destination: rank 2 sends 203 to rank 3. The receiver can thus
    // check both where an entry came from and that it was meant for it.
    ids.push_back(100 * rank + k);
    labels.push_back(rank);
  }
  auto ids_view = toDevice(ids, "Testing::ids");
  auto labels_view = toDevice(labels, "Testing::labels");
  Vornex::Details::communicateNeighborDataBack(
      MPI_COMM_WORLD, ExecutionSpace{}, toDevice(ranks), ids_view,
      labels_view);

  // Entries arrive by ascending sender, whatever order they were listed in. Rank 1 of three
  // expects the ids 1, 101, 201 with labels 0, 1, 2. Both views are replaced in place and must
  // keep their names.
  std::vector<int> expected_ids;
  std::vector<long long> expected_labels;
  for (int s = 0; s < size; ++s)
  {
    expected_ids.push_back(100 * s + rank);
    expected_labels.push_back(s);
  }
  EXPECT_EQ(toHost(ids_view), expected_ids);
  EXPECT_EQ(toHost(labels_view), expected_labels);
  EXPECT_EQ(ids_view.label(), "Testing::ids");
  EXPECT_EQ(labels_view.label(), "Testing::labels");
}

TEST(DistributedDBSCANMergePairs, communicate_gathers_all_ranks_in_rank_order)
{
  int const rank = commRank();
  int const size = commSize();
  // The number of pairs differs from rank to rank and is zero on rank 1. The + 2 keeps the first
  // label above the second, as the gather requires: rank 3 holds (302, 0), (303, 1), (304, 2).
  auto const pairs_of = [](int k) {
    Pairs pairs;
    int const count = std::vector<int>{2, 0, 1, 3}[k % 4];
    for (int j = 0; j < count; ++j)
      pairs.emplace_back(100 * k + j + 2, j);
    return pairs;
  };
  Pairs expected;
  for (int k = 0; k < size; ++k)
    for (auto const &pair : pairs_of(k))
      expected.push_back(pair);

  Kokkos::View<MergePair *, MemorySpace> global("Testing::global", 0);
  Vornex::Details::communicateMergePairs(MPI_COMM_WORLD, ExecutionSpace{},
                                         toDevicePairs(pairs_of(rank)),
                                         global);
  EXPECT_EQ(toHostPairs(global), expected);
  EXPECT_EQ(global.label(), "Testing::global");

  // No pairs anywhere: an empty gather.
  Vornex::Details::communicateMergePairs(
      MPI_COMM_WORLD, ExecutionSpace{}, toDevicePairs({}), global);
  EXPECT_EQ(global.extent(0), 0u);
}

TEST(DistributedDBSCANMergePairs,
     communicate_rejects_malformed_pairs_on_every_rank)
{
  // A pair that does not lead to a smaller, non-negative label would walk in
  // circles or turn a cluster into noise. Only the last rank holds it, yet
  // every rank sees it after the gather and throws.
  std::pair<long long, long long> const malformed[] = {
      {2, 5}, {4, 4}, {5, -1}, {-3, -4}};
  for (auto const &bad : malformed)
  {
    // The valid pair (7, 1) is on every rank, so the ranks without a malformed pair do not take
    // part with an empty list.
    Pairs local{{7, 1}};
    if (commRank() == commSize() - 1)
      local.push_back(bad);
    Kokkos::View<MergePair *, MemorySpace> global("Testing::global", 0);
    try
    {
      Vornex::Details::communicateMergePairs(
          MPI_COMM_WORLD, ExecutionSpace{}, toDevicePairs(local), global);
      ADD_FAILURE() << "no exception for (" << bad.first << ", "
                    << bad.second << ")";
    }
    catch (Vornex::SearchException const &e)
    {
      // The message includes the position of the check in its source file, so this text has to
      // change whenever that check moves.
      EXPECT_EQ(std::string(e.what()),
                "Vornex exception: pairs_decrease_to_a_label, failed at "
                "src/cluster/detail/Vornex_DistributedDBSCANRelabel:139.");
    }
  }
}

// ---------------------------------------------------------------------------
// Ghost exchange

TEST(DistributedDBSCANGhosts, ghost_radius)
{
  using Vornex::Details::ghostRadius;
  // With core_min_size 2, two points within eps of each other are both core, so ghosts within eps
  // are enough. From 3 on, a ghost within eps needs its own neighbours to be counted, and these
  // lie up to 2 eps away. The radius is then the next representable value above 2 eps. The second
  // argument of nextafter only gives the direction.
  EXPECT_EQ(ghostRadius(1.0, 2), 1.0);
  EXPECT_EQ(ghostRadius(1.0, 3), std::nextafter(2.0, 10.0));
  EXPECT_GT(ghostRadius(1.0, 3), 2.0);
  EXPECT_EQ(ghostRadius(0.1f, 5), std::nextafter(0.1f + 0.1f, 1.0f));
  EXPECT_EQ(ghostRadius(0.1f, 2), 0.1f);
}

// Rank k holds the points x = 2k (index 0) and x = 2k + 1 (index 1): the
// boxes of neighbouring ranks are 1 apart, and each end point lies exactly 1
// from the neighbouring box.
TEST(DistributedDBSCANGhosts, points_at_exactly_the_radius_are_sent)
{
  using Point = Vornex::Point<2, float>;
  int const rank = commRank();
  int const size = commSize();
  // Small whole numbers are exact in float, so the gap between neighbouring boxes is exactly 1,
  // with no rounding that could decide the result.
  auto points = toDevice<Point>(
      {{2.f * rank, 0.f}, {2.f * rank + 1.f, 0.f}});

  // Radius 1 must include points at that very distance, and 0.999 must find none. Every rank runs
  // both passes because the exchange is collective.
  for (float const r : {1.f, 0.999f})
  {
    Kokkos::View<Point *, MemorySpace> ghost_points("Testing::ghost_points", 0);
    Kokkos::View<int *, MemorySpace> ghost_ids("Testing::ghost_ids", 0);
    Kokkos::View<int *, MemorySpace> ghost_ranks("Testing::ghost_ranks", 0);
    Vornex::Details::forwardNeighbors(MPI_COMM_WORLD, ExecutionSpace{},
                                      points, r, ghost_points, ghost_ids,
                                      ghost_ranks);

    // A rank in the middle gets one point from each side, the lower rank first. Rank 1 expects x =
    // 1 (index 1 on rank 0) and x = 4 (index 0 on rank 2). The first and last rank have one
    // neighbour only, and a single rank expects nothing.
    std::vector<float> expected_x;
    std::vector<int> expected_ids;
    std::vector<int> expected_ranks;
    if (r == 1.f && rank > 0)
    {
      expected_x.push_back(2.f * rank - 1.f);
      expected_ids.push_back(1);
      expected_ranks.push_back(rank - 1);
    }
    if (r == 1.f && rank < size - 1)
    {
      expected_x.push_back(2.f * rank + 2.f);
      expected_ids.push_back(0);
      expected_ranks.push_back(rank + 1);
    }
    std::vector<float> x;
    for (auto const &p : toHost(ghost_points))
      x.push_back(p[0]);
    EXPECT_EQ(x, expected_x) << "r = " << r;
    EXPECT_EQ(toHost(ghost_ids), expected_ids) << "r = " << r;
    EXPECT_EQ(toHost(ghost_ranks), expected_ranks) << "r = " << r;
    EXPECT_EQ(ghost_points.label(), "Testing::ghost_points");
  }
}

template <class T, int D>
T pointBoxDistance(std::array<T, D> const &p, std::array<T, D> const &lo,
                   std::array<T, D> const &hi)
{
  // Clamping the point to the box gives the nearest point of the box, so the distance is 0 inside.
  // For a box from 0 to 1 along x and a point at 1.3, the clamped value is 1 and the distance 0.3.
  // The sum is kept in T, the coordinate type of the points themselves.
  T sum = 0;
  for (int d = 0; d < D; ++d)
  {
    T const clamped = std::min(std::max(p[d], lo[d]), hi[d]);
    T const diff = p[d] - clamped;
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

// Holds no state. It exists so that the typed tests below run once for each dimension and
// coordinate type in Cases.
template <class TypeParam>
class DistributedDBSCAN : public ::testing::Test
{};
TYPED_TEST_SUITE(DistributedDBSCAN, Cases);

// Random clouds that overlap from rank to rank (rank 1 holds nothing): each
// rank must receive exactly the other ranks' points within r of its own box,
// grouped by owner in rank order and by index within an owner.
TYPED_TEST(DistributedDBSCAN, forward_neighbors_sends_every_point_within_reach)
{
  using T = typename TypeParam::Coordinate;
  constexpr int D = TypeParam::dim;
  int const rank = commRank();
  int const size = commSize();
  T const r = 0.3;

  // Seeding by rank number lets every rank rebuild the cloud of any other, which is how the
  // expected ghosts are found without communication. Rank k covers x from 0.5 k to 0.5 k + 1, so
  // ranks 2 and 3 overlap between 1.5 and 2, and ranks 0 and 2 meet at x = 1.
  auto const cloud_of = [](int k) {
    HostPoints<T, D> cloud;
    if (k == 1)
      return cloud;
    std::mt19937 gen(17 + k);
    std::uniform_real_distribution<double> along(0.5 * k, 0.5 * k + 1.);
    std::uniform_real_distribution<double> across(0., 1.);
    for (int i = 0; i < 40; ++i)
    {
      std::array<T, D> p;
      p[0] = static_cast<T>(along(gen));
      for (int d = 1; d < D; ++d)
        p[d] = static_cast<T>(across(gen));
      cloud.push_back(p);
    }
    return cloud;
  };

  auto const own = cloud_of(rank);
  std::array<T, D> lo;
  std::array<T, D> hi;
  // Starting from the extreme values, the first point sets both corners. On a rank without points
  // the box stays inverted, and the loop below skips it.
  lo.fill(std::numeric_limits<T>::max());
  hi.fill(std::numeric_limits<T>::lowest());
  for (auto const &p : own)
    for (int d = 0; d < D; ++d)
    {
      lo[d] = std::min(lo[d], p[d]);
      hi[d] = std::max(hi[d], p[d]);
    }

  HostPoints<T, D> expected_points;
  std::vector<int> expected_ids;
  std::vector<int> expected_ranks;
  for (int k = 0; k < size; ++k)
  {
    // A rank never receives its own points, and one without points has no box to be near to, so it
    // expects no ghosts at all.
    if (k == rank || own.empty())
      continue;
    auto const cloud = cloud_of(k);
    for (int i = 0; i < static_cast<int>(cloud.size()); ++i)
      if (pointBoxDistance<T, D>(cloud[i], lo, hi) <= r)
      {
        // Going through owners and then indices in ascending order gives the order in which the
        // ghosts must arrive, so the lists are compared without sorting.
        expected_points.push_back(cloud[i]);
        expected_ids.push_back(i);
        expected_ranks.push_back(k);
      }
  }

  Kokkos::View<Vornex::Point<D, T> *, MemorySpace> ghost_points(
      "Testing::ghost_points", 0);
  Kokkos::View<int *, MemorySpace> ghost_ids("Testing::ghost_ids", 0);
  Kokkos::View<int *, MemorySpace> ghost_ranks("Testing::ghost_ranks", 0);
  Vornex::Details::forwardNeighbors(MPI_COMM_WORLD, ExecutionSpace{},
                                    toDevicePoints<T, D>(own), r, ghost_points,
                                    ghost_ids, ghost_ranks);
  EXPECT_EQ((toHostPoints<T, D>(ghost_points)), expected_points);
  EXPECT_EQ(toHost(ghost_ids), expected_ids);
  EXPECT_EQ(toHost(ghost_ranks), expected_ranks);
  // With three ranks or more, rank 0 and rank 2 overlap across the empty
  // rank 1, and so do ranks 2 and 3.
  if (size >= 3 && rank != 1)
  {
    // Makes sure that the comparison above was not between empty lists.
    EXPECT_FALSE(expected_ids.empty());
  }
}

// ---------------------------------------------------------------------------
// The whole clustering against a brute-force clustering of all points

// How the points of one global cloud are dealt out to the ranks.
enum class Spread
{
  Slabs,           // contiguous ranges along x
  Interleaved,     // point i to rank i % size
  FirstRankEmpty,  // slabs over ranks 1 to size - 1
  LastRankHoldsAll // every other rank empty
};

// The names appear only in failure messages. The switch has no default, so a compiler can warn
// when a new Spread is left out.
char const *spreadName(Spread spread)
{
  switch (spread)
  {
  case Spread::Slabs:
    return "slabs";
  case Spread::Interleaved:
    return "interleaved";
  case Spread::FirstRankEmpty:
    return "first rank empty";
  case Spread::LastRankHoldsAll:
    return "last rank holds all";
  }
  return "";
}

// The owner of each point of the cloud.
template <class T, int D>
std::vector<int> owners(HostPoints<T, D> const &cloud, Spread spread, int size)
{
  // Every rank calls this on its own copy of the cloud, and all must get the same answer, as each
  // picks its points from it. Since every owner starts as the last rank, LastRankHoldsAll has
  // nothing left to do.
  int const n = cloud.size();
  std::vector<int> owner(n, size - 1);
  std::vector<int> by_x(n);
  std::iota(by_x.begin(), by_x.end(), 0);
  // Sorts the indices and not the points, so the cloud keeps its order. Points with equal x stay
  // in index order.
  std::stable_sort(by_x.begin(), by_x.end(), [&](int a, int b) {
    return cloud[a][0] < cloud[b][0];
  });
  auto const slabs = [&](int first_rank) {
    int const num_ranks = size - first_rank;
    // Deals the sorted points out in contiguous runs of nearly equal length. With 344 points on 4
    // ranks, j = 85 gives 340 / 344 = 0 and j = 86 gives 344 / 344 = 1, so each rank gets 86. An
    // empty cloud never reaches the division.
    for (int j = 0; j < n; ++j)
      owner[by_x[j]] = first_rank + static_cast<long>(j) * num_ranks / n;
  };
  switch (spread)
  {
  case Spread::Slabs:
    slabs(0);
    break;
  case Spread::Interleaved:
    for (int i = 0; i < n; ++i)
      owner[i] = i % size;
    break;
  case Spread::FirstRankEmpty:
    // A single rank cannot be left empty: starting at rank 1 would leave no rank to hold the
    // points.
    slabs(size > 1 ? 1 : 0);
    break;
  case Spread::LastRankHoldsAll:
    break;
  }
  return owner;
}

// Blobs along x, some across the slab boundaries, a chain of points that
// runs through every slab, and sparse noise.
template <class T, int D>
HostPoints<T, D> makeCloud()
{
  // The fixed seed gives every rank the same cloud, on which the ownership and the reference
  // clustering rely.
  std::mt19937 gen(2024);
  std::normal_distribution<double> spread(0., 0.3);
  std::uniform_real_distribution<double> uniform(0., 1.);
  HostPoints<T, D> cloud;
  // Points are drawn in double and converted here, so the float and double cases of one dimension
  // start from the same draws.
  auto add = [&](std::array<double, D> const &p) {
    std::array<T, D> q;
    for (int d = 0; d < D; ++d)
      q[d] = static_cast<T>(p[d]);
    cloud.push_back(q);
  };
  for (double const centre : {1.2, 3.7, 5.0, 7.5, 9.1})
    for (int i = 0; i < 50; ++i)
    {
      std::array<double, D> p;
      p[0] = centre + spread(gen);
      for (int d = 1; d < D; ++d)
        p[d] = 1.2 + spread(gen);
      add(p);
    }
  // The chain runs from x = 0.1 to 0.1 + 0.29 * 33 = 9.67. Its step of 0.29 is below the test's
  // eps of 0.35, so it holds together across every slab boundary. At 2.8 in the other coordinates
  // it lies 1.6 from the centre of the blobs, more than five of their standard deviations.
  for (int i = 0; i < 34; ++i)
  {
    std::array<double, D> p;
    p.fill(2.8);
    p[0] = 0.1 + 0.29 * i;
    add(p);
  }
  for (int i = 0; i < 60; ++i)
  {
    std::array<double, D> p;
    p[0] = 10. * uniform(gen);
    for (int d = 1; d < D; ++d)
      p[d] = 3. * uniform(gen);
    add(p);
  }
  return cloud;
}

TYPED_TEST(DistributedDBSCAN, matches_the_clustering_of_all_points_on_one_rank)
{
  using T = typename TypeParam::Coordinate;
  constexpr int D = TypeParam::dim;
  int const rank = commRank();
  int const size = commSize();
  T const eps = 0.35;
  auto const cloud = makeCloud<T, D>();

  struct Run
  {
    int core_min_size;
    int dbscan_star;
  };
  // The same points are clustered under each distribution, so a failure in only one of them points
  // to the exchange between ranks.
  for (Spread const spread : {Spread::Slabs, Spread::Interleaved,
                              Spread::FirstRankEmpty, Spread::LastRankHoldsAll})
  {
    auto const owner = owners<T, D>(cloud, spread, size);
    // The reference numbers the points as the ranks do: rank by rank.
    HostPoints<T, D> global;
    HostPoints<T, D> local;
    for (int k = 0; k < size; ++k)
      for (std::size_t i = 0; i < cloud.size(); ++i)
        if (owner[i] == k)
        {
          // Visiting the ranks in the outer loop puts each point at its global index, the offset
          // of its owner plus its local index. The labels gathered below come in the same order,
          // so entry i of both means the same point.
          global.push_back(cloud[i]);
          if (k == rank)
            local.push_back(cloud[i]);
        }
    auto const points = toDevicePoints<T, D>(local);

    // The DBSCAN* run uses 5 only: with core_min_size 2 a point with any neighbour is already
    // core, so there are no border points for the variant to treat differently.
    for (auto const run : {Run{2, 0}, Run{5, 0}, Run{5, 1}})
    {
      auto const reference =
          VornexTest::computeReferenceDBSCAN(global, eps, run.core_min_size);
      for (int const implementation :
           {Vornex::DBSCAN::FDBSCAN, Vornex::DBSCAN::FDBSCAN_DenseBox})
      {
        // The size 3 is wrong for the local points, so the call must resize the view, down to 0 on
        // ranks that hold none.
        Kokkos::View<long long *, MemorySpace> labels("Testing::labels", 3);
        Vornex::Experimental::dbscan(
            MPI_COMM_WORLD, ExecutionSpace{}, points, eps, run.core_min_size,
            labels, parameters(implementation, run.dbscan_star));
        EXPECT_EQ(labels.extent(0), local.size());
        EXPECT_EQ(labels.label(), "Testing::labels");
        // The gather is collective and so sits outside any condition on the rank. Both
        // implementations are held against the same reference.
        EXPECT_TRUE(VornexTest::matchesReference(
            reference, allGather(toHost(labels)), run.dbscan_star != 0))
            << spreadName(spread) << ", core_min_size " << run.core_min_size
            << ", dbscan_star " << run.dbscan_star << ", implementation "
            << implementation;
      }
    }
  }
}

// A chain of points, each within eps of the next only, laid out so that rank
// k holds the k-th stretch (or, reversed, the stretch from the far end):
// one cluster that every rank shares, which must carry one label everywhere,
// the global index of its smallest core point.
TEST(DistributedDBSCANChain, one_label_across_all_ranks)
{
  using Point = Vornex::Point<3, double>;
  int const rank = commRank();
  int const size = commSize();
  int const per_rank = 7;
  // Next neighbours are 0.3 apart, within eps, while the second next are 0.6 apart and out of
  // reach. Each link is thus needed, including those between the last point of one rank and the
  // first of the next.
  double const spacing = 0.3;
  double const eps = 0.4;

  for (bool const reversed : {false, true})
    for (int const core_min_size : {2, 3})
    {
      // With core_min_size 3 the two end points are border points.
      std::vector<Point> points;
      for (int i = 0; i < per_rank; ++i)
      {
        // Reversed, rank 0 holds the far end of the chain and lists its points from the end
        // inwards, so global indices run against x. With two ranks, global index 0 is then
        // position 1 * 7 + 6 = 13.
        int const stretch = reversed ? size - 1 - rank : rank;
        int const step = reversed ? per_rank - 1 - i : i;
        points.push_back(
            {spacing * (stretch * per_rank + step), 0.5, 0.5});
      }
      // Either way global index 0 is an end of the chain, and global index 1
      // its neighbour.
      long long const expected = core_min_size == 2 ? 0 : 1;

      for (int const implementation :
           {Vornex::DBSCAN::FDBSCAN, Vornex::DBSCAN::FDBSCAN_DenseBox})
      {
        Kokkos::View<long long *, MemorySpace> labels("Testing::labels", 0);
        Vornex::Experimental::dbscan(MPI_COMM_WORLD, ExecutionSpace{},
                                     toDevice(points), eps, core_min_size,
                                     labels, parameters(implementation));
        auto const all = allGather(toHost(labels));
        std::vector<long long> const same(all.size(), expected);
        EXPECT_EQ(all, same)
            << "reversed " << reversed << ", core_min_size " << core_min_size
            << ", implementation " << implementation;
      }
    }
}

// Three slabs of one cluster (point 0 aside, which is noise), slab s on rank
// min(s, size - 1). Over three ranks the ranks' merge pairs are (4, 1),
// (4, 2), (5, 1) and (12, 4): label 4 has two targets and label 2 reaches
// label 1 only through label 4, so relabelling must join whole components,
// not follow each label's smallest target.
TEST(DistributedDBSCANDriver, label_with_two_targets_across_three_ranks)
{
  using Point = Vornex::Point<2, double>;
  std::vector<std::vector<Point>> const slabs{
      {{0.6, 0.6}, {1.1, 2.2}, {1.9, 0.3}, {1.6, 2.0}},
      {{3.1, 1.0},
       {3.1, 2.5},
       {2.6, 0.0},
       {2.3, 2.4},
       {2.0, 2.1},
       {3.9, 2.2},
       {2.9, 0.2},
       {2.1, 2.4}},
      {{5.8, 1.0},
       {4.7, 2.4},
       {4.3, 2.3},
       {4.6, 1.1},
       {5.1, 0.8},
       {5.7, 1.7},
       {5.1, 2.2},
       {5.9, 0.7},
       {4.7, 0.8},
       {4.3, 1.2},
       {4.0, 0.6}}};
  int const rank = commRank();
  int const size = commSize();
  std::vector<Point> points;
  std::size_t num_points = 0;
  for (int s = 0; s < 3; ++s)
  {
    // With fewer than three ranks the last one takes the remaining slabs in order, and ranks
    // beyond the third hold nothing. Global indices are therefore the same for any number of
    // ranks: 0 to 3, 4 to 11 and 12 to 22.
    if (std::min(s, size - 1) == rank)
      points.insert(points.end(), slabs[s].begin(), slabs[s].end());
    num_points += slabs[s].size();
  }
  // Point 0 has no other point within 1 and is noise, which leaves point 1 as the smallest core
  // index and the label of all the rest.
  std::vector<long long> expected(num_points, 1);
  expected[0] = -1;

  for (int const implementation :
       {Vornex::DBSCAN::FDBSCAN, Vornex::DBSCAN::FDBSCAN_DenseBox})
  {
    Kokkos::View<long long *, MemorySpace> labels("Testing::labels", 0);
    Vornex::Experimental::dbscan(MPI_COMM_WORLD, ExecutionSpace{},
                                 toDevice(points), 1.0, 2, labels,
                                 parameters(implementation));
    EXPECT_EQ(allGather(toHost(labels)), expected)
        << "implementation " << implementation;
  }
}

TEST(DistributedDBSCANDriver, no_points_anywhere)
{
  Kokkos::View<Vornex::Point<2, float> *, MemorySpace> points("Testing::points",
                                                              0);
  for (int const core_min_size : {2, 4})
  {
    // Starts with five entries, so that the test shows the view being emptied and not merely left
    // alone.
    Kokkos::View<long long *, MemorySpace> labels("Testing::labels", 5);
    Vornex::Experimental::dbscan(MPI_COMM_WORLD, ExecutionSpace{}, points,
                                 1.f, core_min_size, labels,
                                 parameters(Vornex::DBSCAN::FDBSCAN));
    EXPECT_EQ(labels.extent(0), 0u);
    EXPECT_EQ(labels.label(), "Testing::labels");
  }
}

TEST(DistributedDBSCANDriver, preconditions)
{
  auto points = toDevice<Vornex::Point<2, double>>({{0., 0.}, {1., 0.}});
  // The case with eps -1 and core_min_size 1 breaks both rules and must name eps, which fixes the
  // order of the checks. NaN is rejected too, because any comparison with it is false.
  struct
  {
    double eps;
    int core_min_size;
    char const *message;
  } const cases[] = {
      {0., 5, "eps > 0, failed at src/cluster/Vornex_DistributedDBSCAN:51."},
      {-1., 1, "eps > 0, failed at src/cluster/Vornex_DistributedDBSCAN:51."},
      {std::nan(""), 2,
       "eps > 0, failed at src/cluster/Vornex_DistributedDBSCAN:51."},
      {1., 1,
       "core_min_size >= 2, failed at src/cluster/Vornex_DistributedDBSCAN:52."},
      {1., 0,
       "core_min_size >= 2, failed at src/cluster/Vornex_DistributedDBSCAN:52."},
  };
  for (auto const &c : cases)
  {
    Kokkos::View<long long *, MemorySpace> labels("Testing::labels", 3);
    VornexTest::LabelRecorder recorder;
    try
    {
      Vornex::Experimental::dbscan(MPI_COMM_WORLD, ExecutionSpace{}, points,
                                   c.eps, c.core_min_size, labels,
                                   parameters(Vornex::DBSCAN::FDBSCAN));
      ADD_FAILURE() << "no exception for eps " << c.eps << ", core_min_size "
                    << c.core_min_size;
    }
    catch (Vornex::SearchException const &e)
    {
      EXPECT_EQ(std::string(e.what()),
                std::string("Vornex exception: ") + c.message);
    }
    // The operation's region must be closed although the call throws. Nothing else may be opened,
    // so the checks come before the first step.
    EXPECT_EQ(recorder.regions(),
              (std::vector<std::string>{"Vornex::DistributedDBSCAN", "pop"}));
    // A rejected call leaves the labels at their old size.
    EXPECT_EQ(labels.extent(0), 3u);
  }
}

// What rank 0 holds, on every rank.
std::string fromRankZero(std::string text)
{
  // The length goes first, because the other ranks have to make room before they can receive the
  // text. Collective: all ranks must call it, whatever their own text is.
  int length = text.size();
  MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
  text.resize(length);
  MPI_Bcast(text.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
  return text;
}

// The local clustering can throw on the ranks whose points trip one of its
// checks only: a slice far from the origin, where the dense-cell grid loses
// the cell size in the coordinates' rounding, or a slice so wide that its
// cells outnumber 64 bits. Every rank must then throw, with the same kind
// and text, instead of waiting for the failed ranks in the next exchange
// (a hang, which the test's time-out ends); and the communicator must be
// clean afterwards, for the next clustering.
TEST(DistributedDBSCANDriver, a_local_failure_fails_every_rank)
{
  using Point = Vornex::Point<2, float>;
  int const rank = commRank();
  int const size = commSize();

  // A grid of 6 by 5 points, 0.2 apart, so 1 wide. Grids of neighbouring ranks start 3 apart,
  // which leaves a gap of 2, beyond the eps of 0.5: a healthy run gives one cluster per rank.
  auto const slice = [rank](float x0) {
    std::vector<Point> points;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 5; ++j)
        points.push_back({x0 + 3.f * rank + 0.2f * i, 0.2f * j});
    return points;
  };
  // Near 1e7 neighbouring float values are 1 apart, so steps of 0.2 cannot be told from each
  // other.
  auto const far = [&] { return slice(1e7f); };
  auto const wide = [&] {
    auto points = slice(0.f);
    points.push_back({-1e30f, 0.f});
    points.push_back({1e30f, 0.f});
    return points;
  };
  std::string const precision =
      "Vornex exception: FDBSCAN-DenseBox algorithm will experience loss of "
      "precision, undetectably producing wrong results. Please switch to "
      "using FDBSCAN.";
  // Stops before the position within the file, so any check in that file matches.
  std::string const grid = "failed at src/cluster/detail/Vornex_CartesianGrid:";

  struct
  {
    char const *name;
    std::function<std::vector<Point>()> failing_slice;
    bool search_exception;
    std::string const &text;
    // Tells which ranks get the failing slice. The others get a healthy one and must throw all the
    // same.
    std::function<bool(int)> fails;
  } const cases[] = {
      {"far, last rank", far, false, precision,
       [size](int r) { return r == size - 1; }},
      {"far, rank 0", far, false, precision, [](int r) { return r == 0; }},
      {"far, every rank", far, false, precision, [](int) { return true; }},
      {"wide, last rank", wide, true, grid,
       [size](int r) { return r == size - 1; }},
      {"wide, rank 0", wide, true, grid, [](int r) { return r == 0; }},
  };
  for (auto const &c : cases)
    for (int const core_min_size : {2, 5})
    {
      auto const points = toDevice(c.fails(rank) ? c.failing_slice()
                                                 : slice(0.f));
      Kokkos::View<long long *, MemorySpace> labels("Testing::labels", 0);
      // This text stays if the call returns, and the check of the kind below then fails with a
      // readable message.
      std::string what = "nothing thrown";
      try
      {
        Vornex::Experimental::dbscan(
            MPI_COMM_WORLD, ExecutionSpace{}, points, 0.5f, core_min_size,
            labels, parameters(Vornex::DBSCAN::FDBSCAN_DenseBox));
      }
      catch (Vornex::SearchException const &e)
      {
        what = std::string("SearchException: ") + e.what();
      }
      catch (std::runtime_error const &e)
      {
        what = std::string("runtime_error: ") + e.what();
      }
      std::string const kind =
          c.search_exception ? "SearchException: " : "runtime_error: ";
      EXPECT_EQ(what.substr(0, kind.size()), kind)
          << c.name << ", rank " << rank << ": " << what;
      EXPECT_NE(what.find(c.text), std::string::npos)
          << c.name << ", rank " << rank << ": " << what;
      // Compares the whole text, not just the part searched for above, so the ranks must agree to
      // the last character. It is reached on every rank, since the checks before it do not leave
      // the test.
      EXPECT_EQ(what, fromRankZero(what)) << c.name << ", rank " << rank;

      // Every rank left at the same step: the next clustering runs as usual.
      auto const healthy = toDevice(slice(0.f));
      Vornex::Experimental::dbscan(
          MPI_COMM_WORLD, ExecutionSpace{}, healthy, 0.5f, core_min_size,
          labels, parameters(Vornex::DBSCAN::FDBSCAN_DenseBox));
      auto const own = toHost(labels);
      // Each rank holds 30 points, so its first global index is 30 times its rank. That first
      // point is a corner of the grid with 8 points within 0.5, counting itself, hence core for
      // both values of core_min_size and the label of its cluster.
      long long const first = 30LL * rank;
      EXPECT_EQ(own, std::vector<long long>(30, first))
          << c.name << ", rank " << rank;
    }
}

// The benchmark reads its step timings back by these names, so they are
// part of the interface: the seven steps, in order, directly inside the
// operation's region, each closed before the next opens.
TEST(DistributedDBSCANDriver, step_regions)
{
  int const rank = commRank();
  std::vector<Vornex::Point<2, float>> points;
  // The points form one line that continues from rank to rank with a step of 0.1, within the eps
  // of 0.15, so the steps that join clusters across ranks have work to do.
  for (int i = 0; i < 20; ++i)
    points.push_back({0.1f * (rank * 20 + i), 0.f});
  auto const device_points = toDevice(points);

  for (int const core_min_size : {2, 3})
  {
    Kokkos::View<long long *, MemorySpace> labels("Testing::labels", 0);
    std::vector<std::string> regions;
    {
      VornexTest::LabelRecorder recorder;
      Vornex::Experimental::dbscan(MPI_COMM_WORLD, ExecutionSpace{},
                                   device_points, 0.15f, core_min_size, labels,
                                   parameters(Vornex::DBSCAN::FDBSCAN));
      regions = recorder.regions();
    }
    // Failures are recorded without leaving the test: the other ranks go on
    // to the next collective call.
    EXPECT_FALSE(regions.empty());
    // The expectation above does not stop the test, so front() needs its own guard against an
    // empty list.
    if (!regions.empty())
    {
      EXPECT_EQ(regions.front(), "Vornex::DistributedDBSCAN");
    }
    // A stack of the regions open at the moment. A region counts as a step when it opens with just
    // the operation's region on the stack. In the order operation, step_1, inner, pop, pop, the
    // inner region opens at depth 2 and is not taken.
    std::vector<std::string> open;
    std::vector<std::string> steps;
    for (auto const &region : regions)
    {
      if (region == "pop")
      {
        // Taking from an empty stack would be undefined, so an unmatched pop is reported and ends
        // the walk.
        if (open.empty())
        {
          ADD_FAILURE() << "a region closes that was never opened";
          break;
        }
        open.pop_back();
        continue;
      }
      if (open.size() == 1 && open.front() == "Vornex::DistributedDBSCAN")
        steps.push_back(region);
      open.push_back(region);
    }
    // Anything left here was opened and never closed, the operation's own region included.
    EXPECT_TRUE(open.empty());
    std::vector<std::string> expected;
    for (int s = 1; s <= 7; ++s)
      expected.push_back("Vornex::DistributedDBSCAN::step_" +
                         std::to_string(s));
    // Comparing the full list catches a step that is missing, repeated or out of order. The names
    // must be the same for both values of core_min_size.
    EXPECT_EQ(steps, expected) << "core_min_size " << core_min_size;
  }
}

} // namespace
