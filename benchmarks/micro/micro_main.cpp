#include <Kokkos_Core.hpp>

#include <benchmark/benchmark.h>

// Kokkos must be up before any benchmark allocates a view. The thread count is
// Kokkos's own: run once with OMP_NUM_THREADS=1 and once with all cores.
int main(int argc, char *argv[])
{
  Kokkos::ScopeGuard guard(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
