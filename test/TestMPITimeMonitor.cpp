/*
 * Checks the timing table that TimeMonitor writes and the timers behind it. Entries with known
 * seconds are recorded through timers, summarize writes the table to a string stream, and the text
 * is compared with the expected layout. Over MPI_COMM_SELF each rank gets a one-rank table; over
 * MPI_COMM_WORLD with several ranks, rank 0 gets minimum, mean and maximum columns and the others
 * write nothing. Calls over MPI_COMM_WORLD are collective.
 */
#include <Vornex_TimeMonitor.hpp>

#include <Vornex_TestMPI.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using VornexTest::commRank;
using VornexTest::commSize;

// A monitor with entries of the given seconds, set the way the clustering
// run sets its step rows: recorded through a timer that never starts.
VornexBenchmark::TimeMonitor
monitorWith(std::vector<std::pair<std::string, double>> const &entries)
{
  VornexBenchmark::TimeMonitor monitor;
  for (auto const &[name, seconds] : entries)
    monitor.getNewTimer(name)->record(seconds);
  return monitor;
}

std::string summary(VornexBenchmark::TimeMonitor const &monitor,
                    MPI_Comm comm)
{
  // A fresh stream has the default precision of 6, which gives numbers such as 1.500000e+00, 12
  // characters wide.
  std::ostringstream os;
  monitor.summarize(comm, os);
  return os.str();
}

} // namespace

TEST(MPITimeMonitor, one_rank_table)
{
  // Each rank runs this test by itself, so the expected text does not depend on how many ranks
  // were started.
  MPI_Comm self = MPI_COMM_SELF;
  auto const monitor = monitorWith({{"a", 1.5}, {"bb", 0.25}});
  // The rules are 25 wide: 10 for the name column, 3 for the separator and 12 for a number.
  EXPECT_EQ(summary(monitor, self), "=========================\n"
                                    "\n"
                                    "TimeMonitor results over 1 processor\n"
                                    "\n"
                                    "Timer Name | GlobalTime\n"
                                    "-------------------------\n"
                                    "a          | 1.500000e+00\n"
                                    "bb         | 2.500000e-01\n"
                                    "=========================\n");

  // A longer name widens the name column and the rules; a fewer-digit
  // precision narrows the numbers, and the rule follows the header then.
  auto const wide = monitorWith({{"construction phase", 2.}});
  std::ostringstream os;
  os.precision(2);
  wide.summarize(self, os);
  // The name takes 18 characters and the separator 3; 2.00e+00 has only 8, so the 10 of GlobalTime
  // set the last column, 31 in all.
  EXPECT_EQ(os.str(), std::string(31, '=') + "\n\n"
                          "TimeMonitor results over 1 processor\n\n"
                          "Timer Name         | GlobalTime\n" +
                          std::string(31, '-') +
                          "\n"
                          "construction phase | 2.00e+00\n" +
                          std::string(31, '=') + "\n");

  // With no entries the heading and all three rules remain, still 25 wide.
  VornexBenchmark::TimeMonitor const empty;
  EXPECT_EQ(summary(empty, self), std::string(25, '=') + "\n\n" +
                                      "TimeMonitor results over 1 processor\n\n"
                                      "Timer Name | GlobalTime\n" +
                                      std::string(25, '-') + "\n" +
                                      std::string(25, '=') + "\n");
}

