/*
 * Runs the tests on each MPI rank, with Kokkos living inside MPI's lifetime, then combines the
 * results so that the ranks return the same status.
 */
#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdio>

namespace
{
// Ranks other than 0 print only their failures, prefixed by their rank, so
// that the log stays readable and a failure on one rank is never hidden.
class FailuresOnly : public ::testing::EmptyTestEventListener
{
  int _rank;

public:
  explicit FailuresOnly(int rank)
      : _rank(rank)
  {}
  void OnTestPartResult(::testing::TestPartResult const &result) override
  {
    if (result.failed())
      std::fprintf(stderr, "[rank %d] %s:%d: Failure\n%s\n", _rank,
                   result.file_name() ? result.file_name() : "?",
                   result.line_number(), result.summary());
  }
  void OnTestEnd(::testing::TestInfo const &info) override
  {
    if (info.result()->Failed())
      std::fprintf(stderr, "[rank %d] FAILED %s.%s\n", _rank,
                   info.test_suite_name(), info.name());
  }
};
} // namespace

int main(int argc, char *argv[])
{
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  int result = 0;
  {
    // Destroyed at the end of this block, so Kokkos finalizes before MPI_Finalize.
    Kokkos::ScopeGuard guard(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (rank != 0)
    {
      auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
      // Release hands ownership to the caller, hence the delete; Append gives the new listener to
      // GoogleTest.
      delete listeners.Release(listeners.default_result_printer());
      listeners.Append(new FailuresOnly(rank));
    }
    result = RUN_ALL_TESTS();
  }
  int any_failed = 0;
  // RUN_ALL_TESTS gives 0 or 1, so the maximum keeps a single failure: results 0, 1, 0 make each
  // rank return 1.
  MPI_Allreduce(&result, &any_failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Finalize();
  return any_failed;
}
