#pragma once

#include <Vornex_Exception.hpp>

#include <mpi.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Vornex::Details
{

// Runs one step of a collective operation that may throw on some ranks only
// (a count that does not fit on the rank that holds it, say). Were the
// failed ranks to leave while the others go on, those would wait forever in
// the next exchange. So every rank learns whether the step failed anywhere,
// and if it did, every rank throws: a failed rank its own exception, the
// others one with the text of the lowest failed rank, a SearchException if
// that was one, else a std::runtime_error. Collective over comm: one
// all-reduce, and two broadcasts after a failure.
template <class Step>
void runFailingTogether(MPI_Comm comm, Step &&step)
{
  std::exception_ptr failure;
  std::string text;
  int search_exception = 0;
  try
  {
    step();
  }
  catch (std::exception const &e)
  {
    failure = std::current_exception();
    text = e.what();
    search_exception = dynamic_cast<SearchException const *>(&e) != nullptr;
  }

  int rank;
  int size;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  int first_failed = failure ? rank : size;
  MPI_Allreduce(MPI_IN_PLACE, &first_failed, 1, MPI_INT, MPI_MIN, comm);
  if (first_failed == size)
    return;

  int header[2] = {search_exception, static_cast<int>(text.size())};
  MPI_Bcast(header, 2, MPI_INT, first_failed, comm);
  text.resize(header[1]);
  MPI_Bcast(text.data(), header[1], MPI_CHAR, first_failed, comm);
  if (failure)
    std::rethrow_exception(failure);
  if (!header[0])
    throw std::runtime_error(text);
  // The exception adds its prefix again.
  std::string_view const prefix = "Vornex exception: ";
  if (std::string_view(text).substr(0, prefix.size()) == prefix)
    text.erase(0, prefix.size());
  throw SearchException(text);
}

} // namespace Vornex::Details
