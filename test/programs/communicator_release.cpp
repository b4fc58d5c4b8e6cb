// Releases the last owner of a distributed tree's duplicated communicator
// after MPI_Finalize, as a program does when a tree outlives its MPI scope:
// the release must not call MPI then.
#include <Vornex_DistributedTree.hpp>

#include <mpi.h>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
  MPI_Init(&argc, &argv);
  auto *duplicate = new MPI_Comm(MPI_COMM_NULL);
  MPI_Comm_dup(MPI_COMM_WORLD, duplicate);
  std::shared_ptr<MPI_Comm> comm(duplicate,
                                 Vornex::Details::CommunicatorDeleter{});
  MPI_Finalize();
  comm.reset();
  std::puts("communicator released after finalize");
  return 0;
}
