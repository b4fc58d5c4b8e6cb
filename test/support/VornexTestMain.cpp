/*
 * Keeps Kokkos initialized until RUN_ALL_TESTS has returned the exit status.
 */
#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

int main(int argc, char *argv[])
{
  Kokkos::ScopeGuard guard(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
