/*
 * Runs the Kokkos helpers on device views and compares the results, copied back to the host, with
 * values written out by hand or computed with the standard library. Tests that check labels,
 * fences or regions create a LabelRecorder after their input views, so that the setup stays out of
 * the record. The sort is checked in two ways: small cases have fixed answers, while the larger
 * random ones pass keys from makeKeys to expectStableSortMatches, which takes std::stable_sort as
 * the reference. Kokkos must already be initialized when a test body runs, because the bodies
 * create execution spaces and views without doing it themselves.
 */
#include <Vornex_ClosestFactors.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtMinMaxReduce.hpp>
#include <Vornex_KokkosExtSort.hpp>
#include <Vornex_KokkosExtVersion.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestErrors.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <limits>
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



// The whole what() text of the Vornex::SearchException that f throws.

} // namespace

TEST(ViewHelpers, realloc_keeps_a_view_of_the_same_extent)
{
  ExecutionSpace space;
  auto v = toDevice<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "Test::kept");
  auto const *data = v.data();
  VornexTest::LabelRecorder recorder;
  // The view already has 10 elements, so the call must be a no-op: same address, same contents and
  // no allocation event.
  Vornex::Details::KokkosExt::reallocWithoutInitializing(space, v, 10);
  EXPECT_EQ(v.data(), data);
  EXPECT_EQ(toHost(v), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(recorder.names(Kind::Allocation).empty());
}

TEST(ViewHelpers, realloc_to_a_new_extent_keeps_the_label)
{
  ExecutionSpace space;
  auto v = toDevice<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "Test::grown");
  // The second handle keeps the old allocation alive. Without it the storage could be freed and
  // its address reused, and comparing the two pointers would prove nothing.
  auto shared = v;
  VornexTest::LabelRecorder recorder;
  Vornex::Details::KokkosExt::reallocWithoutInitializing(space, v, 12);
  EXPECT_EQ(v.extent(0), 12u);
  EXPECT_EQ(v.label(), "Test::grown");
  EXPECT_NE(v.data(), shared.data());
  EXPECT_EQ(recorder.names(Kind::Allocation),
            std::vector<std::string>{"Test::grown"});
  // The absence of a kernel shows that the new elements are not filled. Their values are
  // unspecified, so only the extent, label and address of v are checked.
  EXPECT_TRUE(recorder.kernels().empty());
  // Another handle keeps the old storage and its contents.
  EXPECT_EQ(toHost(shared),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // A rank-2 view takes one new extent per dimension, and both must be applied.
  Kokkos::View<double **, MemorySpace> matrix("Test::matrix", 2, 3);
  Vornex::Details::KokkosExt::reallocWithoutInitializing(space, matrix, 4, 5);
  EXPECT_EQ(matrix.extent(0), 4u);
  EXPECT_EQ(matrix.extent(1), 5u);
  EXPECT_EQ(matrix.label(), "Test::matrix");
}

TEST(ViewHelpers, clone_copies_contents_under_a_label)
{
  ExecutionSpace space;
  auto v = toDevice<long>({3, -1, 4}, "Test::source");
  auto same_label = Vornex::Details::KokkosExt::clone(space, v);
  auto new_label = Vornex::Details::KokkosExt::clone(space, v, "Test::copy");
  static_assert(std::is_same_v<decltype(same_label)::value_type, long>);
  // A deep copy issued on an execution space may return before it has finished, so wait before the
  // clones are inspected.
  space.fence();
  // Distinct addresses prove that the clone owns storage of its own and is not just another handle
  // to the source.
  EXPECT_NE(same_label.data(), v.data());
  EXPECT_EQ(same_label.label(), "Test::source");
  EXPECT_EQ(new_label.label(), "Test::copy");
  EXPECT_EQ(toHost(same_label), (std::vector<long>{3, -1, 4}));
  EXPECT_EQ(toHost(new_label), (std::vector<long>{3, -1, 4}));

  Kokkos::View<long const *, MemorySpace> const_view = v;
  auto from_const = Vornex::Details::KokkosExt::clone(space, const_view);
  // Cloning a view of const elements must drop the const, or the caller could not write to the
  // copy.
  static_assert(std::is_same_v<decltype(from_const)::value_type, long>);

  // A default-constructed view has no storage at all, which differs from an allocated view of
  // extent 0. Cloning it must still work and give an empty view.
  Kokkos::View<int *, MemorySpace> unallocated;
  auto empty = Vornex::Details::KokkosExt::clone(space, unallocated);
  EXPECT_EQ(empty.extent(0), 0u);
  EXPECT_EQ(empty.label(), "");
}

