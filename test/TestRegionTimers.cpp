#include <print_timers.hpp>

#include <Vornex_LabelRecorder.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{

void sleepFor(int milliseconds)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Once installed, the timers stay for the life of the process, so the whole
// story runs in one test, in order.
TEST(RegionTimers, record_every_region_by_name)
{
  {
    // A tool that holds the region callbacks keeps them.
    VornexTest::LabelRecorder recorder;
    EXPECT_FALSE(VornexBenchmark::try_set_timer_hooks());
  }
  auto const before = Kokkos::Tools::Experimental::get_callbacks();
  ASSERT_EQ(before.push_region, nullptr);
  ASSERT_EQ(before.pop_region, nullptr);

  // A region open before the timers were installed closes afterwards: its
  // close finds no record and changes nothing.
  Kokkos::Tools::pushRegion("Test::opened_before");
  ASSERT_TRUE(VornexBenchmark::try_set_timer_hooks());
  Kokkos::Tools::popRegion();
  Kokkos::Tools::popRegion();
  EXPECT_FALSE(VornexBenchmark::try_set_timer_hooks());

  Kokkos::Tools::pushRegion("Test::outer");
  sleepFor(30);
  Kokkos::Tools::pushRegion("Test::inner");
  sleepFor(30);
  Kokkos::Tools::popRegion();
  sleepFor(30);
  Kokkos::Tools::popRegion();

  double const outer = VornexBenchmark::get_time("Test::outer");
  double const inner = VornexBenchmark::get_time("Test::inner");
  EXPECT_GE(inner, 0.03);
  EXPECT_GE(outer, inner + 0.06);

  // With a name that closed twice, the one that closed first counts.
  {
    Kokkos::Profiling::ScopedRegion first("Test::twice");
    sleepFor(50);
  }
  {
    Kokkos::Profiling::ScopedRegion second("Test::twice");
  }
  EXPECT_GE(VornexBenchmark::get_time("Test::twice"), 0.05);

  // The library's own regions are recorded as well.
  {
    Kokkos::View<int *> v("Test::v", 10);
    Kokkos::Profiling::ScopedRegion region("Test::kernel");
    Kokkos::parallel_for(
        "Test::fill", 10, KOKKOS_LAMBDA(int i) { v(i) = i; });
  }
  EXPECT_GE(VornexBenchmark::get_time("Test::kernel"), 0.);

  // Kokkos's threads make a forked child unsafe; re-run the test instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(VornexBenchmark::get_time("Test::opened_before"),
               "Vornex: no timer with label \"Test::opened_before\"");
  EXPECT_DEATH(VornexBenchmark::get_time("Test::never"),
               "Vornex: no timer with label \"Test::never\"");
}

} // namespace
