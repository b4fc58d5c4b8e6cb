#pragma once

#include <Vornex_DistributedDBSCANLabels.hpp>
#include <Vornex_DistributedDBSCANMergePairs.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_FailTogether.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_UnionFind.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>
#include <Kokkos_Sort.hpp>

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace Vornex::Details
{

// The compacting scans of sortAndFilterMergePairs and resolveMergePairs.
//
// The filter handles one run of sorted pairs with the same first member f
// at its first entry i: it emits (f, s0) for the run's smallest target s0,
// then (s, s0) for each other distinct target s, from position `update` on
// in the final pass.
template <class Sorted, class Filtered>
struct FilterMergePairs
{
  Sorted _sorted;
  Filtered _filtered;
  int _n;

  KOKKOS_FUNCTION void operator()(int i, int &update, bool final_pass) const
  {
    long long const f = _sorted(i).first;
    if (i > 0 && _sorted(i - 1).first == f)
      return;
    long long const s0 = _sorted(i).second;
    if (final_pass)
      _filtered(update) = MergePair{f, s0};
    ++update;
    for (int j = i + 1; j < _n && _sorted(j).first == f; ++j)
      if (_sorted(j).second != _sorted(j - 1).second)
      {
        if (final_pass)
          _filtered(update) = MergePair{_sorted(j).second, s0};
        ++update;
      }
  }
};

// For node i of a forest whose links only decrease, the pair (node label,
// root label) unless i is its own root, written in the final pass.
template <class Forest, class Nodes, class Resolved>
struct PairsToRoots
{
  Forest _forest;
  Nodes _nodes;
  Resolved _resolved;

  KOKKOS_FUNCTION void operator()(int i, int &update, bool final_pass) const
  {
    int root = i;
    while (_forest(root) != root)
      root = _forest(root);
    if (root == i)
      return;
    if (final_pass)
      _resolved(update) = MergePair{_nodes(i), _nodes(root)};
    ++update;
  }
};

// Every rank's pairs on every rank, rank 0's first, each rank's in its order.
// Throws Vornex::SearchException on every rank alike when the total does not
// fit an int or a gathered pair is not of the form 0 <= second < first.
// Collective: all-gathers of the counts and of the pairs, between them an
// all-reduce, so that a rank short of memory for them fails them all.
template <class ExecutionSpace, class MemorySpace>
void communicateMergePairs(
    MPI_Comm comm, ExecutionSpace const &space,
    Kokkos::View<MergePair *, MemorySpace> const &local_pairs,
    Kokkos::View<MergePair *, MemorySpace> &global_pairs)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedDBSCAN::communicateMergePairs");

  int comm_size = 0;
  int comm_rank = 0;
  MPI_Comm_size(comm, &comm_size);
  MPI_Comm_rank(comm, &comm_rank);

  std::vector<unsigned long> counts;
  std::vector<unsigned long> offsets;
  computeCountsAndOffsets(comm, local_pairs.extent(0), counts, offsets);

  // Counts and displacements are in pairs (one MPI element per pair), and
  // the steps after the gather index the pairs with int. Every rank holds
  // the same offsets, so either all ranks throw here or none does.
  unsigned long const total = offsets[comm_size];
  bool const pair_counts_fit_int =
      total <= static_cast<unsigned long>(std::numeric_limits<int>::max());
  VORNEX_ASSERT(pair_counts_fit_int);
  std::vector<int> pair_counts(counts.begin(), counts.end());
  std::vector<int> pair_displacements(offsets.begin(), offsets.end() - 1);
  Kokkos::View<MergePair *, Kokkos::HostSpace> global_pairs_host;
  runFailingTogether(comm, [&] {
    KokkosExt::reallocWithoutInitializing(space, global_pairs, total);
    global_pairs_host = decltype(global_pairs_host)(
        Kokkos::view_alloc(Kokkos::WithoutInitializing,
                           global_pairs.label() + "_mirror"),
        total);
    auto const own =
        Kokkos::make_pair(offsets[comm_rank], offsets[comm_rank + 1]);
    Kokkos::deep_copy(space, Kokkos::subview(global_pairs_host, own),
                      local_pairs);
    space.fence();
  });

  MPI_Datatype pair_type;
  MPI_Type_contiguous(sizeof(MergePair), MPI_BYTE, &pair_type);
  MPI_Type_commit(&pair_type);
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, global_pairs_host.data(),
                 pair_counts.data(), pair_displacements.data(), pair_type,
                 comm);
  MPI_Type_free(&pair_type);

  // Relabelling follows each pair towards a smaller, non-negative label; a
  // pair that breaks this would send a label to noise or walk in circles.
  MergePair const *const gathered = global_pairs_host.data();
  bool const pairs_decrease_to_a_label = std::all_of(
      gathered, gathered + total, [](MergePair const &pair) {
        return 0 <= pair.second && pair.second < pair.first;
      });
  VORNEX_ASSERT(pairs_decrease_to_a_label);

  Kokkos::deep_copy(space, global_pairs, global_pairs_host);
  space.fence("Vornex::DistributedDBSCAN::communicateMergePairs:: (host "
              "staging buffer must outlive the copy)");
}

