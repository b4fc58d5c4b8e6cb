/*
 * Succeeds when the always false assertion throws Vornex::SearchException; returns 1 if nothing is
 * thrown.
 */
#include <Vornex_Exception.hpp>

#include <Kokkos_Core.hpp>

#include <cstdio>

int main(int argc, char *argv[])
{
  Kokkos::ScopeGuard guard(argc, argv);
  try
  {
    VORNEX_ASSERT(argc < 0);
  }
  catch (Vornex::SearchException const &e)
  {
    std::puts(e.what());
    return 0;
  }
  return 1;
}
