/*
 * Exercises sorting a view of keys and scattering values back through the resulting permutation.
 * sortObjects sorts its keys in place and returns, for each sorted slot, the position the key came
 * from; applyInversePermutation sends element i to slot permutation[i], so running the second on
 * the output of the first restores the original order. Results are copied to the host for
 * comparison, while a LabelRecorder alive during a call shows which kernels, regions, allocations
 * or fences it produced. The recorder is created after the input views, which keeps their setup
 * out of the record.
 */
#include <Vornex_Exception.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestErrors.hpp>
#include <Vornex_TestViews.hpp>
#include <Vornex_SortUtils.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using Kind = VornexTest::LabelRecorder::Kind;
using VornexTest::errorOf;
using VornexTest::toDevice;
using VornexTest::toHost;




// A record with padding, to see that the scatter moves whole elements.
struct Record
{
  double x;
  // On common platforms the int after this char starts on a 4-byte boundary, which leaves three
  // padding bytes between them.
  char tag;
  int index;
  // Compares members only, so differing padding bytes cannot make equal records look different.
  bool operator==(Record const &) const = default;
};

} // namespace

TEST(SortObjects, returns_the_gather_permutation)
{
  ExecutionSpace space;
  auto keys = toDevice<unsigned long long>({30, 10, 20});
  VornexTest::LabelRecorder recorder;
  auto permutation = Vornex::Details::sortObjects(space, keys);
  // The position type is fixed and does not follow the wider key type.
  static_assert(std::is_same_v<decltype(permutation)::value_type, unsigned int>);
  EXPECT_EQ(permutation.label(), "Vornex::Sorting::permute");
  EXPECT_EQ(toHost(keys), (std::vector<unsigned long long>{10, 20, 30}));
  // Entry j is the original position of the j-th smallest key: 10 stood at 1, 20 at 2 and 30 at 0.
  EXPECT_EQ(toHost(permutation), (std::vector<unsigned int>{1, 2, 0}));

  // The sort runs inside the sorting region, after the iota.
  auto const regions = recorder.regions();
  // Two nested regions give two names and two pops. Stopping here on a shorter list keeps front()
  // and regions[1] within bounds.
  ASSERT_GE(regions.size(), 4u);
  EXPECT_EQ(regions.front(), "Vornex::Sorting");
  EXPECT_EQ(regions[1], "Vornex::KokkosExt::sortByKey::Thrust");
  EXPECT_EQ(regions.back(), "pop");
  EXPECT_EQ(std::count(regions.begin(), regions.end(), "pop"), 2);
  EXPECT_EQ(recorder.kernels().front(), "Vornex::Algorithms::iota");
  EXPECT_TRUE(recorder.contains(Kind::Allocation, "Vornex::Sorting::permute"));
}

TEST(SortObjects, empty_keys_give_an_empty_labelled_permutation)
{
  ExecutionSpace space;
  Kokkos::View<unsigned int *, MemorySpace> keys("Test::keys", 0);
  VornexTest::LabelRecorder recorder;
  auto permutation = Vornex::Details::sortObjects(space, keys);
  EXPECT_EQ(permutation.extent(0), 0u);
  EXPECT_EQ(permutation.label(), "Vornex::Sorting::permute");
  // rfind with start 0 can match only at the beginning, so this is a prefix test: fences raised by
  // Kokkos's own tools layer pass, and a fence of any other name fails.
  for (auto const &fence : recorder.names(Kind::Fence))
    EXPECT_EQ(fence.rfind("Kokkos::Tools::", 0), 0u) << fence;
}

TEST(SortObjects, equal_keys_keep_ascending_positions)
{
  ExecutionSpace space;
  std::mt19937 rng(11);
  // Only three key values exist, so even 7 keys must contain ties.
  for (int n : {7, 100000})
  {
    // Kept as the unsorted reference, because the sort overwrites the device keys.
    std::vector<unsigned int> keys_in(n);
    for (auto &k : keys_in)
      k = rng() % 3;
    auto keys = toDevice(keys_in);
    auto const permutation = toHost(Vornex::Details::sortObjects(space, keys));
    auto const sorted = toHost(keys);
    int violations = 0;
    for (int j = 0; j < n; ++j)
    {
      if (keys_in[permutation[j]] != sorted[j])
        ++violations;
      // Positions must rise strictly within a run of equal keys. Together with the key check
      // above, this also means no position can appear twice.
      if (j > 0 && (sorted[j - 1] > sorted[j] ||
                    (sorted[j - 1] == sorted[j] &&
                     permutation[j - 1] >= permutation[j])))
        ++violations;
    }
    EXPECT_EQ(violations, 0) << n;
  }
}

