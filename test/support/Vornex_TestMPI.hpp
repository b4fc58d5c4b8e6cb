#pragma once

#include <mpi.h>

// This process's place in a communicator.
namespace VornexTest
{

inline int commRank(MPI_Comm comm = MPI_COMM_WORLD)
{
  int rank;
  MPI_Comm_rank(comm, &rank);
  return rank;
}

inline int commSize(MPI_Comm comm = MPI_COMM_WORLD)
{
  int size;
  MPI_Comm_size(comm, &size);
  return size;
}

} // namespace VornexTest