// The first position k in [0, n) with sorted(k) >= value, n when none.
template <class Sorted>
KOKKOS_INLINE_FUNCTION int lowerBound(Sorted const &sorted, int n,
                                      long long value)
{
  int first = 0;
  int count = n;
  while (count > 0)
  {
    int const step = count / 2;
    if (sorted(first + step) < value)
    {
      first += step + 1;
      count -= step + 1;
    }
    else
      count = step;
  }
  return first;
}

// Replaces the pairs, which must satisfy 0 <= second < first, by one pair
// (l, root) for every label l that is the first member of a pair, root being
// the smallest label connected to l through any chain of pairs. Every label
// of a cluster thus reaches the cluster's smallest label in one step,
// whatever pairs the ranks found: a single filtering pass keeps only each
// label's smallest target, and a label with several targets would otherwise
// split its cluster. The result is sorted, with distinct first members; the
// caller's view is replaced. All ranks hold the same pairs, so they all reach
// the same result without any message.
template <class ExecutionSpace, class MemorySpace>
void resolveMergePairs(ExecutionSpace const &space,
                       Kokkos::View<MergePair *, MemorySpace> &pairs)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedDBSCAN::resolveMergePairs");

  int const num_pairs = pairs.extent(0);
  if (num_pairs == 0)
    return;

  // The distinct labels, in ascending order: a label's position is its node
  // in the union-find, and smaller positions are smaller labels, so every
  // root ends as the smallest label of its component.
  Kokkos::View<long long *, MemorySpace> members(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::DistributedDBSCAN::resolveMergePairs::members"),
      2 * static_cast<std::size_t>(num_pairs));
  Kokkos::parallel_for(
      "Vornex::DistributedDBSCAN::resolveMergePairs::unzip",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0,
                                                                   num_pairs),
      KOKKOS_LAMBDA(int k) {
        members(2 * k) = pairs(k).first;
        members(2 * k + 1) = pairs(k).second;
      });
  Kokkos::sort(space, members);

  long long const num_members = members.extent(0);
  Kokkos::View<long long *, MemorySpace> nodes(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::DistributedDBSCAN::resolveMergePairs::nodes"),
      num_members);
  long long num_nodes = 0;
  Kokkos::parallel_scan(
      "Vornex::DistributedDBSCAN::resolveMergePairs::unique",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, num_members),
      KOKKOS_LAMBDA(long long i, long long &update, bool final_pass) {
        if (i > 0 && members(i) == members(i - 1))
          return;
        if (final_pass)
          nodes(update) = members(i);
        ++update;
      },
      num_nodes);
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), nodes,
                 num_nodes);
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                 members, 0);
  // Node positions are int in the union-find; all ranks hold the same pairs,
  // so all ranks agree on this check.
  VORNEX_ASSERT(num_nodes <= std::numeric_limits<int>::max());
  int const n = static_cast<int>(num_nodes);

  Kokkos::View<int *, MemorySpace> forest(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::DistributedDBSCAN::resolveMergePairs::forest"),
      n);
  KokkosExt::iota(space, forest, 0);
  using Forest = UnionFind<Kokkos::View<int *, MemorySpace>>;
  Forest const union_find{forest};
  Kokkos::parallel_for(
      "Vornex::DistributedDBSCAN::resolveMergePairs::unite",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0,
                                                                   num_pairs),
      KOKKOS_LAMBDA(int k) {
        union_find.unite(lowerBound(nodes, n, pairs(k).first),
                         lowerBound(nodes, n, pairs(k).second));
      });

  // After the unions every chain of links decreases to its root, and only
  // reads happen here.
  Kokkos::View<MergePair *, MemorySpace> resolved(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing, pairs.label()), n);
  int num_resolved = 0;
  Kokkos::parallel_scan(
      "Vornex::DistributedDBSCAN::resolveMergePairs::to_roots",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0, n),
      PairsToRoots<decltype(forest), decltype(nodes), decltype(resolved)>{
          forest, nodes, resolved},
      num_resolved);
  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                 resolved, num_resolved);
  pairs = resolved;
}

