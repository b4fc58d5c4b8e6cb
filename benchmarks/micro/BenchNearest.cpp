#include <Vornex_BVH.hpp>
#include <Vornex_Core.hpp>
#include <Vornex_CrsCallbacks.hpp>

#include "BenchClouds.hpp"
#include "BenchTrees.hpp"

#include <Kokkos_Core.hpp>

#include <benchmark/benchmark.h>

#include <vector>

#ifdef VORNEX_BENCHMARK_RTREE
#include <boost/iterator/function_output_iterator.hpp>
#endif

// k-nearest search of many uniformly random points among many others, in
// the unit cube, by the hierarchy (compressed rows, and the callback front)
// and, in the same run, by a packed R-tree answering the same queries in
// parallel. The sizes default to ten million points, a million queries and
// k = 10; VORNEX_BENCHMARK_KNN_POINTS, VORNEX_BENCHMARK_KNN_QUERIES and
// VORNEX_BENCHMARK_KNN_K change them. The trees are built once, outside the
// timings.

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using namespace VornexBenchmark;

struct Problem
{
  int num_points = sizeFromEnvironment("VORNEX_BENCHMARK_KNN_POINTS", 10'000'000);
  int num_queries = sizeFromEnvironment("VORNEX_BENCHMARK_KNN_QUERIES", 1'000'000);
  int k = sizeFromEnvironment("VORNEX_BENCHMARK_KNN_K", 10);
};

Problem const &problem()
{
  static Problem const p;
  return p;
}

UniformCloud const &queryPoints()
{
  return uniformCloud(problem().num_queries, 20241);
}

IndexedTree const &tree() { return indexedTree(problem().num_points); }

void setCounters(benchmark::State &state)
{
  state.SetItemsProcessed(state.iterations() * problem().num_queries);
  state.counters["threads"] = ExecutionSpace().concurrency();
  state.counters["points"] = problem().num_points;
  state.counters["k"] = problem().k;
}

// Rows of positions, kept in views that live across the iterations as a
// caller's would.
void BM_knn_vornex_crs(benchmark::State &state)
{
  auto const &bvh = tree();
  auto const &queries = queryPoints();
  ExecutionSpace space;
  Kokkos::View<unsigned int *, MemorySpace> values("Benchmark::values", 0);
  Kokkos::View<int *, MemorySpace> offsets("Benchmark::offsets", 0);
  auto const run = [&] {
    bvh.queryCrs(space,
                 Vornex::Experimental::PrimitivesNearestK(queries, problem().k),
                 Vornex::Experimental::ExtractPairIndexCallback{}, values,
                 offsets);
    space.fence("Benchmark::knn_vornex_crs");
  };
  run(); // first touch of the rows and of the tree, untimed
  for (auto _ : state)
    run();
  setCounters(state);
}

// Writes the j-th neighbour of query i at i * k + j: the calls of one query
// come one after another from one thread, so its count needs no atomic.
struct StoreNeighbors
{
  Kokkos::View<unsigned int *, MemorySpace> results;
  Kokkos::View<int *, MemorySpace> counts;
  int k;

  template <class Predicate, class Value>
  KOKKOS_FUNCTION void operator()(Predicate const &predicate,
                                  Value const &value) const
  {
    int const i = Vornex::getData(predicate);
    results(static_cast<long>(i) * k + counts(i)++) = value.index;
  }
};

void BM_knn_vornex_callback(benchmark::State &state)
{
  auto const &bvh = tree();
  auto const &queries = queryPoints();
  int const m = problem().num_queries;
  int const k = problem().k;
  ExecutionSpace space;
  StoreNeighbors const store{
      Kokkos::View<unsigned int *, MemorySpace>(
          Kokkos::view_alloc(Kokkos::WithoutInitializing,
                             "Benchmark::results"),
          static_cast<long>(m) * k),
      Kokkos::View<int *, MemorySpace>("Benchmark::counts", m), k};
  auto const run = [&] {
    Kokkos::deep_copy(space, store.counts, 0);
    bvh.query(space,
              Vornex::Experimental::AttachIndices<
                  Vornex::Experimental::PrimitivesNearestK<UniformCloud>, int>{
                  Vornex::Experimental::PrimitivesNearestK(queries, k)},
              store);
    space.fence("Benchmark::knn_vornex_callback");
  };
  run(); // first touch of the results and of the tree, untimed
  for (auto _ : state)
    run();
  setCounters(state);
}

#ifdef VORNEX_BENCHMARK_RTREE
// The same queries, one per loop iteration of an OpenMP loop over all
// threads; the positions go to the same layout as the callback's.
void BM_knn_rtree(benchmark::State &state)
{
  auto const &tree = packedRTree(problem().num_points);
  auto const queries = onHost(queryPoints());
  int const m = problem().num_queries;
  int const k = problem().k;
  std::vector<unsigned int> results(static_cast<std::size_t>(m) * k);
  auto const run = [&] {
#pragma omp parallel for schedule(dynamic, 1024)
    for (int i = 0; i < m; ++i)
    {
      // Neither sorted by distance nor told apart from positions: the
      // R-tree's own fastest form of the query.
      auto out = results.begin() + static_cast<long>(i) * k;
      tree.query(bgi::nearest(toRTree(queries[i]), k),
                 boost::make_function_output_iterator(
                     [&out](RTreeValue const &v) { *out++ = v.second; }));
    }
  };
  run(); // first touch of the results and of the tree, untimed
  for (auto _ : state)
    run();
  benchmark::DoNotOptimize(results.data());
  setCounters(state);
}
#endif

} // namespace

BENCHMARK(BM_knn_vornex_crs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_knn_vornex_callback)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef VORNEX_BENCHMARK_RTREE
BENCHMARK(BM_knn_rtree)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
