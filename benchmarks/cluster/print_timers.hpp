#pragma once

#include <string>

namespace VornexBenchmark
{

// Region timers of cluster_bench. Once installed, every Kokkos profiling
// region that opens and closes anywhere in the process is timed in wall-clock
// seconds, with a fence of all execution spaces at both ends, so that a
// region's time covers the device work enqueued inside it. The timers stay
// installed for the rest of the process.

// Installs the timers as Kokkos's push and pop region callbacks. Returns
// false, and installs nothing, when a profiling tool already holds either
// callback.
bool try_set_timer_hooks();

// The seconds of the first closed region named `label`. Ends the process
// through Kokkos's abort when no closed region bears that name.
double get_time(std::string const &label);

} // namespace VornexBenchmark