TEST(ViewHelpers, clone_without_copying_allocates_alike_and_copies_nothing)
{
  ExecutionSpace space;
  auto const v = toDevice<int>({3, 1, 4, 1}, "Test::ranks");
  Kokkos::View<int const *, MemorySpace> const_view = v;
  VornexTest::LabelRecorder recorder;
  auto w = Vornex::Details::KokkosExt::cloneWithoutInitializingNorCopying(
      space, const_view);
  static_assert(std::is_same_v<decltype(w)::value_type, int> &&
                std::is_same_v<decltype(w)::memory_space, MemorySpace>);
  // The label is the source's label with "_mirror" appended, which tells the two allocations apart
  // in a profile.
  EXPECT_EQ(w.label(), "Test::ranks_mirror");
  EXPECT_EQ(w.extent(0), 4u);
  EXPECT_NE(w.data(), v.data());
  EXPECT_EQ(recorder.names(Kind::Allocation),
            std::vector<std::string>{"Test::ranks_mirror"});
  // Neither a fill nor a copy may take place, so the contents of w are indeterminate and are not
  // compared.
  EXPECT_TRUE(recorder.kernels().empty());
  EXPECT_TRUE(recorder.names(Kind::DeepCopy).empty());

  Kokkos::View<double **, MemorySpace> matrix("Test::matrix", 2, 3);
  auto m = Vornex::Details::KokkosExt::cloneWithoutInitializingNorCopying(
      space, matrix);
  EXPECT_EQ(m.extent(0), 2u);
  EXPECT_EQ(m.extent(1), 3u);
}

TEST(ViewHelpers, last_element_is_copied_after_a_named_fence)
{
  ExecutionSpace space;
  auto v = toDevice<int>({1, 4, 9});
  VornexTest::LabelRecorder recorder;
  // The value has to reach the host before it can be returned, hence the named fence. For {1, 4,
  // 9} it is the element at index 2.
  EXPECT_EQ(Vornex::Details::KokkosExt::lastElement(space, v), 9);
  EXPECT_TRUE(recorder.contains(
      Kind::Fence, "Vornex::KokkosExt::lastElement (copy to host)"));

  // This value needs 41 bits. If it were narrowed to 32 bits on the way to the host, the result
  // would be 0.
  auto big = toDevice<unsigned long>({0, 1ul << 40});
  EXPECT_EQ(Vornex::Details::KokkosExt::lastElement(space, big), 1ul << 40);
}

TEST(ViewHelpers, last_element_of_an_empty_view_throws_before_any_work)
{
  ExecutionSpace space;
  Kokkos::View<int *, MemorySpace> empty("Test::empty", 0);
  // Both kinds of empty view are tried: a labelled allocation of extent 0 and a view that was
  // never allocated.
  Kokkos::View<int *, MemorySpace> unallocated;
  VornexTest::LabelRecorder recorder;
  // The whole message is compared, down to the number at its end, so a change to the condition or
  // to that number in the helper must be repeated here.
  std::string const expected = "Vornex exception: n > 0, failed at "
                               "src/kokkos_ext/Vornex_KokkosExtViewHelpers:37.";
  EXPECT_EQ(errorOf([&] {
              Vornex::Details::KokkosExt::lastElement(space, empty);
            }),
            expected);
  EXPECT_EQ(errorOf([&] {
              Vornex::Details::KokkosExt::lastElement(space, unallocated);
            }),
            expected);
  // Even a fence would show up here, so the size check has to come before everything else the
  // helper does.
  EXPECT_TRUE(recorder.all().empty());
}

