#pragma once

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace Vornex::Details::KokkosExt
{

// Views of host memory at least this large ask for huge pages.
inline constexpr std::size_t huge_page_hint_bytes = std::size_t(1) << 22;

// Asks the system to back the pages of a freshly allocated host view with
// huge pages, before anything touches them. The first touch of a large array
// otherwise costs one page fault, and the zeroing of one small page, per 4 KiB,
// and a tree over ten million points has more than half a gigabyte of them;
// the node reads of a traversal that jumps across the array also miss the
// translation buffers far less often. A hint only: the contents, the view and
// its allocation do not change, and nothing happens for other memory spaces,
// on systems without the advice, or for views below huge_page_hint_bytes. The
// advice covers the pages that hold the view's elements.
template <class View>
void adviseHugePages(View const &v)
{
  static_assert(Kokkos::is_view_v<View>, "the advice is given for views");
  if constexpr (std::is_same_v<typename View::memory_space, Kokkos::HostSpace>)
  {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    std::size_t const bytes = v.span() * sizeof(typename View::value_type);
    if (v.data() == nullptr || bytes < huge_page_hint_bytes)
      return;
    auto const page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto const begin = reinterpret_cast<std::uintptr_t>(v.data());
    auto const first = begin & ~(page - 1);
    auto const last = (begin + bytes + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)v;
#endif
  }
  else
    (void)v;
}

} // namespace Vornex::Details::KokkosExt
