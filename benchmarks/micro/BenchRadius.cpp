#include <Vornex_BVH.hpp>
#include <Vornex_Core.hpp>
#include <Vornex_CrsCallbacks.hpp>

#include "BenchClouds.hpp"
#include "BenchTrees.hpp"

#include <Kokkos_Core.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef VORNEX_BENCHMARK_RTREE
#include <boost/iterator/function_output_iterator.hpp>
#endif

#if __has_include(<nanoflann.hpp>)
#include <nanoflann.hpp>
#define VORNEX_BENCHMARK_KDTREE 1
#endif

// Radius search of many uniformly random points among many others, in the
// unit cube: the hierarchy keeping the rows (compressed rows, default
// arguments) or counting through the callback front, and, in the same run, a
// kd-tree (rows kept per query in vectors, or counted) and a packed R-tree
// (counted) answering the same queries in parallel. The sizes default to ten
// million points, a million queries and the radius 0.01, about 41 neighbours
// per query; VORNEX_BENCHMARK_RADIUS_POINTS, VORNEX_BENCHMARK_RADIUS_QUERIES
// and VORNEX_BENCHMARK_RADIUS change them. The trees are built once, outside
// the timings.

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using namespace VornexBenchmark;

struct Problem
{
  int num_points = sizeFromEnvironment("VORNEX_BENCHMARK_RADIUS_POINTS", 10'000'000);
  int num_queries = sizeFromEnvironment("VORNEX_BENCHMARK_RADIUS_QUERIES", 1'000'000);
  float radius = [] {
    char const *value = std::getenv("VORNEX_BENCHMARK_RADIUS");
    return value ? std::stof(value) : 0.01f;
  }();
};

Problem const &problem()
{
  static Problem const p;
  return p;
}

UniformCloud const &queryPoints() { return uniformCloud(problem().num_queries, 8713); }

IndexedTree const &tree() { return indexedTree(problem().num_points); }

// The sum of the counts of all queries.
long total(std::vector<int> const &counts)
{
  return std::accumulate(counts.begin(), counts.end(), 0L);
}

// Every benchmark reports the number of neighbours found, so that a run shows
// at a glance that the searches agree.
void setCounters(benchmark::State &state, double neighbors)
{
  state.SetItemsProcessed(state.iterations() * problem().num_queries);
  state.counters["threads"] = ExecutionSpace().concurrency();
  state.counters["points"] = problem().num_points;
  state.counters["neighbors"] = neighbors;
}

// Rows of positions through the default two-pass builder, kept in views that
// live across the iterations as a caller's would.
void BM_radius_vornex_crs(benchmark::State &state)
{
  auto const &bvh = tree();
  auto const &queries = queryPoints();
  ExecutionSpace space;
  Kokkos::View<unsigned int *, MemorySpace> values("Benchmark::values", 0);
  Kokkos::View<int *, MemorySpace> offsets("Benchmark::offsets", 0);
  auto const run = [&] {
    bvh.queryCrs(space,
                 Vornex::Experimental::PrimitivesWithRadius(queries,
                                                            problem().radius),
                 Vornex::Experimental::ExtractPairIndexCallback{}, values,
                 offsets);
    space.fence("Benchmark::radius_vornex_crs");
  };
  run(); // first touch of the tree, untimed
  for (auto _ : state)
    run();
  setCounters(state, values.size());
}

// The calls of one query come one after another from one thread, so its
// count needs no atomic.
struct CountNeighbors
{
  Kokkos::View<int *, MemorySpace> counts;

  template <class Predicate, class Value>
  KOKKOS_FUNCTION void operator()(Predicate const &predicate, Value const &) const
  {
    ++counts(Vornex::getData(predicate));
  }
};

void BM_radius_vornex_callback_count(benchmark::State &state)
{
  auto const &bvh = tree();
  auto const &queries = queryPoints();
  ExecutionSpace space;
  CountNeighbors const count{
      Kokkos::View<int *, MemorySpace>("Benchmark::counts", problem().num_queries)};
  auto const run = [&] {
    Kokkos::deep_copy(space, count.counts, 0);
    bvh.query(space,
              Vornex::Experimental::AttachIndices{
                  Vornex::Experimental::PrimitivesWithRadius(queries,
                                                             problem().radius)},
              count);
    space.fence("Benchmark::radius_vornex_callback_count");
  };
  run();
  for (auto _ : state)
    run();
  auto const counts =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, count.counts);
  setCounters(state, total({counts.data(), counts.data() + counts.size()}));
}

