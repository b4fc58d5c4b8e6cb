#include <Vornex_BVH.hpp>
#include <Vornex_Core.hpp>
#include <Vornex_DBSCAN.hpp>
#include <Vornex_FDBSCAN.hpp>
#include <Vornex_UnifiedPoints.hpp>

#include <Kokkos_Core.hpp>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <array>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using Point = Vornex::Point<3, float>;
using PointView = Kokkos::View<Point *, MemorySpace>;

// A clustered cloud in the unit cube: 70% of the points in 64 Gaussian blobs
// (standard deviation 0.05), 30% uniform noise. With eps = 0.0125 a blob
// point has about twenty neighbours and a noise point two or three, so
// core_min_size 5 leaves both border points and noise. Read with
// dense_eps = 0.04 the same cloud is dense: a blob point has several hundred
// neighbours, and nine points in ten lie in cells of FDBSCAN-DenseBox's grid
// that hold at least core_min_size points.
struct ClusteredCloud
{
  static constexpr int size = 1'000'000;
  static constexpr double eps = 0.0125;
  static constexpr double dense_eps = 0.04;
  static constexpr int core_min_size = 5;

  PointView points;
  double mean_neighbors;

  ClusteredCloud()
      : points(Kokkos::view_alloc(Kokkos::WithoutInitializing,
                                  "Benchmark::points"),
               size)
  {
    std::mt19937 gen(20240);
    std::uniform_real_distribution<float> uniform(0.f, 1.f);
    std::normal_distribution<float> normal(0.f, 0.05f);
    int const num_blobs = 64;
    std::vector<Point> centres(num_blobs);
    for (auto &c : centres)
      c = Point{uniform(gen), uniform(gen), uniform(gen)};

    auto host = Kokkos::create_mirror_view(points);
    for (int i = 0; i < size; ++i)
    {
      if (i % 10 < 3)
        host(i) = Point{uniform(gen), uniform(gen), uniform(gen)};
      else
      {
        auto const &c = centres[i % num_blobs];
        host(i) = Point{c[0] + normal(gen), c[1] + normal(gen),
                        c[2] + normal(gen)};
      }
    }
    Kokkos::deep_copy(points, host);
    mean_neighbors = meanNeighbors(eps);
  }

  // Neighbours within radius per point, itself excluded.
  double meanNeighbors(double radius) const
  {
    ExecutionSpace space;
    Vornex::BoundingVolumeHierarchy const tree(
        space, Vornex::Experimental::AttachIndices{points});
    Kokkos::View<int *, MemorySpace> counts("Benchmark::counts", size);
    tree.query(space,
               Vornex::Experimental::AttachIndices{
                   Vornex::Experimental::PrimitivesWithRadius(
                       points, static_cast<float>(radius))},
               Vornex::Details::CountUpToN<MemorySpace>{
                   counts, std::numeric_limits<int>::max()},
               Vornex::Experimental::TraversalPolicy{0, true});
    long long total = 0;
    Kokkos::parallel_reduce(
        "Benchmark::sum_counts", Kokkos::RangePolicy<ExecutionSpace>(space, 0, size),
        KOKKOS_LAMBDA(int i, long long &sum) { sum += counts(i) - 1; }, total);
    return static_cast<double>(total) / size;
  }
};

// Built on first use and kept for every run; released when Kokkos finalizes,
// since a view must not outlive it.
ClusteredCloud const &clusteredCloud()
{
  static std::optional<ClusteredCloud> cloud;
  if (!cloud)
  {
    cloud.emplace();
    Kokkos::push_finalize_hook([] { cloud.reset(); });
  }
  return *cloud;
}

struct ClusterCounts
{
  int clusters = 0;
  int noise = 0;
};

// One local clustering of the points per iteration, waiting for its closing
// kernels; returns the clusters and noise points of the labels.
template <class PointsView>
ClusterCounts clusterEachIteration(benchmark::State &state,
                                   PointsView const &cloud_points, double eps,
                                   int core_min_size, int implementation)
{
  ExecutionSpace space;
  Vornex::Details::UnifiedPoints const points{cloud_points, PointsView{}};
  Kokkos::View<int *, MemorySpace> labels("Benchmark::labels", 0);
  Vornex::DBSCAN::Parameters const parameters{false, implementation, 0};

  for (auto _ : state)
  {
    Vornex::dbscan(space, points, eps, core_min_size, labels, parameters);
    space.fence("Benchmark::dbscan");
  }

  ClusterCounts counts;
  Kokkos::parallel_reduce(
      "Benchmark::count_clusters",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, labels.extent(0)),
      KOKKOS_LAMBDA(int i, int &clusters, int &noise) {
        clusters += (labels(i) == i);
        noise += (labels(i) == -1);
      },
      counts.clusters, counts.noise);
  return counts;
}

// Each implementation registers its own instance below.
void BM_DBSCAN(benchmark::State &state, int implementation, double eps)
{
  auto const &cloud = clusteredCloud();
  auto const [num_clusters, num_noise] =
      clusterEachIteration(state, cloud.points, eps,
                           ClusteredCloud::core_min_size, implementation);

  state.SetItemsProcessed(state.iterations() * ClusteredCloud::size);
  state.counters["threads"] = ExecutionSpace().concurrency();
  state.counters["mean_neighbors"] = (eps == ClusteredCloud::eps)
                                         ? cloud.mean_neighbors
                                         : cloud.meanNeighbors(eps);
  state.counters["clusters"] = num_clusters;
  state.counters["noise"] = num_noise;
}