TEST(ViewHelpers, iota_fills_consecutive_values)
{
  ExecutionSpace space;
  Kokkos::View<int *, MemorySpace> v("Test::iota", 4);
  VornexTest::LabelRecorder recorder;
  Vornex::Details::KokkosExt::iota(space, v, 0);
  EXPECT_EQ(toHost(v), (std::vector<int>{0, 1, 2, 3}));
  // Filling the same view again shows that old contents play no part: element i becomes 5 + i,
  // whatever it held before.
  Vornex::Details::KokkosExt::iota(space, v, 5);
  EXPECT_EQ(toHost(v), (std::vector<int>{5, 6, 7, 8}));
  // One kernel per call is expected, and the copies to the host in between add none.
  EXPECT_EQ(recorder.kernels(),
            (std::vector<std::string>{"Vornex::Algorithms::iota",
                                      "Vornex::Algorithms::iota"}));

  Kokkos::View<unsigned int *, Kokkos::Device<ExecutionSpace, MemorySpace>> u(
      "Test::iota_unsigned", 3);
  // The start value is above INT_MAX, so the sums must be formed in the view's own unsigned type
  // and not in int.
  Vornex::Details::KokkosExt::iota(space, u, 4000000000u);
  EXPECT_EQ(toHost(u), (std::vector<unsigned int>{4000000000u, 4000000001u,
                                                    4000000002u}));

  Kokkos::View<int *, MemorySpace> empty("Test::iota_empty", 0);
  // An empty view is accepted here, unlike in lastElement and the reductions. The fence lets
  // anything that was launched finish before the view goes away.
  Vornex::Details::KokkosExt::iota(space, empty, 1);
  space.fence();
}

TEST(MinMaxReduce, minimum_and_maximum)
{
  ExecutionSpace space;
  struct Case
  {
    std::vector<int> values;
    int min;
    int max;
  };
  // The single-element extremes check the starting values of the reduction. With {INT_MIN}, a
  // maximum that started at 0 would win over the only element, and {INT_MAX} does the same for the
  // minimum.
  std::vector<Case> const cases = {
      {{3, -1, 7, 7}, -1, 7},
      {{42}, 42, 42},
      {{INT_MAX, INT_MIN}, INT_MIN, INT_MAX},
      {{INT_MIN}, INT_MIN, INT_MIN},
      {{INT_MAX}, INT_MAX, INT_MAX},
  };
  for (auto const &c : cases)
  {
    auto v = toDevice(c.values);
    // The pair holds the minimum first and the maximum second.
    auto const [min, max] = Vornex::Details::KokkosExt::minmax_reduce(space, v);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
    EXPECT_EQ(Vornex::Details::KokkosExt::max_reduce(space, v), c.max);
  }

  // Enough elements that every thread reduces a share.
  std::vector<int> many(100000);
  // The values are -50000 to 49999, each once. Shuffling moves the extremes away from the ends,
  // and the fixed seed makes a run repeatable.
  std::iota(many.begin(), many.end(), -50000);
  std::shuffle(many.begin(), many.end(), std::mt19937(7));
  auto v = toDevice(many);
  EXPECT_EQ(Vornex::Details::KokkosExt::minmax_reduce(space, v),
            std::make_pair(-50000, 49999));
  EXPECT_EQ(Vornex::Details::KokkosExt::max_reduce(space, v), 49999);
  // With only negative elements, a maximum that started from 0 would come out as 0 instead of -2.
  EXPECT_EQ(Vornex::Details::KokkosExt::max_reduce(
                space, toDevice<int>({-5, -2, -9})),
            -2);
}

TEST(MinMaxReduce, labels)
{
  ExecutionSpace space;
  auto v = toDevice<int>({1, 2});
  VornexTest::LabelRecorder recorder;
  // The results are dropped on purpose, since only the kernel names and their order matter here.
  // Each call must launch exactly one kernel.
  Vornex::Details::KokkosExt::minmax_reduce(space, v);
  Vornex::Details::KokkosExt::max_reduce(space, v);
  EXPECT_EQ(recorder.kernels(),
            (std::vector<std::string>{"Vornex::Algorithms::minmax",
                                      "Vornex::Algorithms::max"}));
}

