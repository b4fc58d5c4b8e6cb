#include <Vornex_MPIKokkosScopeGuard.hpp>

#include <mpi.h>

#include <cstdio>
#include <string>

// Reports, on every rank, the argument list that the start-up guard hands to
// the program's own option parser, as one line:
//   guard_probe rank <r> argc <n> null_terminated <0|1>: [arg1] [arg2] ...
int main(int argc, char *argv[])
{
  VornexBenchmark::MPIKokkosScopeGuard guard(argc, argv);
  int rank;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  std::string line = "guard_probe rank " + std::to_string(rank) + " argc " +
                     std::to_string(argc) + " null_terminated " +
                     (argv[argc] == nullptr ? "1" : "0") + ":";
  for (int i = 1; i < argc; ++i)
    line += std::string(" [") + argv[i] + "]";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}