BENCHMARK_CAPTURE(BM_DBSCAN, fdbscan, Vornex::DBSCAN::FDBSCAN,
                  ClusteredCloud::eps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DBSCAN, fdbscan_densebox,
                  Vornex::DBSCAN::FDBSCAN_DenseBox, ClusteredCloud::eps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DBSCAN, fdbscan_dense_cloud, Vornex::DBSCAN::FDBSCAN,
                  ClusteredCloud::dense_eps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DBSCAN, fdbscan_densebox_dense_cloud,
                  Vornex::DBSCAN::FDBSCAN_DenseBox, ClusteredCloud::dense_eps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two large clouds, each generated once on the host from a fixed seed,
// so that every thread count clusters the same points.
//
// Uniform: 10 million points in the unit cube. With eps 0.006 a point has
// about nine neighbours, so core_min_size 10 makes about half of the points
// core, in some 14,000 clusters, with many border points and much noise.
//
// Blobs: 1 million points in a square of side 100, nine in ten of them in 60
// Gaussian blobs whose spreads range from 0.3 to 2.5, the rest uniform
// noise. With eps 0.05 and core_min_size 10 the tight blobs are dense and the
// wide ones thin out into border points and noise.
template <int DIM>
struct LargeCloud
{
  using Point = Vornex::Point<DIM, float>;
  using Points = Kokkos::View<Point *, MemorySpace>;

  Points points;
  double eps;
  int core_min_size;
};

LargeCloud<3> makeUniformCloud()
{
  int const n = 10'000'000;
  LargeCloud<3> cloud{
      LargeCloud<3>::Points(Kokkos::view_alloc(Kokkos::WithoutInitializing,
                                               "Benchmark::uniform_points"),
                            n),
      0.006, 10};
  std::mt19937 gen(71113);
  std::uniform_real_distribution<float> uniform(0.f, 1.f);
  auto host = Kokkos::create_mirror_view(cloud.points);
  for (int i = 0; i < n; ++i)
    host(i) = {uniform(gen), uniform(gen), uniform(gen)};
  Kokkos::deep_copy(cloud.points, host);
  return cloud;
}

LargeCloud<2> makeBlobsCloud()
{
  int const n = 1'000'000;
  int const num_blobs = 60;
  float const side = 100.f;
  LargeCloud<2> cloud{
      LargeCloud<2>::Points(Kokkos::view_alloc(Kokkos::WithoutInitializing,
                                               "Benchmark::blobs_points"),
                            n),
      0.05, 10};
  std::mt19937 gen(60210);
  std::uniform_real_distribution<float> uniform(0.f, side);
  std::uniform_real_distribution<float> spread(0.3f, 2.5f);
  std::vector<std::normal_distribution<float>> blobs;
  std::vector<std::array<float, 2>> centres;
  for (int b = 0; b < num_blobs; ++b)
  {
    centres.push_back({uniform(gen), uniform(gen)});
    blobs.emplace_back(0.f, spread(gen));
  }
  auto host = Kokkos::create_mirror_view(cloud.points);
  for (int i = 0; i < n; ++i)
  {
    if (i % 10 == 0)
      host(i) = {uniform(gen), uniform(gen)};
    else
    {
      int const b = i % num_blobs;
      host(i) = {centres[b][0] + blobs[b](gen), centres[b][1] + blobs[b](gen)};
    }
  }
  Kokkos::deep_copy(cloud.points, host);
  return cloud;
}

// Built on first use and released when Kokkos finalizes.
template <class Cloud>
Cloud const &largeCloud(Cloud (*make)())
{
  static std::optional<Cloud> cloud;
  if (!cloud)
  {
    cloud.emplace(make());
    Kokkos::push_finalize_hook([] { cloud.reset(); });
  }
  return *cloud;
}

// One local clustering of a large cloud per iteration. The peak resident
// size is the whole process's, clouds included: run one benchmark at a time
// (--benchmark_filter) to read it for that clustering.
template <class Cloud>
void BM_DBSCANLargeCloud(benchmark::State &state, Cloud (*make)(),
                         int implementation)
{
  auto const &cloud = largeCloud(make);
  auto const [num_clusters, num_noise] = clusterEachIteration(
      state, cloud.points, cloud.eps, cloud.core_min_size, implementation);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  state.SetItemsProcessed(state.iterations() * cloud.points.extent(0));
  state.counters["threads"] = ExecutionSpace().concurrency();
  state.counters["clusters"] = num_clusters;
  state.counters["noise"] = num_noise;
  state.counters["max_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.;
}

BENCHMARK_CAPTURE(BM_DBSCANLargeCloud, fdbscan_uniform_10M, makeUniformCloud,
                  Vornex::DBSCAN::FDBSCAN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DBSCANLargeCloud, fdbscan_densebox_uniform_10M,
                  makeUniformCloud, Vornex::DBSCAN::FDBSCAN_DenseBox)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DBSCANLargeCloud, fdbscan_blobs_2D_1M, makeBlobsCloud,
                  Vornex::DBSCAN::FDBSCAN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DBSCANLargeCloud, fdbscan_densebox_blobs_2D_1M,
                  makeBlobsCloud, Vornex::DBSCAN::FDBSCAN_DenseBox)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
