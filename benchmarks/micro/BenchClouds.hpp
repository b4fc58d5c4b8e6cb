#pragma once

#include <Vornex_Point.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Random.hpp>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace VornexBenchmark
{

using UniformPoint = Vornex::Point<3, float>;
using UniformCloud =
    Kokkos::View<UniformPoint *, Kokkos::DefaultExecutionSpace::memory_space>;

// A problem size from the environment, or the fallback when it is not set.
inline int sizeFromEnvironment(char const *name, int fallback)
{
  char const *value = std::getenv(name);
  return value ? std::stoi(value) : fallback;
}

// n uniformly random points in the unit cube drawn from the seed, generated
// once per size and seed and kept for the whole run, so that every benchmark
// reads the same cloud. The clouds are released when Kokkos finalises, not
// after.
inline UniformCloud const &uniformCloud(int n, unsigned seed = 5374857)
{
  using ExecutionSpace = Kokkos::DefaultExecutionSpace;
  static std::map<std::pair<int, unsigned>, UniformCloud> clouds = [] {
    Kokkos::push_finalize_hook([] { clouds.clear(); });
    return std::map<std::pair<int, unsigned>, UniformCloud>{};
  }();
  auto &points = clouds[{n, seed}];
  if (points.extent_int(0) != n)
  {
    points = UniformCloud(
        Kokkos::view_alloc(Kokkos::WithoutInitializing, "Benchmark::points"),
        n);
    Kokkos::Random_XorShift64_Pool<ExecutionSpace> pool(seed);
    auto const points_view = points;
    Kokkos::parallel_for(
        "Benchmark::uniform_points", Kokkos::RangePolicy<ExecutionSpace>(0, n),
        KOKKOS_LAMBDA(int i) {
          auto generator = pool.get_state();
          points_view(i) = UniformPoint{generator.frand(), generator.frand(),
                                        generator.frand()};
          pool.free_state(generator);
        });
    Kokkos::fence();
  }
  return points;
}

} // namespace VornexBenchmark
