#include <Vornex_KokkosExtSort.hpp>

#include <Kokkos_Core.hpp>

#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

// Sorting 64-bit Morton codes with 32-bit indices is the main cost of
// building a hierarchy. These benchmarks time the library's sort by key on
// such pairs beside Thrust's OpenMP stable sort by key and std::stable_sort
// of a permutation, on the same keys in the same run. The thread count is
// OMP_NUM_THREADS for all three (std::stable_sort is serial).

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
static_assert(Kokkos::SpaceAccessibility<Kokkos::HostSpace,
                                         MemorySpace>::accessible,
              "the inputs are written and checked on the host");

// Spreads the low 21 bits of x so that two zero bits follow each.
std::uint64_t spreadBits(std::uint64_t x)
{
  x &= 0x1fffff;
  x = (x | x << 32) & 0x1f00000000ffffull;
  x = (x | x << 16) & 0x1f0000ff0000ffull;
  x = (x | x << 8) & 0x100f00f00f00f00full;
  x = (x | x << 4) & 0x10c30c30c30c30c3ull;
  x = (x | x << 2) & 0x1249249249249249ull;
  return x;
}

// 64-bit Morton codes of points drawn uniformly in the unit cube.
std::vector<std::uint64_t> const &mortonKeys(std::size_t n)
{
  static std::vector<std::uint64_t> keys;
  if (keys.size() != n)
  {
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<std::uint64_t> coordinate(0, 0x1fffff);
    keys.resize(n);
    for (auto &k : keys)
      k = spreadBits(coordinate(rng)) << 2 | spreadBits(coordinate(rng)) << 1 |
          spreadBits(coordinate(rng));
  }
  return keys;
}

template <class Sort>
void timeSort(benchmark::State &state, Sort &&sort)
{
  auto const n = static_cast<std::size_t>(state.range(0));
  auto const &keys_in = mortonKeys(n);
  Kokkos::View<unsigned long long *, MemorySpace> keys(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "Benchmark::keys"), n);
  Kokkos::View<unsigned int *, MemorySpace> values(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "Benchmark::values"), n);
  for (auto _ : state)
  {
    std::copy(keys_in.begin(), keys_in.end(), keys.data());
    std::iota(values.data(), values.data() + n, 0u);
    auto const start = std::chrono::steady_clock::now();
    sort(keys, values);
    auto const stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  if (!std::is_sorted(keys.data(), keys.data() + n))
    state.SkipWithError("the keys are not sorted");
  state.counters["pairs/s"] = benchmark::Counter(
      double(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = ExecutionSpace().concurrency();
}

void BM_vornex_sort_by_key(benchmark::State &state)
{
  ExecutionSpace space;
  timeSort(state, [&](auto &keys, auto &values) {
    Vornex::Details::KokkosExt::sortByKey(space, keys, values);
  });
}

void BM_thrust_stable_sort_by_key(benchmark::State &state)
{
  timeSort(state, [](auto &keys, auto &values) {
    thrust::stable_sort_by_key(thrust::omp::par, keys.data(),
                               keys.data() + keys.size(), values.data());
  });
}

// What a caller without a parallel sort would write: a permutation sorted by
// its keys, then the keys gathered through it.
void BM_std_stable_sort_permutation(benchmark::State &state)
{
  std::vector<unsigned long long> gathered;
  timeSort(state, [&](auto &keys, auto &values) {
    auto const n = keys.size();
    auto const *k = keys.data();
    std::stable_sort(values.data(), values.data() + n,
                     [k](unsigned a, unsigned b) { return k[a] < k[b]; });
    gathered.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      gathered[i] = k[values(i)];
    std::copy(gathered.begin(), gathered.end(), keys.data());
  });
}

} // namespace

BENCHMARK(BM_vornex_sort_by_key)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_thrust_stable_sort_by_key)
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_stable_sort_permutation)
    ->Arg(10000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