TEST(MinMaxReduce, empty_view_throws)
{
  ExecutionSpace space;
  Kokkos::View<int *, MemorySpace> empty("Test::empty", 0);
  VornexTest::LabelRecorder recorder;
  EXPECT_EQ(errorOf([&] {
              Vornex::Details::KokkosExt::minmax_reduce(space, empty);
            }),
            "Vornex exception: n > 0, failed at "
            "src/kokkos_ext/Vornex_KokkosExtMinMaxReduce:37.");
  // max_reduce has a check of its own, so its message ends in a different number from that of
  // minmax_reduce.
  EXPECT_EQ(errorOf([&] {
              Vornex::Details::KokkosExt::max_reduce(space, empty);
            }),
            "Vornex exception: n > 0, failed at "
            "src/kokkos_ext/Vornex_KokkosExtMinMaxReduce:99.");
  EXPECT_TRUE(recorder.kernels().empty());
}

TEST(Version, matches_the_kokkos_release)
{
  // KOKKOS_VERSION packs major, minor and patch as major * 10000 + minor * 100 + patch. A value of
  // 12345 would give "1.23.45", and parts below ten are not padded with a zero.
  EXPECT_EQ(Vornex::Details::KokkosExt::version(),
            std::to_string(KOKKOS_VERSION / 10000) + "." +
                std::to_string(KOKKOS_VERSION / 100 % 100) + "." +
                std::to_string(KOKKOS_VERSION % 100));
}

TEST(ClosestFactors, table)
{
  struct Case
  {
    int n;
    std::array<int, 3> factors;
  };
  // Several rows have more than one factorization, and the most even one is expected: 16 gives 4,
  // 2, 2 rather than 8, 2, 1, and 36 gives 4, 3, 3 rather than 6, 3, 2. A prime leaves ones in the
  // other places. For 0 and -6 the answer is all ones, so there the product is not n.
  Case const cases[] = {
      {1, {1, 1, 1}},    {7, {7, 1, 1}},   {8, {2, 2, 2}},
      {12, {3, 2, 2}},   {16, {4, 2, 2}},  {30, {5, 3, 2}},
      {36, {4, 3, 3}},   {72, {6, 4, 3}},  {1024, {16, 8, 8}},
      {0, {1, 1, 1}},    {-6, {1, 1, 1}},  {6, {3, 2, 1}},
      {97, {97, 1, 1}},  {2, {2, 1, 1}},
  };
  for (auto const &c : cases)
    EXPECT_EQ(Vornex::Details::closestFactors<3>(c.n), c.factors) << c.n;

  // The number of factors changes the answer: 12 splits into 4 and 3 here but into 3, 2 and 2
  // above.
  EXPECT_EQ(Vornex::Details::closestFactors<2>(6), (std::array<int, 2>{3, 2}));
  EXPECT_EQ(Vornex::Details::closestFactors<2>(1), (std::array<int, 2>{1, 1}));
  EXPECT_EQ(Vornex::Details::closestFactors<2>(12),
            (std::array<int, 2>{4, 3}));
}

TEST(ClosestFactors, product_is_n_in_descending_order)
{
  // Starts at 1 because the product rule does not hold for zero or negative n. How even the
  // factors are is left to the table, since n, 1, 1 would also pass this loop.
  for (int n = 1; n <= 2000; ++n)
  {
    auto const f = Vornex::Details::closestFactors<3>(n);
    EXPECT_EQ(f[0] * f[1] * f[2], n);
    // Together with the descending order, the lower bound of 1 rules out a pair of negative
    // factors, whose product could still be n.
    EXPECT_TRUE(f[0] >= f[1] && f[1] >= f[2] && f[2] >= 1) << n;
  }
}

