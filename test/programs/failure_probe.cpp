#include <Vornex_MPIKokkosScopeGuard.hpp>
#include <Vornex_ProgramFailure.hpp>

#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

// Stops a run the way the argument says, with a grace of one second:
//   same     every rank throws the same text
//   own      every rank throws a text of its own
//   last     the last rank throws, the others wait in a barrier for it
//   none     nothing throws
// and prints "failure_probe rank <r> went on" on every rank that got past
// the failure report.
int main(int argc, char *argv[])
{
  VornexBenchmark::MPIKokkosScopeGuard guard(argc, argv);
  std::string const mode = argc > 1 ? argv[1] : "none";
  int const status = VornexBenchmark::runReportingFailure(
      "failure_probe", 3,
      [&] {
        int rank;
        int size;
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        if (mode == "same")
          throw std::runtime_error("no points");
        if (mode == "own")
          throw std::runtime_error("no points on rank " +
                                   std::to_string(rank));
        if (mode == "last" && rank == size - 1)
          throw std::runtime_error("no points here");
        MPI_Barrier(MPI_COMM_WORLD);
        return 0;
      },
      std::chrono::seconds(1));
  int rank;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  std::printf("failure_probe rank %d went on\n", rank);
  return status;
}
