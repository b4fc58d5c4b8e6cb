/*
 * Checks the message built when an assertion fails, the standard types its exception can be caught
 * as, and the shortening of source paths.
 */
#include <Vornex_Exception.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace
{
void checkPositive(int n) { VORNEX_ASSERT(n > 0); }
} // namespace

TEST(Exception, message_has_prefix_condition_and_place)
{
  try
  {
    checkPositive(0);
    // Reached when the assertion lets 0 through; FAIL returns from the test, so the check with 1
    // below is then skipped.
    FAIL() << "no exception";
  }
  catch (Vornex::SearchException const &e)
  {
    // The test file is not below src/, so only its tail is compared.
    std::string const what = e.what();
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(what.rfind("Vornex exception: n > 0, failed at ", 0), 0u) << what;
    EXPECT_EQ(what.substr(what.size() - std::string("TestException:11.").size()),
              "TestException:11.")
        << what;
  }
  EXPECT_NO_THROW(checkPositive(1));
}

TEST(Exception, caught_as_standard_bases)
{
  EXPECT_THROW(throw Vornex::SearchException("x"), std::logic_error);
  EXPECT_THROW(throw Vornex::SearchException("x"), std::exception);
  Vornex::SearchException e("message");
  EXPECT_STREQ(e.what(), "Vornex exception: message");
}

TEST(Exception, source_path_is_named_from_the_innermost_root)
{
  using Vornex::Details::sourcePathForMessage;
  struct Case
  {
    char const *file;
    char const *expected;
  };
  // The second path has two src directories and the later one wins, giving src/misc. The installed
  // path has none, and its include/vornex part becomes src. Extensions are dropped.
  Case const cases[] = {
      {"/work/main/src/kokkos_ext/Vornex_KokkosExtSort.hpp",
       "src/kokkos_ext/Vornex_KokkosExtSort"},
      {"/tmp/src/clone/src/misc/Vornex_SortUtils.hpp",
       "src/misc/Vornex_SortUtils"},
      {"/tmp/src/clone/benchmarks/cluster/Vornex_DBSCANVerification.hpp",
       "benchmarks/cluster/Vornex_DBSCANVerification"},
      {"/usr/local/include/vornex/spatial/detail/Vornex_TreeConstruction.hpp",
       "src/spatial/detail/Vornex_TreeConstruction"},
  };
  for (auto const &c : cases)
    EXPECT_EQ(sourcePathForMessage(c.file), c.expected) << c.file;
}