TEST(SortByKey, small_cases)
{
  ExecutionSpace space;
  auto keys = toDevice<int>({5, 3, 5, 3});
  auto values = toDevice<int>({0, 1, 2, 3});
  Vornex::Details::KokkosExt::sortByKey(space, keys, values);
  EXPECT_EQ(toHost(keys), (std::vector<int>{3, 3, 5, 5}));
  // The values are the original positions, so they show stability: key 3 came from positions 1 and
  // 3, key 5 from 0 and 2, and both pairs keep their order.
  EXPECT_EQ(toHost(values), (std::vector<int>{1, 3, 0, 2}));

  // Read as unsigned bits, -1 would be the largest key, so the sort must take the sign into
  // account. The values also differ in size from the keys here.
  auto signed_keys = toDevice<int>({0, -1, 2});
  auto signed_values = toDevice<double>({0.5, 1.5, 2.5});
  Vornex::Details::KokkosExt::sortByKey(space, signed_keys, signed_values);
  EXPECT_EQ(toHost(signed_keys), (std::vector<int>{-1, 0, 2}));
  EXPECT_EQ(toHost(signed_values), (std::vector<double>{1.5, 0.5, 2.5}));
}

TEST(SortByKey, extreme_keys)
{
  ExecutionSpace space;
  {
    // These keys lie on both sides of the top bit. A signed comparison would put top and
    // everything above it before 0.
    unsigned long long const top = 1ull << 63;
    auto keys = toDevice<unsigned long long>(
        {top, top - 1, ULLONG_MAX, 0, top + 1});
    auto values = toDevice<int>({0, 1, 2, 3, 4});
    Vornex::Details::KokkosExt::sortByKey(space, keys, values);
    EXPECT_EQ(toHost(keys), (std::vector<unsigned long long>{
                                  0, top - 1, top, top + 1, ULLONG_MAX}));
    EXPECT_EQ(toHost(values), (std::vector<int>{3, 1, 0, 4, 2}));
  }
  {
    // INT_MIN and INT_MIN + 1 differ only in the lowest bit, while INT_MIN and 0 differ only in
    // the highest, so both ends of the key have to count.
    auto keys = toDevice<int>({INT_MAX, 0, INT_MIN, -1, 1, INT_MIN + 1});
    auto values = toDevice<int>({0, 1, 2, 3, 4, 5});
    Vornex::Details::KokkosExt::sortByKey(space, keys, values);
    EXPECT_EQ(toHost(keys), (std::vector<int>{INT_MIN, INT_MIN + 1, -1, 0, 1,
                                                INT_MAX}));
    EXPECT_EQ(toHost(values), (std::vector<int>{2, 5, 3, 1, 4, 0}));
  }
  {
    // LLONG_MIN and 0 have the same low 32 bits, and so do LLONG_MAX and -1. A sort that looked at
    // the low half alone would take them for equal keys.
    auto keys = toDevice<long long>({LLONG_MAX, LLONG_MIN, 0, -1});
    auto values = toDevice<int>({0, 1, 2, 3});
    Vornex::Details::KokkosExt::sortByKey(space, keys, values);
    EXPECT_EQ(toHost(keys),
              (std::vector<long long>{LLONG_MIN, -1, 0, LLONG_MAX}));
    EXPECT_EQ(toHost(values), (std::vector<int>{1, 3, 2, 0}));
  }
  {
    auto keys = toDevice<unsigned int>({UINT_MAX, 0u, 1u << 31, (1u << 31) - 1});
    auto values = toDevice<int>({0, 1, 2, 3});
    Vornex::Details::KokkosExt::sortByKey(space, keys, values);
    EXPECT_EQ(toHost(keys), (std::vector<unsigned int>{
                                  0u, (1u << 31) - 1, 1u << 31, UINT_MAX}));
    EXPECT_EQ(toHost(values), (std::vector<int>{1, 3, 2, 0}));
  }
}