// Sorts the pairs and reduces them: duplicates go, each first member f keeps
// one pair to its smallest target s0, and every other target s of f becomes
// the pair (s, s0), so no link between labels is lost. One pass only: the
// result may again give a label several targets. The caller's view is
// replaced by a new sorted array.
template <class ExecutionSpace, class MemorySpace>
void sortAndFilterMergePairs(ExecutionSpace const &space,
                             Kokkos::View<MergePair *, MemorySpace> &pairs)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::DistributedDBSCAN::sortAndFilterMergePairs");

  int const n = pairs.extent(0);
  if (n == 0)
    return;
  if (n > 1)
    Kokkos::sort(space, pairs);

  // Reading from the sorted input and writing into a separate array keeps
  // every entry of a run readable while earlier runs are written.
  Kokkos::View<MergePair *, MemorySpace> filtered(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         pairs.label() + "_mirror"),
      n);
  Kokkos::View<MergePair const *, MemorySpace> const sorted = pairs;
  int num_filtered = 0;
  Kokkos::parallel_scan(
      "Vornex::DistributedDBSCAN::sortAndFilterMergePairs::filter",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0, n),
      FilterMergePairs<decltype(sorted), decltype(filtered)>{sorted, filtered,
                                                             n},
      num_filtered);

  Kokkos::resize(Kokkos::view_alloc(space, Kokkos::WithoutInitializing),
                 filtered, num_filtered);
  pairs = filtered;
  if (num_filtered > 1)
    Kokkos::sort(space, pairs);
}

// Follows label i from the sorted first members `from` to their targets
// `to`, each time to the label's smallest target, until a label that is no
// first member.
template <class Labels, class Members>
struct FollowMergePairs
{
  Labels _labels;
  Members _from;
  Members _to;
  int _num_pairs;

  KOKKOS_FUNCTION void operator()(int i) const
  {
    long long l = _labels(i);
    bool followed = false;
    while (true)
    {
      int const k = lowerBound(_from, _num_pairs, l);
      if (k == _num_pairs || _from(k) != l)
        break;
      l = _to(k);
      followed = true;
    }
    if (followed)
      _labels(i) = l;
  }
};

// Rewrites every label that is the first member of a pair by following the
// pairs, each time to the label's smallest target, until a label without a
// pair; other labels (and -1) stay. The pairs must be sorted and satisfy
// second < first. No wait: the kernel may still run on return.
template <class ExecutionSpace, class MemorySpace, class Labels>
void relabel(ExecutionSpace const &space,
             Kokkos::View<MergePair *, MemorySpace> const &pairs,
             Labels &labels)
{
  Kokkos::Profiling::ScopedRegion guard("Vornex::DistributedDBSCAN::relabel");

  int const m = pairs.extent(0);
  Kokkos::View<long long *, MemorySpace> from(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::DistributedDBSCAN::relabel::from"),
      m);
  Kokkos::View<long long *, MemorySpace> to(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         "Vornex::DistributedDBSCAN::relabel::to"),
      m);
  Kokkos::parallel_for(
      "Vornex::DistributedDBSCAN::relabel::unzip",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0, m),
      KOKKOS_LAMBDA(int k) {
        from(k) = pairs(k).first;
        to(k) = pairs(k).second;
      });

  int const num_labels = labels.extent(0);
  Kokkos::parallel_for(
      "Vornex::DistributedDBSCAN::relabel::relabel",
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::IndexType<int>>(space, 0,
                                                                   num_labels),
      FollowMergePairs<Labels, decltype(from)>{labels, from, to, m});
}

} // namespace Vornex::Details