TEST(ApplyInversePermutation, scatters_through_the_permutation)
{
  ExecutionSpace space;
  // Element i lands in slot permutation[i]: 1.5 goes to slot 1, 2.5 to slot 2 and 3.5 to slot 0.
  auto permutation = toDevice<unsigned long>({1, 2, 0});
  auto input = toDevice<Record>({{1.5, 'a', 10}, {2.5, 'b', 20}, {3.5, 'c', 30}});
  Kokkos::View<Record *, MemorySpace> output("Test::output", 3);
  VornexTest::LabelRecorder recorder;
  Vornex::Details::applyInversePermutation(space, permutation, input, output);
  EXPECT_EQ(recorder.kernels(),
            std::vector<std::string>{"Vornex::Sorting::inverse_permute"});
  EXPECT_TRUE(recorder.regions().empty());
  EXPECT_EQ(toHost(output),
            (std::vector<Record>{
                {3.5, 'c', 30}, {1.5, 'a', 10}, {2.5, 'b', 20}}));
}

TEST(ApplyInversePermutation, undoes_a_sort)
{
  ExecutionSpace space;
  std::vector<unsigned long> keys_in = {30, 10, 20};
  std::mt19937 rng(5);
  for (int i = 0; i < 5000; ++i)
    keys_in.push_back(rng() % 1000);
  auto keys = toDevice(keys_in);
  auto const permutation32 = Vornex::Details::sortObjects(space, keys);
  Kokkos::View<unsigned long *, MemorySpace> permutation("Test::permutation",
                                                         keys_in.size());
  // Widens the 32-bit positions to unsigned long, the index type used with the scatter in these
  // tests.
  Kokkos::deep_copy(space, permutation, permutation32);
  Kokkos::View<unsigned long *, MemorySpace> restored("Test::restored",
                                                      keys_in.size());
  Vornex::Details::applyInversePermutation(space, permutation, keys, restored);
  EXPECT_EQ(toHost(restored), keys_in);
}

TEST(ApplyInversePermutation, empty_input_writes_nothing)
{
  ExecutionSpace space;
  Kokkos::View<unsigned long *, MemorySpace> permutation("Test::permutation",
                                                         0);
  Kokkos::View<int *, MemorySpace> input("Test::input", 0);
  Kokkos::View<int *, MemorySpace> output("Test::output", 0);
  EXPECT_NO_THROW(Vornex::Details::applyInversePermutation(space, permutation,
                                                           input, output));
  space.fence();
}

TEST(ApplyInversePermutation, length_mismatch_throws_before_launch)
{
  ExecutionSpace space;
  struct Case
  {
    std::size_t permutation;
    std::size_t input;
    std::size_t output;
    char const *expected;
  };
  char const *const line59 = "Vornex exception: permutation.extent(0) == n, "
                             "failed at src/misc/Vornex_SortUtils:59.";
  char const *const line60 = "Vornex exception: output_view.extent(0) == n, "
                             "failed at src/misc/Vornex_SortUtils:60.";
  // n is the input's length. The permutation is checked first, so {4, 3, 5}, where both lengths
  // are wrong, reports the permutation. {0, 0, 1} shows that an empty input does not skip the
  // output check.
  Case const cases[] = {
      {4, 3, 3, line59}, {4, 3, 5, line59}, {2, 3, 3, line59},
      {3, 3, 2, line60}, {3, 3, 4, line60}, {0, 0, 1, line60},
  };
  for (auto const &c : cases)
  {
    Kokkos::View<unsigned long *, MemorySpace> permutation("Test::permutation",
                                                           c.permutation);
    Kokkos::View<int *, MemorySpace> input("Test::input", c.input);
    Kokkos::View<int *, MemorySpace> output("Test::output", c.output);
    VornexTest::LabelRecorder recorder;
    // The whole message is compared, including the source position at its end, so a change to that
    // position must be repeated in the expected texts.
    EXPECT_EQ(errorOf([&] {
                Vornex::Details::applyInversePermutation(space, permutation,
                                                         input, output);
              }),
              c.expected);
    EXPECT_TRUE(recorder.kernels().empty());
  }
}
