#pragma once

#include <Vornex_KokkosExtSpaceAccess.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_StdAlgorithms.hpp>

namespace Vornex::Details::KokkosExt
{

// Turns the counts in entries 0 to n - 1 of a rank-1 view of n + 1 entries
// into their exclusive prefix sums, in place, and entry n into their total.
// Whatever entry n held is discarded first: the scan adds every entry into
// its running sum, the last one included, so a stale last entry could
// overflow it even when the total fits. Kokkos's scan waits for its result
// before it returns.
template <class ExecutionSpace, class View>
void exclusiveScanCounts(ExecutionSpace const &space, View const &offsets)
{
  checkSpaceReachesView<ExecutionSpace, View>();
  static_assert(View::rank() == 1, "offsets are rank-1 views");
  using Offset = typename View::non_const_value_type;
  Kokkos::deep_copy(space, Kokkos::subview(offsets, offsets.extent(0) - 1),
                    Offset(0));
  Kokkos::Experimental::exclusive_scan(space, offsets, offsets, Offset(0));
}

} // namespace Vornex::Details::KokkosExt