TEST(SortByKey, empty_input_opens_and_closes_the_region_only)
{
  ExecutionSpace space;
  Kokkos::View<unsigned int *, MemorySpace> keys("Test::keys", 0);
  Kokkos::View<unsigned int *, MemorySpace> values("Test::values", 0);
  Kokkos::View<int *, MemorySpace> unallocated_keys;
  Kokkos::View<float *, MemorySpace> unallocated_values;
  VornexTest::LabelRecorder recorder;
  Vornex::Details::KokkosExt::sortByKey(space, keys, values);
  Vornex::Details::KokkosExt::sortByKey(space, unallocated_keys,
                                        unallocated_values);
  // The recorder writes "pop" when a region closes. An empty call still opens and closes its
  // region, so there are two balanced pairs for the two calls.
  EXPECT_EQ(recorder.regions(),
            (std::vector<std::string>{"Vornex::KokkosExt::sortByKey::Thrust",
                                      "pop",
                                      "Vornex::KokkosExt::sortByKey::Thrust",
                                      "pop"}));
  // Kokkos fences around region events while a tool listens; only those.
  for (auto const &fence : recorder.names(Kind::Fence))
    EXPECT_EQ(fence.rfind("Kokkos::Tools::", 0), 0u) << fence;
  EXPECT_TRUE(recorder.kernels().empty());
}

TEST(SortByKey, one_key_waits_and_is_unchanged)
{
  ExecutionSpace space;
  auto keys = toDevice<int>({-7});
  auto values = toDevice<double>({2.5});
  VornexTest::LabelRecorder recorder;
  Vornex::Details::KokkosExt::sortByKey(space, keys, values);
  // The names are taken before toHost runs, because copying to the host may fence as well and
  // would blur what the sort did.
  auto const fences = recorder.names(Kind::Fence);
  // rfind with start position 0 can only match at the beginning, so this is a prefix test. Other
  // fences may be present, and one from the sort is enough.
  EXPECT_TRUE(std::any_of(fences.begin(), fences.end(), [](auto const &f) {
    return f.rfind("Vornex::KokkosExt::sortByKey", 0) == 0;
  }));
  EXPECT_EQ(toHost(keys), std::vector<int>{-7});
  EXPECT_EQ(toHost(values), std::vector<double>{2.5});
}

TEST(SortByKey, length_mismatch_throws_and_closes_the_region)
{
  ExecutionSpace space;
  struct Case
  {
    std::size_t keys;
    std::size_t values;
  };
  // Either side may be the longer one, by one element or against an empty view. The pair 0 and 3
  // shows that the lengths are compared before the early way out for empty keys.
  Case const cases[] = {{0, 3}, {3, 0}, {4, 5}, {5, 4}};
  for (auto const &c : cases)
  {
    Kokkos::View<int *, MemorySpace> keys("Test::keys", c.keys);
    Kokkos::View<int *, MemorySpace> values("Test::values", c.values);
    VornexTest::LabelRecorder recorder;
    EXPECT_EQ(errorOf([&] {
                Vornex::Details::KokkosExt::sortByKey(space, keys, values);
              }),
              "Vornex exception: values.size() == n, failed at "
              "src/kokkos_ext/Vornex_KokkosExtSort:138.");
    // The "pop" must be there although the call threw. A region left open would wrongly enclose
    // all later events in a profile.
    EXPECT_EQ(recorder.regions(),
              (std::vector<std::string>{"Vornex::KokkosExt::sortByKey::Thrust",
                                        "pop"}));
    EXPECT_TRUE(recorder.kernels().empty());
  }
}

