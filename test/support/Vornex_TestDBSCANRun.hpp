#pragma once

#include <Vornex_DBSCAN.hpp>
#include <Vornex_UnifiedPoints.hpp>

#include <Vornex_TestClouds.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <vector>

namespace VornexTest
{

// Clusters first followed by second, read as one sequence, and returns the
// labels on the host. The labels view passed in holds stale contents of
// another size, which must not matter.
template <class T, int D>
std::vector<int> dbscanOnBothViews(HostPoints<T, D> const &first,
                                   HostPoints<T, D> const &second, double eps,
                                   int core_min_size,
                                   Vornex::DBSCAN::Parameters const &parameters)
{
  using ExecutionSpace = Kokkos::DefaultExecutionSpace;
  ExecutionSpace space;
  Vornex::Details::UnifiedPoints points{toDevicePoints<T, D>(first),
                                         toDevicePoints<T, D>(second)};
  Kokkos::View<int *, ExecutionSpace::memory_space> labels("Test::labels", 3);
  Kokkos::deep_copy(labels, 42);
  Vornex::dbscan(space, points, eps, core_min_size, labels, parameters);
  return toHost(labels);
}

} // namespace VornexTest
