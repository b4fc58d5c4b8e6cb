#include <print_timers.hpp>

#include <Kokkos_Core.hpp>

#include <chrono>
#include <stack>
#include <string>
#include <vector>

namespace
{

struct Timer
{
  std::string label;
  std::chrono::system_clock::time_point start;
  double elapsed;
};

// Regions open now, the innermost on top.
std::stack<Timer> current_timers;
// Closed regions in the order in which they closed; never shrinks.
std::vector<Timer> done_timers;

void push_region(char const *name)
{
  Kokkos::fence();
  auto const now = std::chrono::system_clock::now();
  current_timers.push(Timer{name, now, 0.});
}

void pop_region()
{
  // A region opened before the timers were installed has no record to close.
  if (current_timers.empty())
    return;

  Kokkos::fence();
  auto const now = std::chrono::system_clock::now();
  Timer timer = current_timers.top();
  current_timers.pop();
  timer.elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - timer.start)
          .count() /
      1e9;
  done_timers.push_back(std::move(timer));
}

} // namespace

namespace VornexBenchmark
{

bool try_set_timer_hooks()
{
  namespace KTE = Kokkos::Tools::Experimental;
  if (KTE::get_callbacks().push_region != nullptr)
    return false;
  if (KTE::get_callbacks().pop_region != nullptr)
    return false;
  KTE::set_push_region_callback(push_region);
  KTE::set_pop_region_callback(pop_region);
  return true;
}

double get_time(std::string const &label)
{
  for (auto const &timer : done_timers)
    if (timer.label == label)
      return timer.elapsed;
  Kokkos::Impl::host_abort(
      ("Vornex: no timer with label \"" + label + "\"").c_str());
}

} // namespace VornexBenchmark