#ifdef VORNEX_BENCHMARK_KDTREE
// The points as the kd-tree reads them.
struct KdCloud
{
  std::vector<UniformPoint> points;

  std::size_t kdtree_get_point_count() const { return points.size(); }
  float kdtree_get_pt(std::size_t i, std::size_t d) const { return points[i][d]; }
  template <class Box>
  bool kdtree_get_bbox(Box &) const
  {
    return false;
  }
};

using KdTree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<float, KdCloud>, KdCloud, 3, unsigned int>;

struct KdProblem
{
  KdCloud cloud;
  std::optional<KdTree> tree;
};

KdTree const &kdtree()
{
  static KdProblem built;
  if (!built.tree)
  {
    built.cloud.points = onHost(uniformCloud(problem().num_points));
    built.tree.emplace(3, built.cloud);
  }
  return *built.tree;
}

// The kd-tree compares squared distances.
float squaredRadius() { return problem().radius * problem().radius; }

// Each query's neighbours, with their squared distances, in a vector of its
// own, unsorted; the vectors live across the iterations and keep their room.
void BM_radius_kdtree_rows(benchmark::State &state)
{
  auto const &tree = kdtree();
  auto const queries = onHost(queryPoints());
  int const m = problem().num_queries;
  std::vector<std::vector<std::pair<unsigned int, float>>> rows(m);
  nanoflann::SearchParams const unsorted(32, 0.f, false);
  auto const run = [&] {
#pragma omp parallel for schedule(dynamic, 1024)
    for (int i = 0; i < m; ++i)
      tree.radiusSearch(&queries[i][0], squaredRadius(), rows[i], unsorted);
  };
  run();
  for (auto _ : state)
    run();
  long found = 0;
  for (auto const &row : rows)
    found += row.size();
  setCounters(state, found);
}

// Counts and nothing more.
struct KdCount
{
  float radius;
  std::size_t count = 0;

  std::size_t size() const { return count; }
  bool full() const { return true; }
  bool addPoint(float d, unsigned int)
  {
    if (d < radius)
      ++count;
    return true;
  }
  float worstDist() const { return radius; }
};

void BM_radius_kdtree_count(benchmark::State &state)
{
  auto const &tree = kdtree();
  auto const queries = onHost(queryPoints());
  int const m = problem().num_queries;
  std::vector<int> counts(m);
  nanoflann::SearchParams const unsorted(32, 0.f, false);
  auto const run = [&] {
#pragma omp parallel for schedule(dynamic, 1024)
    for (int i = 0; i < m; ++i)
    {
      KdCount result{squaredRadius()};
      tree.radiusSearchCustomCallback(&queries[i][0], result, unsorted);
      counts[i] = result.count;
    }
  };
  run();
  for (auto _ : state)
    run();
  setCounters(state, total(counts));
}
#endif

#ifdef VORNEX_BENCHMARK_RTREE
using RTreeBox = bg::model::box<RTreePoint>;

// The box around each sphere, the points in it filtered by their distance.
void BM_radius_rtree_count(benchmark::State &state)
{
  auto const &tree = packedRTree(problem().num_points);
  auto const queries = onHost(queryPoints());
  int const m = problem().num_queries;
  float const r = problem().radius;
  std::vector<int> counts(m);
  auto const run = [&] {
#pragma omp parallel for schedule(dynamic, 1024)
    for (int i = 0; i < m; ++i)
    {
      auto const &q = queries[i];
      RTreeBox const box(RTreePoint(q[0] - r, q[1] - r, q[2] - r),
                         RTreePoint(q[0] + r, q[1] + r, q[2] + r));
      int count = 0;
      tree.query(bgi::intersects(box),
                 boost::make_function_output_iterator([&](RTreeValue const &v) {
                   float const dx = bg::get<0>(v.first) - q[0];
                   float const dy = bg::get<1>(v.first) - q[1];
                   float const dz = bg::get<2>(v.first) - q[2];
                   count += (dx * dx + dy * dy + dz * dz <= r * r);
                 }));
      counts[i] = count;
    }
  };
  run();
  for (auto _ : state)
    run();
  setCounters(state, total(counts));
}
#endif

} // namespace

BENCHMARK(BM_radius_vornex_crs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_radius_vornex_callback_count)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef VORNEX_BENCHMARK_KDTREE
BENCHMARK(BM_radius_kdtree_rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_radius_kdtree_count)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
#ifdef VORNEX_BENCHMARK_RTREE
BENCHMARK(BM_radius_rtree_count)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
