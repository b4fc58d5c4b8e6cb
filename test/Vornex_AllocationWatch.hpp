#pragma once

// Replaces the global operator new of the test program that includes this
// header (include it from one source file only) so that a test can see the
// largest single allocation made while a watch is alive: a reader that
// trusts a damaged header allocates what the header promises.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace VornexTest
{
namespace Impl
{
inline std::atomic<bool> watching{false};
inline std::atomic<std::size_t> largest_allocation{0};
} // namespace Impl

class AllocationWatch
{
public:
  AllocationWatch()
  {
    Impl::largest_allocation = 0;
    Impl::watching = true;
  }
  ~AllocationWatch() { Impl::watching = false; }
  AllocationWatch(AllocationWatch const &) = delete;
  AllocationWatch &operator=(AllocationWatch const &) = delete;

  std::size_t largest() const { return Impl::largest_allocation; }
};
} // namespace VornexTest

// Kept out of line: inlined into their callers, GCC takes malloc and free
// behind them for a mismatched new and delete.
[[gnu::noinline]] void *operator new(std::size_t size)
{
  using namespace VornexTest::Impl;
  if (watching.load(std::memory_order_relaxed))
  {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size))
    {
    }
  }
  if (void *p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept
{
  std::free(p);
}