TEST(SortByKey, strided_views)
{
  ExecutionSpace space;
  // Column 0 holds the keys, column 1 must not move.
  Kokkos::View<int **, Kokkos::LayoutRight, MemorySpace> table("Test::table",
                                                                6, 2);
  // The mirror may be the table itself when the host can access its memory. The deep copies then
  // have nothing to do, but they are needed in all other cases.
  auto table_host = Kokkos::create_mirror_view(table);
  int const column0[] = {4, 2, 4, 0, 2, 1};
  for (int i = 0; i < 6; ++i)
  {
    table_host(i, 0) = column0[i];
    table_host(i, 1) = 100 + i;
  }
  Kokkos::deep_copy(table, table_host);
  // With LayoutRight the keys are two elements apart in memory. Code that took the data pointer as
  // a contiguous array would read and overwrite entries of column 1.
  auto keys = Kokkos::subview(table, Kokkos::ALL, 0);
  auto values = toDevice<int>({0, 1, 2, 3, 4, 5});
  Vornex::Details::KokkosExt::sortByKey(space, keys, values);
  Kokkos::deep_copy(table_host, table);
  std::vector<int> sorted_keys;
  std::vector<int> untouched;
  for (int i = 0; i < 6; ++i)
  {
    sorted_keys.push_back(table_host(i, 0));
    untouched.push_back(table_host(i, 1));
  }
  EXPECT_EQ(sorted_keys, (std::vector<int>{0, 1, 2, 2, 4, 4}));
  EXPECT_EQ(untouched, (std::vector<int>{100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(toHost(values), (std::vector<int>{3, 5, 1, 4, 0, 2}));
}

namespace
{

// A record larger than a machine word, with padding, moved whole.
struct Record
{
  double x;
  int index;
  char tag;
  // The defaulted comparison goes member by member and ignores the padding bytes, whose contents
  // are not defined.
  bool operator==(Record const &) const = default;
};

// A record long enough that a bucket of ten thousand of them exceeds what
// the sort keeps in one core's cache, so that such buckets are split again.
struct WideRecord
{
  // With 8-byte doubles and a 4-byte int, the record is padded to 64 bytes, so ten thousand of
  // them take 640000 bytes.
  double x[7];
  int index;
  bool operator==(WideRecord const &) const = default;
};

// Sorts copies of the input on the device and checks keys and values against a stable host sort.
// Both vectors must have the same length, since one list of positions indexes both; what names the
// case in a failure message.
template <class Key, class Value>
void expectStableSortMatches(std::vector<Key> const &keys_in,
                             std::vector<Value> const &values_in,
                             std::string const &what)
{
  ExecutionSpace space;
  auto keys = toDevice(keys_in);
  auto values = toDevice(values_in);
  Vornex::Details::KokkosExt::sortByKey(space, keys, values);

  // Sorting positions instead of pairs leaves the input untouched and lets one order gather both
  // keys and values. Keys 5, 3, 5, 3 give the order 1, 3, 0, 2.
  std::vector<std::size_t> order(keys_in.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) {
    return keys_in[a] < keys_in[b];
  });
  std::vector<Key> expected_keys;
  std::vector<Value> expected_values;
  for (auto i : order)
  {
    expected_keys.push_back(keys_in[i]);
    expected_values.push_back(values_in[i]);
  }
  auto const sorted_keys = toHost(keys);
  auto const sorted_values = toHost(values);
  // Comparing to a bool keeps a failure down to the case name, and the value types need no
  // printing support.
  EXPECT_TRUE(sorted_keys == expected_keys) << what;
  EXPECT_TRUE(sorted_values == expected_values) << what;
}

// Draws n keys whose distribution is picked by name. A name without a branch, such as "uniform",
// leaves the draws unchanged over the full range of the type. The generator is advanced for the
// caller, so later calls depend on earlier ones.
template <class Key>
std::vector<Key> makeKeys(std::string const &shape, std::size_t n,
                          std::mt19937_64 &rng)
{
  using U = std::make_unsigned_t<Key>;
  std::vector<Key> keys(n);
  std::uniform_int_distribution<U> any;
  for (auto &k : keys)
  {
    U u = any(rng);
    // "few" gives 0, 1 or 2, "narrow" gives 1000 to 1199, and "high_bits" keeps the top four bits,
    // so at most 16 values occur. The "one_bucket" shapes send about six keys in ten to one place:
    // either all to 12345, or to values whose bits above the lowest 20 are all set while those 20
    // vary.
    if (shape == "few")
      u %= 3;
    else if (shape == "high_bits")
      u &= ~(U(-1) >> 4);
    else if (shape == "one_bucket_repeated")
      u = (rng() % 10 < 6) ? U(12345) : u;
    else if (shape == "one_bucket_varied")
      u = (rng() % 10 < 6) ? (U(-1) & ~U(0xfffff)) | (u & 0xfffff) : u;
    else if (shape == "narrow")
      u = U(1000) + u % 200;
    else if (shape == "equal")
      u = U(-7);
    // All the bit work is done in the unsigned type, where it cannot overflow. Converting back
    // makes large values negative for signed keys, so U(-7) becomes -7.
    k = static_cast<Key>(u);
  }
  return keys;
}

} // namespace

template <class Key>
class SortByKeyRandom : public ::testing::Test
{};
using KeyTypes = ::testing::Types<unsigned int, int, unsigned long,
                                  unsigned long long, long long>;
// The list covers signed and unsigned keys. unsigned long and unsigned long long are distinct
// types even where they have the same width, so each needs its own instantiation.
TYPED_TEST_SUITE(SortByKeyRandom, KeyTypes);

TYPED_TEST(SortByKeyRandom, matches_a_stable_sort)
{
  using Key = TypeParam;
  // One generator with a fixed seed serves all lengths and shapes. Runs are repeatable, but adding
  // or reordering a case changes the keys of those after it.
  std::mt19937_64 rng(42);
  // Lengths around the insertion-sort cut-off, the single-bucket cut-off and
  // the cache cut-off of a bucket, so every path of the sort is taken.
  std::size_t const lengths[] = {2, 31, 33, 257, 16384, 16385, 200000,
                                 1000000};
  char const *shapes[] = {"uniform", "few", "high_bits", "narrow", "equal",
                          "one_bucket_repeated", "one_bucket_varied"};
  for (auto n : lengths)
    for (auto shape : shapes)
    {
      auto const keys = makeKeys<Key>(shape, n, rng);
      // Distinct, increasing values make stability visible: equal keys that swapped places would
      // show their indices out of order.
      std::vector<unsigned int> indices(n);
      std::iota(indices.begin(), indices.end(), 0u);
      expectStableSortMatches(keys, indices,
                              std::string(shape) + " n=" + std::to_string(n));
    }
}

TEST(SortByKey, records_move_whole)
{
  std::mt19937_64 rng(3);
  for (std::size_t n : {40, 50000, 300000})
    for (auto shape : {"uniform", "few"})
    {
      auto const keys = makeKeys<int>(shape, n, rng);
      std::vector<Record> records(n);
      std::vector<WideRecord> wide(n);
      for (std::size_t i = 0; i < n; ++i)
      {
        // Every field depends on i, so a record put together from two different ones would not
        // match the expected one.
        records[i] = {0.5 * i, int(i), char('a' + i % 26)};
        wide[i] = {{1.0 * i, 2.0 * i, 3.0, 4.0, 5.0, 6.0, -1.0 * i}, int(i)};
      }
      auto const what = std::string(shape) + " n=" + std::to_string(n);
      expectStableSortMatches(keys, records, what);
      expectStableSortMatches(keys, wide, what);
    }
}

TEST(SortByKey, stable_with_few_distinct_keys)
{
  ExecutionSpace space;
  int const n = 100000;
  std::vector<unsigned long long> keys_in(n);
  std::vector<unsigned int> values_in(n);
  for (int i = 0; i < n; ++i)
  {
    // 7919 leaves remainder 2 when divided by 3, so the keys repeat as 0, 2, 1. The product stays
    // below 2^32 for all i used here and does not wrap.
    keys_in[i] = (i * 7919u) % 3;
    values_in[i] = i;
  }
  auto keys = toDevice(keys_in);
  auto values = toDevice(values_in);
  Vornex::Details::KokkosExt::sortByKey(space, keys, values);
  auto const k = toHost(keys);
  auto const v = toHost(values);
  // Violations are counted so that a broken sort reports one number instead of up to 99999
  // failures. Equal neighbours must have strictly increasing values, because the values are the
  // input positions.
  int violations = 0;
  for (int i = 1; i < n; ++i)
    if (k[i - 1] > k[i] || (k[i - 1] == k[i] && v[i - 1] >= v[i]))
      ++violations;
  EXPECT_EQ(violations, 0);
  // Correct order alone does not prove that no key was lost or duplicated, so the number of zero
  // keys is compared with the input as well.
  EXPECT_EQ(std::count(k.begin(), k.end(), 0ull),
            std::count(keys_in.begin(), keys_in.end(), 0ull));
}