TEST(MPITimeMonitor, table_over_the_ranks)
{
  int const rank = commRank();
  int const size = commSize();
  // Entry "x" holds rank + 1 seconds, entry "y" 0.5 seconds on every rank.
  auto const monitor = monitorWith({{"x", rank + 1.}, {"y", 0.5}});
  // Called before the branches on rank because every rank has to take part in the collective
  // summary.
  auto const table = summary(monitor, MPI_COMM_WORLD);
  if (size == 1)
  {
    EXPECT_EQ(table, "=========================\n\n"
                     "TimeMonitor results over 1 processor\n\n"
                     "Timer Name | GlobalTime\n"
                     "-------------------------\n"
                     "x          | 1.000000e+00\n"
                     "y          | 5.000000e-01\n"
                     "=========================\n");
    return;
  }
  if (rank != 0)
  {
    EXPECT_EQ(table, "");
    return;
  }
  // The values 1 to size average (size + 1) / 2: 4 ranks give 10 / 4 = 2.5.
  std::ostringstream mean;
  mean.setf(std::ios_base::scientific, std::ios_base::floatfield);
  mean << (size + 1) / 2.;
  std::ostringstream max;
  max.setf(std::ios_base::scientific, std::ios_base::floatfield);
  max << double(size);
  // Columns of 10, 12, 13 and 12 characters with three separators of 3 make 56. MeanOverProcs is
  // one character wider than the numbers, hence the extra blank before the mean.
  std::string const rule(56, '=');
  EXPECT_EQ(table,
            rule + "\n\nTimeMonitor results over " + std::to_string(size) +
                " processors\n"
                "Timer Name | MinOverProcs | MeanOverProcs | MaxOverProcs\n" +
                std::string(56, '-') + "\n" +
                "x          | 1.000000e+00 |  " + mean.str() + " | " +
                max.str() + "\n" +
                "y          | 5.000000e-01 |  5.000000e-01 | 5.000000e-01\n" +
                rule + "\n");
  // Every row is as wide as the rules.
  std::istringstream lines(table);
  std::string line;
  int rows = 0;
  while (std::getline(lines, line))
    if (line.find(" | ") != std::string::npos)
    {
      EXPECT_EQ(line.size(), rule.size()) << line;
      ++rows;
    }
  // Only the header and the entries x and y contain the separator.
  EXPECT_EQ(rows, 3);
}

TEST(MPITimeMonitor, empty_monitor_still_gathers)
{
  VornexBenchmark::TimeMonitor const monitor;
  auto const table = summary(monitor, MPI_COMM_WORLD);
  // With one rank both communicators must give the same table.
  if (commSize() == 1)
  {
    EXPECT_EQ(table, summary(monitor, MPI_COMM_SELF));
  }
  else if (commRank() == 0)
  {
    EXPECT_EQ(table, std::string(56, '=') + "\n\nTimeMonitor results over " +
                         std::to_string(commSize()) + " processors\n" +
                         "Timer Name | MinOverProcs | MeanOverProcs | "
                         "MaxOverProcs\n" +
                         std::string(56, '-') + "\n" + std::string(56, '=') +
                         "\n");
  }
  else
  {
    EXPECT_EQ(table, "");
  }
  // The gather is collective: a rank that skipped it would hang this one.
  MPI_Barrier(MPI_COMM_WORLD);
}

TEST(MPITimeMonitor, stream_keeps_its_new_format)
{
  VornexBenchmark::TimeMonitor const monitor;
  std::ostringstream os;
  // Adjustment and number format are set to differ from what the table uses, and summarize leaves
  // its own choice of both on the caller's stream. The sign flag and the precision must come
  // through unchanged.
  os.setf(std::ios_base::right, std::ios_base::adjustfield);
  os.setf(std::ios_base::fixed, std::ios_base::floatfield);
  os.setf(std::ios_base::showpos);
  os.precision(3);
  monitor.summarize(MPI_COMM_SELF, os);
  EXPECT_EQ(os.flags() & std::ios_base::adjustfield, std::ios_base::left);
  EXPECT_EQ(os.flags() & std::ios_base::floatfield, std::ios_base::scientific);
  EXPECT_TRUE(os.flags() & std::ios_base::showpos);
  EXPECT_EQ(os.precision(), 3);
}

TEST(MPITimeMonitor, timers_measure_between_start_and_stop)
{
  VornexBenchmark::TimeMonitor monitor;
  {
    auto timer = monitor.getNewTimer("sleep");
    EXPECT_EQ(timer->name(), "sleep");
    EXPECT_EQ(timer->seconds(), 0.);
    EXPECT_FALSE(timer->isRunning());
    timer->start();
    EXPECT_TRUE(timer->isRunning());
    // sleep_for waits at least the given time but may take longer, so only lower bounds are
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
    EXPECT_GE(timer->seconds(), 0.02);
    double const first = timer->seconds();
    // A second stop measures again from the last start.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer->stop();
    EXPECT_GE(timer->seconds(), first + 0.02);
  }
  {
    // A timer released while running leaves its entry as it was.
    auto timer = monitor.getNewTimer("never stopped");
    // The timer goes out of scope after this while its entry stays in the monitor, so the summary
    // below still lists it.
    timer->start();
  }
  std::ostringstream os;
  monitor.summarize(MPI_COMM_SELF, os);
  // The name column is 13 wide here, the length of "never stopped", so "sleep" is padded with 8
  // blanks before the separator.
  EXPECT_NE(os.str().find("never stopped | 0.000000e+00\n"), std::string::npos)
      << os.str();
  EXPECT_NE(os.str().find("sleep         | "), std::string::npos) << os.str();
}
