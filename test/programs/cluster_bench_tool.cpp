// A Kokkos profiling tool for the cluster_bench tests, loaded through
// KOKKOS_TOOLS_LIBS. It holds the region callbacks, as any profiling tool
// would. With VORNEX_TEST_SPOIL_LABELS set, it also marks every point as
// noise right before the verification starts, by writing -1 into the live
// allocation of the clustering's labels ("Example::labels", host memory in
// a host build), so that the verification must fail. With
// VORNEX_TEST_PEAK_MEMORY set, each process prints at the end the largest
// number of bytes that its Kokkos allocations held at once, as
// "peak of Kokkos allocations: <bytes> bytes".
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
void *labels = nullptr;
std::uint64_t labels_bytes = 0;
std::uint64_t live_bytes = 0;
std::uint64_t peak_bytes = 0;
} // namespace

extern "C"
{

// Kokkos_Profiling_SpaceHandle of Kokkos's tool interface, passed by value.
struct SpaceHandle
{
  char name[64];
};

void kokkosp_push_profile_region(char const *name)
{
  if (std::strcmp(name, "Vornex::DBSCAN::verify") != 0 ||
      std::getenv("VORNEX_TEST_SPOIL_LABELS") == nullptr || labels == nullptr)
    return;
  auto *values = static_cast<long long *>(labels);
  for (std::uint64_t i = 0; i < labels_bytes / sizeof(long long); ++i)
    values[i] = -1;
}

void kokkosp_pop_profile_region() {}

// Kokkos reports the start of an allocation, where the record's header
// stands; the view's data follow it.
void kokkosp_allocate_data(SpaceHandle, char const *label, void const *ptr,
                           std::uint64_t size)
{
  live_bytes += size;
  peak_bytes = std::max(peak_bytes, live_bytes);
  if (std::strcmp(label, "Example::labels") == 0)
  {
    labels = const_cast<char *>(static_cast<char const *>(ptr)) +
             sizeof(Kokkos::Impl::SharedAllocationHeader);
    labels_bytes = size;
  }
}

void kokkosp_deallocate_data(SpaceHandle, char const *, void const *ptr,
                             std::uint64_t size)
{
  live_bytes -= size;
  if (static_cast<char const *>(ptr) +
          sizeof(Kokkos::Impl::SharedAllocationHeader) ==
      labels)
  {
    labels = nullptr;
    labels_bytes = 0;
  }
}

void kokkosp_finalize_library()
{
  if (std::getenv("VORNEX_TEST_PEAK_MEMORY") != nullptr)
    std::printf("peak of Kokkos allocations: %llu bytes\n",
                static_cast<unsigned long long>(peak_bytes));
}
}
