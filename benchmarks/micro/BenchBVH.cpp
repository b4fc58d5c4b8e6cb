#include <Vornex_BVH.hpp>
#include <Vornex_Core.hpp>
#include <Vornex_SortUtils.hpp>
#include <Vornex_SpaceFillingCurves.hpp>
#include <Vornex_TreeConstruction.hpp>

#include "BenchClouds.hpp"

#include <Kokkos_Core.hpp>

#include <benchmark/benchmark.h>

#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using Point = Vornex::Point<3, float>;
using Box = Vornex::Box<3, float>;
using PointView = Kokkos::View<Point *, MemorySpace>;
using Tree = Vornex::BoundingVolumeHierarchy<MemorySpace, Point>;

using VornexBenchmark::uniformCloud;

Box const unit_cube{Point{0.f, 0.f, 0.f}, Point{1.f, 1.f, 1.f}};

auto indexablesOf(PointView const &points)
{
  return Vornex::Details::Indexables{
      points, Vornex::Experimental::DefaultIndexableGetter{}};
}

Kokkos::View<unsigned long long *, MemorySpace> codesFor(int n)
{
  return Kokkos::View<unsigned long long *, MemorySpace>(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "Benchmark::codes"), n);
}

void setCounters(benchmark::State &state, int n)
{
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["threads"] = ExecutionSpace().concurrency();
}

// The whole construction: scene box, codes, sort and generation.
void BM_construction(benchmark::State &state)
{
  int const n = state.range(0);
  auto const &points = uniformCloud(n);
  ExecutionSpace space;
  for (auto _ : state)
  {
    Tree tree(space, points);
    benchmark::DoNotOptimize(tree.bounds());
  }
  setCounters(state, n);
}

// Page faults the process has taken so far.
long pageFaults()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// The whole construction into memory the process has just taken from the
// system, as a program's first construction is: the previous tree is
// destroyed and the allocator's free memory handed back outside the timing,
// so that every page of the new tree and of its temporaries is touched for
// the first time while timed. Reports the page faults per construction and
// the bytes of the node arrays.
void BM_construction_cold(benchmark::State &state)
{
  int const n = state.range(0);
  auto const &points = uniformCloud(n);
  ExecutionSpace space;
  std::optional<Tree> tree;
  long faults = 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    tree.reset();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    long const before = pageFaults();
    state.ResumeTiming();
    tree.emplace(space, points);
    benchmark::DoNotOptimize(tree->bounds());
    faults += pageFaults() - before;
  }
  setCounters(state, n);
  state.counters["page_faults"] = benchmark::Counter(
      static_cast<double>(faults), benchmark::Counter::kAvgIterations);
  state.counters["node_bytes"] =
      static_cast<double>(n) * sizeof(Vornex::Details::LeafNode<Point>) +
      static_cast<double>(n - 1) * sizeof(Vornex::Details::InternalNode<Box>);
}

// The steps alone, to see where the time of a construction goes.
void BM_scene_box(benchmark::State &state)
{
  int const n = state.range(0);
  auto const &points = uniformCloud(n);
  ExecutionSpace space;
  auto const indexables = indexablesOf(points);
  for (auto _ : state)
  {
    Box scene_box;
    Vornex::Details::TreeConstruction::calculateBoundingBoxOfTheScene(
        space, indexables, scene_box);
    benchmark::DoNotOptimize(scene_box);
  }
  setCounters(state, n);
}

void BM_morton_codes(benchmark::State &state)
{
  int const n = state.range(0);
  auto const &points = uniformCloud(n);
  ExecutionSpace space;
  auto const indexables = indexablesOf(points);
  auto const codes = codesFor(n);
  for (auto _ : state)
  {
    Vornex::Details::projectOntoSpaceFillingCurve(
        space, indexables, Vornex::Experimental::Morton64{}, unit_cube, codes);
    space.fence("Benchmark::morton_codes (wait for the codes)");
  }
  setCounters(state, n);
}

void BM_generate_hierarchy(benchmark::State &state)
{
  int const n = state.range(0);
  auto const &points = uniformCloud(n);
  ExecutionSpace space;
  auto const indexables = indexablesOf(points);
  auto const codes = codesFor(n);
  Vornex::Details::projectOntoSpaceFillingCurve(
      space, indexables, Vornex::Experimental::Morton64{}, unit_cube, codes);
  auto const permutation = Vornex::Details::sortObjects(space, codes);
  Kokkos::View<Vornex::Details::LeafNode<Point> *, MemorySpace> leaves(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "Benchmark::leaves"), n);
  Kokkos::View<Vornex::Details::InternalNode<Box> *, MemorySpace> internals(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "Benchmark::internals"),
      n - 1);
  // One build outside the timing, so that the node arrays are paged in as
  // they are for every kernel but the first of a real construction's.
  Box warm_up_bounds;
  Vornex::Details::TreeConstruction::generateHierarchy(
      space, points, Vornex::Experimental::DefaultIndexableGetter{},
      permutation, codes, leaves, internals, warm_up_bounds);
  for (auto _ : state)
  {
    Box bounds;
    Vornex::Details::TreeConstruction::generateHierarchy(
        space, points, Vornex::Experimental::DefaultIndexableGetter{},
        permutation, codes, leaves, internals, bounds);
    benchmark::DoNotOptimize(bounds);
  }
  setCounters(state, n);
}

// A million and ten million points, timed in wall-clock milliseconds.
void sizes(benchmark::internal::Benchmark *registration)
{
  registration->Arg(1'000'000)
      ->Arg(10'000'000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

} // namespace

BENCHMARK(BM_construction)->Apply(sizes);
BENCHMARK(BM_construction_cold)->Apply(sizes);
BENCHMARK(BM_scene_box)->Apply(sizes);
BENCHMARK(BM_morton_codes)->Apply(sizes);
BENCHMARK(BM_generate_hierarchy)->Apply(sizes);
