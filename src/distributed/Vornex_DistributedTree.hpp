#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_BVH.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_DistributedTreeNearest.hpp>
#include <Vornex_DistributedTreeSpatial.hpp>
#include <Vornex_FailTogether.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_SpaceFillingCurves.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <mpi.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace Vornex
{

namespace Details
{
// Frees a duplicated communicator with its last owner. After MPI_Finalize no
// MPI call is allowed, so the handle is then only deleted.
struct CommunicatorDeleter
{
  void operator()(MPI_Comm *comm) const
  {
    if (*comm != MPI_COMM_NULL)
    {
      int finalized = 0;
      MPI_Finalized(&finalized);
      if (!finalized)
        MPI_Comm_free(comm);
    }
    delete comm;
  }
};
} // namespace Details

// A search tree spread over the ranks of a communicator: every rank holds a
// hierarchy over its own values (the bottom tree) and the same small
// hierarchy over the boxes of the ranks that hold values (the top tree).
// Construction and queries are collective over the communicator.
template <class BottomTree>
class DistributedTreeBase
{
public:
  using memory_space = typename BottomTree::memory_space;
  using bounding_volume_type = typename BottomTree::bounding_volume_type;
  using value_type = typename BottomTree::value_type;

private:
  using TopTree =
      BoundingVolumeHierarchy<memory_space,
                              PairValueIndex<bounding_volume_type, int>,
                              Experimental::DefaultIndexableGetter,
                              bounding_volume_type>;
  // One per rank: its box and its value count, exchanged as raw bytes.
  using RankRecord = Kokkos::pair<bounding_volume_type, std::uint32_t>;

public:
  template <class ExecutionSpace, class... Args>
  DistributedTreeBase(MPI_Comm comm, ExecutionSpace const &space,
                      Args &&...args);

  // Answers spatial predicates against the values of every rank: row q of
  // the result holds what the callback made of every value that predicate q
  // of this rank meets, grouped by answering rank in ascending order.
  template <class ExecutionSpace, class Predicates, class Callback,
            class Values, class Offsets>
  void query(ExecutionSpace const &space, Predicates const &predicates,
             Callback const &callback, Values &values, Offsets &offsets) const;

  // Answers spatial or k-nearest predicates, as their tag says, against the
  // values of every rank, and stores the found values themselves. Spatial
  // predicates: as above. k-nearest predicates
  // (Experimental::PrimitivesNearestK, on a tree of points): row q holds the
  // min(k, size()) values of all ranks nearest to query point q, nearest
  // first, by the library's one distance; among values at equal distance,
  // which are kept and in which order is unspecified. A k below 1 gives
  // empty rows. Both views may come in empty; they are replaced, keeping
  // their labels, with offsets of n + 1 entries. Collective over the tree's
  // communicator: every rank calls it, with its own (possibly no) queries.
  template <class ExecutionSpace, class Predicates, class Values,
            class Offsets>
  void query(ExecutionSpace const &space, Predicates const &predicates,
             Values &values, Offsets &offsets) const
  {
    if constexpr (std::is_same_v<PredicateTag<Predicates>,
                                 Details::NearestPredicateTag>)
      queryNearest(space, predicates, values, offsets);
    else
      query(space, predicates, Details::DefaultCallback{}, values, offsets);
  }

  MPI_Comm getComm() const { return *_comm; }
  BottomTree const &getBottomTree() const { return _bottom_tree; }
  TopTree const &getTopTree() const { return _top_tree; }
  std::uint32_t size() const { return _global_size; }
  bool empty() const { return _global_size == 0; }
  Kokkos::View<std::uint32_t *, memory_space> const &getRankSizes() const
  {
    return _rank_sizes;
  }

private:
  template <class Predicates>
  using PredicateTag = Details::PredicateTag<
      Details::AccessValueType<Details::AccessValues<Predicates>>>;

  // The two-round k-nearest query (Details::DistributedTreeImpl).
  template <class ExecutionSpace, class Predicates, class Values,
            class Offsets>
  void queryNearest(ExecutionSpace const &space, Predicates const &predicates,
                    Values &values, Offsets &offsets) const;

  // The result of a query of a tree that holds no value on any rank: n
  // empty rows. Every rank takes this branch together, since the global
  // size is the same on all of them, so nothing is exchanged.
  template <class ExecutionSpace, class Values, class Offsets>
  static void emptyResult(ExecutionSpace const &space, int n, Values &values,
                          Offsets &offsets)
  {
    Details::KokkosExt::reallocWithoutInitializing(space, values, 0);
    Details::KokkosExt::reallocWithoutInitializing(space, offsets, n + 1);
    Kokkos::deep_copy(space, offsets, 0);
  }

  std::shared_ptr<MPI_Comm> _comm{new MPI_Comm(MPI_COMM_NULL),
                                  Details::CommunicatorDeleter{}};
  BottomTree _bottom_tree;
  TopTree _top_tree;
  std::uint32_t _global_size = 0;
  Kokkos::View<std::uint32_t *, memory_space> _rank_sizes;
};

// A distributed tree over hierarchies of the given memory space and values.
template <class MemorySpace, class Value, class... Rest>
using DistributedTree =
    DistributedTreeBase<BoundingVolumeHierarchy<MemorySpace, Value, Rest...>>;

template <class BottomTree>
template <class ExecutionSpace, class... Args>
DistributedTreeBase<BottomTree>::DistributedTreeBase(
    MPI_Comm comm, ExecutionSpace const &space, Args &&...args)
{
  std::string const prefix = "Vornex::DistributedTree::DistributedTree";
  Kokkos::Profiling::ScopedRegion guard(prefix);

  {
    auto *duplicate = new MPI_Comm(MPI_COMM_NULL);
    MPI_Comm_dup(comm, duplicate);
    // Should reset() fail to allocate its control block, it runs the deleter
    // itself: the duplicate is never left without an owner.
    _comm.reset(duplicate, Details::CommunicatorDeleter{});
  }

  {
    Kokkos::Profiling::ScopedRegion bottom(prefix + "::bottom_tree_construction");
    // The indexable getter may be left out, as for the hierarchy itself.
    if constexpr (sizeof...(Args) == 1)
      _bottom_tree =
          BottomTree(space, std::forward<Args>(args)...,
                     typename BottomTree::indexable_getter_type{},
                     Experimental::Morton64());
    else
      _bottom_tree = BottomTree(space, std::forward<Args>(args)...,
                                Experimental::Morton64());
  }

  // Gathered inside the top tree's region, read again for the rank sizes.
  Kokkos::View<RankRecord *, memory_space> records;
  {
    Kokkos::Profiling::ScopedRegion top(prefix + "::top_tree_construction");

    int rank;
    int comm_size;
    MPI_Comm_rank(*_comm, &rank);
    MPI_Comm_size(*_comm, &comm_size);

    records = Kokkos::View<RankRecord *, memory_space>(
        Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                           prefix + "::rank_bounding_volumes_and_sizes"),
        comm_size);
    auto records_host = Kokkos::create_mirror_view(
        Kokkos::view_alloc(Kokkos::HostSpace{}, Kokkos::WithoutInitializing),
        records);

    space.fence(prefix + " (access bottom tree bounds before MPI_Allgather)");
    Kokkos::DefaultHostExecutionSpace{}.fence();

    // The padding bytes of the double records leave the process too: clear
    // them rather than send whatever the allocation held.
    std::memset(static_cast<void *>(&records_host(rank)), 0,
                sizeof(RankRecord));
    records_host(rank).first = _bottom_tree.bounds();
    records_host(rank).second = _bottom_tree.size();

    MPI_Allgather(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, records_host.data(),
                  sizeof(RankRecord), MPI_BYTE, *_comm);

    Kokkos::deep_copy(space, records, records_host);
    space.fence(prefix + "(host staging buffer must outlive the copy)");

    Kokkos::View<PairValueIndex<bounding_volume_type, int> *, memory_space>
        top_tree_input(prefix + "::predicates", 0);
    Details::DistributedTree::filterOutEmptyRanks(space, records,
                                                  top_tree_input);
    _top_tree = TopTree(space, top_tree_input,
                        Experimental::DefaultIndexableGetter(),
                        Experimental::Morton64());
  }

  _rank_sizes = Kokkos::View<std::uint32_t *, memory_space>(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         prefix + "::rank_sizes"),
      0);
  Details::DistributedTree::storeRankSizes(space, records, _rank_sizes,
                                           _global_size);
}

