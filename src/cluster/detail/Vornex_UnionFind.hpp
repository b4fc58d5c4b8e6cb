#pragma once

#include <Kokkos_Core.hpp>

#include <type_traits>

namespace Vornex::Details
{

// Lock-free union-find forest stored in a view of int labels, entry i being
// the parent of i and a root pointing to itself. Every root is the smallest
// index of its tree: unite always hooks the larger root under the smaller one.
//
// The concurrent form (DoSerial false) is meant for many device threads
// working on the same labels at once. Roots change only through a
// compare-and-swap that succeeds while the slot still holds its own index, so
// roots only ever decrease. The other writes (path splitting) store an
// ancestor of the entry's current target; any interleaving therefore leaves a
// valid forest with the same roots. Those racing loads and stores are relaxed
// atomics: plain accesses would be data races.
//
// The serial form (DoSerial true) makes the same walks with plain loads and
// stores, for a caller that runs the whole forest in one thread.
template <class Labels, bool DoSerial = false>
class UnionFind
{
  static_assert(std::is_same_v<typename Labels::non_const_value_type, int>,
                "union-find labels are 32-bit signed integers");

public:
  KOKKOS_FUNCTION UnionFind(Labels const &labels)
      : _labels(labels)
  {}

  // The root of i's tree. The walk points each entry it passes to its
  // grandparent (path splitting) and goes on while the label decreases.
  KOKKOS_FUNCTION int findRoot(int i) const
  {
    int cur = load(i);
    if (cur == i)
      return i;

    int prev = i;
    while (true)
    {
      int const next = load(cur);
      if (next >= cur)
        return cur;
      store(prev, next);
      prev = cur;
      cur = next;
    }
  }

  // Joins the trees of i and j. A failed swap hands back the current link of
  // the slot, so the loop climbs towards the shared root; a successful one is
  // retried once, fails, and returns the new link, which ends the loop.
  KOKKOS_FUNCTION void unite(int i, int j) const
  {
    int a = findRoot(i);
    int b = findRoot(j);
    while (a != b)
    {
      if (a < b)
        b = compareAndSwap(b, b, a);
      else
        a = compareAndSwap(a, a, b);
    }
  }

  // Points entry i at the root of j's tree without joining the two trees:
  // i becomes a leaf there. Meant for an entry that is no other entry's
  // parent (a border point of the clustering), so no walk passes through it
  // and the forest stays valid whichever such store lands last.
  KOKKOS_FUNCTION void attachToRootOf(int i, int j) const
  {
    store(i, findRoot(j));
  }

private:
  Labels _labels;

  KOKKOS_FUNCTION int load(int i) const
  {
    if constexpr (DoSerial)
      return _labels(i);
    else
      return Kokkos::atomic_load(&_labels(i));
  }

  KOKKOS_FUNCTION void store(int i, int value) const
  {
    if constexpr (DoSerial)
      _labels(i) = value;
    else
      Kokkos::atomic_store(&_labels(i), value);
  }

  // Returns the value the slot held before, whether or not it was replaced.
  KOKKOS_FUNCTION int compareAndSwap(int i, int expected, int desired) const
  {
    if constexpr (DoSerial)
    {
      int const old = _labels(i);
      if (old == expected)
        _labels(i) = desired;
      return old;
    }
    else
      return Kokkos::atomic_compare_exchange(&_labels(i), expected, desired);
  }
};

} // namespace Vornex::Details
