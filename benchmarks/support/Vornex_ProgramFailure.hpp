#pragma once

#include <mpi.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

namespace VornexBenchmark
{

// How long a rank that failed waits for every other rank to fail as well
// before it takes the whole job down. The failures of the programs' inputs
// (command line, point file, settings that the library rejects) happen at
// the same step on every rank, so the ranks meet within the time that step
// takes on the slowest of them.
inline constexpr std::chrono::seconds failure_grace{30};

// Ends a run that an exception stopped on this rank, with the exception's
// text. comm is a communicator of its own, shared by all ranks, on which
// nothing else communicates.
//
// When every rank failed, the run ends quietly: rank 0 writes
// "<program>: <text>" on its error stream (a rank whose text differs adds
// "<program>: rank <r>: <text>"), and the function returns, so that every
// rank can leave main with the failure status and finalise MPI and Kokkos.
// When some rank does not fail within the grace, it is waiting for this one
// in some exchange and would wait forever: this rank writes
// "<program>: rank <r>: <text>" and aborts the job with the status.
inline void endFailedRun(MPI_Comm comm, std::string const &program,
                         std::string text, int status,
                         std::chrono::milliseconds grace = failure_grace)
{
  int rank;
  MPI_Comm_rank(comm, &rank);

  MPI_Request all_failed;
  MPI_Ibarrier(comm, &all_failed);
  auto const deadline = std::chrono::steady_clock::now() + grace;
  int done = 0;
  while (true)
  {
    MPI_Test(&all_failed, &done, MPI_STATUS_IGNORE);
    if (done || std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Each line leaves in one write, so that the lines of several ranks do
  // not mix.
  auto const write_line = [](std::string const &line) {
    std::cerr << line << std::flush;
  };
  std::string const own_line =
      program + ": rank " + std::to_string(rank) + ": " + text + "\n";
  if (!done)
  {
    write_line(own_line);
    MPI_Abort(MPI_COMM_WORLD, status);
  }

  std::string first_text = text;
  int length = first_text.size();
  MPI_Bcast(&length, 1, MPI_INT, 0, comm);
  first_text.resize(length);
  MPI_Bcast(first_text.data(), length, MPI_CHAR, 0, comm);
  if (rank == 0)
    write_line(program + ": " + text + "\n");
  else if (text != first_text)
    write_line(own_line);
}

// Runs the body of a benchmark program's main, after the start-up guard, on
// every rank, and returns the status it returns. An exception that leaves the
// body (an option that the parser rejects, a point file that cannot be read,
// a failed precondition of the library) stops the run at the step that
// threw; it is reported as endFailedRun describes, and the status is
// failure_status. Collective over the world communicator.
template <class Body>
int runReportingFailure(std::string const &program, int failure_status,
                        Body &&body,
                        std::chrono::milliseconds grace = failure_grace)
{
  MPI_Comm comm;
  MPI_Comm_dup(MPI_COMM_WORLD, &comm);
  int status = failure_status;
  try
  {
    status = body();
  }
  catch (std::exception const &e)
  {
    endFailedRun(comm, program, e.what(), failure_status, grace);
  }
  MPI_Comm_free(&comm);
  return status;
}

} // namespace VornexBenchmark