template <class BottomTree>
template <class ExecutionSpace, class Predicates, class Callback, class Values,
          class Offsets>
void DistributedTreeBase<BottomTree>::query(ExecutionSpace const &space,
                                            Predicates const &predicates,
                                            Callback const &callback,
                                            Values &values,
                                            Offsets &offsets) const
{
  static_assert(std::is_same_v<PredicateTag<Predicates>,
                               Details::SpatialPredicateTag>,
                "a callback serves spatial predicates only");

  Kokkos::Profiling::ScopedRegion guard("Vornex::DistributedTree::query::spatial");

  using Access = Details::AccessValues<Predicates>;
  int const n = Access{predicates}.size();

  if (_global_size == 0)
  {
    emptyResult(space, n, values, offsets);
    return;
  }

  Kokkos::View<int *, memory_space> intersected_ranks(
      "Vornex::DistributedTree::query::spatial::intersected_ranks", 0);
  Details::runFailingTogether(*_comm, [&] {
    _top_tree.queryCrs(space, predicates,
                       Experimental::ExtractPairIndexCallback{},
                       intersected_ranks, offsets);
  });

  Details::DistributedTree::forwardQueriesAndCommunicateResults(
      *_comm, space, _bottom_tree, predicates, callback, intersected_ranks,
      offsets, values);
}

template <class BottomTree>
template <class ExecutionSpace, class Predicates, class Values, class Offsets>
void DistributedTreeBase<BottomTree>::queryNearest(
    ExecutionSpace const &space, Predicates const &predicates, Values &values,
    Offsets &offsets) const
{
  std::string const prefix = "Vornex::DistributedTree::query::nearest_2round";
  Kokkos::Profiling::ScopedRegion guard(prefix);

  using Access = Details::AccessValues<Predicates>;
  Access const access{predicates};
  int const n = access.size();

  if (_global_size == 0)
  {
    emptyResult(space, n, values, offsets);
    return;
  }

  using Distance = GeometryTraits::coordinate_type_t<value_type>;
  Kokkos::View<Distance *, memory_space> distances(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         prefix + "::farthest_distances"),
      n);
  Details::DistributedTreeImpl::phaseI(space, *this, access, distances);
  Details::DistributedTreeImpl::phaseII(space, *this, access,
                                        Details::DefaultCallback{}, distances,
                                        offsets, values);
}

} // namespace Vornex
