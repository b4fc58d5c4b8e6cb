#pragma once

#include <Kokkos_Core.hpp>

#include <mpi.h>

#include <cstdlib>
#include <cstring>

namespace VornexBenchmark
{

// Brings up MPI and then Kokkos for one process of a benchmark program and
// takes them down in the opposite order. It must be the first local object of
// main, so that every view and every communicator of the program is released
// before it finalises Kokkos and MPI.
//
// Kokkos answers "--help" and "--kokkos-help" by printing its own help; the
// guard arranges that rank 0 alone prints it:
// - "--kokkos-help" ends every process with status 0 inside the constructor;
//   ranks other than 0 never initialise Kokkos.
// - The first "--help" is hidden from Kokkos on ranks other than 0 and put
//   back at the end of their argument list, so that every rank's own option
//   parser still sees it.
// Only an argument whose whole text equals a switch counts. The argument list
// is changed in place and never reallocated.
class MPIKokkosScopeGuard
{
public:
  MPIKokkosScopeGuard(int &argc, char *argv[])
  {
    MPI_Init(&argc, &argv);
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);

    if (findArgument(argc, argv, "--kokkos-help") >= 0)
    {
      if (rank == 0)
      {
        // Kokkos may end the process itself once its help is printed; MPI
        // must be finalised on that way out as well.
        std::atexit(finalizeMPIAtExit);
        Kokkos::initialize(argc, argv);
        Kokkos::finalize();
      }
      MPI_Finalize();
      std::exit(0);
    }

    int const help = findArgument(argc, argv, "--help");
    if (help < 0)
    {
      Kokkos::initialize(argc, argv);
      return;
    }

    char *const help_argument = argv[help];
    if (rank != 0)
    {
      // Moves the terminating null entry along with the arguments.
      for (int i = help; i < argc; ++i)
        argv[i] = argv[i + 1];
      --argc;
    }
    Kokkos::initialize(argc, argv);
    if (rank != 0)
    {
      // The slot at the old argc is free: Kokkos only ever removes arguments.
      argv[argc] = help_argument;
      ++argc;
      argv[argc] = nullptr;
    }
  }

  ~MPIKokkosScopeGuard()
  {
    Kokkos::finalize();
    MPI_Finalize();
  }

  MPIKokkosScopeGuard(MPIKokkosScopeGuard const &) = delete;
  MPIKokkosScopeGuard &operator=(MPIKokkosScopeGuard const &) = delete;

private:
  static int findArgument(int argc, char *argv[], char const *text)
  {
    for (int i = 0; i < argc; ++i)
      if (std::strcmp(argv[i], text) == 0)
        return i;
    return -1;
  }

  static void finalizeMPIAtExit()
  {
    int finalized;
    MPI_Finalized(&finalized);
    if (!finalized)
      MPI_Finalize();
  }
};

} // namespace VornexBenchmark
