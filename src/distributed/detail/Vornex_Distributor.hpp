#pragma once

#include <Vornex_Exception.hpp>
#include <Vornex_KokkosExtMinMaxReduce.hpp>
#include <Vornex_KokkosExtViewHelpers.hpp>
#include <Vornex_SortUtils.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Vornex::Details
{

// The largest byte count that one MPI call accepts, since counts are int.
// Longer blocks travel as several messages.
inline constexpr std::uint64_t max_message_bytes = 2147483647;

// Calls f(offset, length) for each piece of a block of `bytes` bytes, in
// order: the block is cut into pieces of max_bytes, the last one shorter.
// An empty block has no piece, so no zero-byte message is ever posted.
template <class Function>
void forEachMessagePiece(std::uint64_t bytes, std::uint64_t max_bytes,
                         Function &&f)
{
  for (std::uint64_t offset = 0; offset < bytes; offset += max_bytes)
    f(offset, std::min(bytes - offset, max_bytes));
}

// Send layout of a plan whose items lie in blocks: block b holds the items
// batched_offsets(b) to batched_offsets(b+1) - 1 (the first from item 0) and
// goes to rank batched_ranks(b). Adjacent blocks of one rank merge, empty
// runs are dropped, and the destinations keep the block order. Throws
// Vornex::SearchException unless the offsets have one entry more than the
// ranks and both output lists are empty.
template <class ExecutionSpace, class BatchedRanks, class BatchedOffsets>
static void determineBufferLayout(ExecutionSpace const &space,
                                  BatchedRanks batched_ranks,
                                  BatchedOffsets batched_offsets,
                                  std::vector<int> &unique_ranks,
                                  std::vector<std::uint64_t> &offsets)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::Distributor::determineBufferLayout");

  VORNEX_ASSERT(batched_ranks.size() + 1 == batched_offsets.size());
  VORNEX_ASSERT(unique_ranks.empty());
  VORNEX_ASSERT(offsets.empty());

  offsets.push_back(0);
  int const n = batched_ranks.size();
  if (n == 0)
    return;

  using MemorySpace = typename BatchedRanks::memory_space;
  Kokkos::View<std::uint64_t *, MemorySpace> compacted_offsets(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         batched_offsets.label()),
      batched_offsets.size());
  Kokkos::View<int *, MemorySpace> compacted_ranks(
      Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                         batched_ranks.label()),
      n);

  // Only the end of each run of equal ranks is kept; its start is the end of
  // the run before, so entry 0 of the compacted offsets is never read.
  int n_runs = 0;
  Kokkos::parallel_scan(
      "Vornex::Distributor::compact_offsets_and_ranks",
      Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
      KOKKOS_LAMBDA(int b, int &update, bool final_pass) {
        if (b == n - 1 || batched_ranks(b + 1) != batched_ranks(b))
        {
          if (final_pass)
          {
            compacted_ranks(update) = batched_ranks(b);
            compacted_offsets(update + 1) =
                static_cast<std::uint64_t>(batched_offsets(b + 1));
          }
          ++update;
        }
      },
      n_runs);

  Kokkos::View<int *, Kokkos::HostSpace> run_ranks(
      Kokkos::view_alloc(Kokkos::WithoutInitializing,
                         compacted_ranks.label() + "_mirror"),
      n_runs);
  Kokkos::View<std::uint64_t *, Kokkos::HostSpace> run_ends(
      Kokkos::view_alloc(Kokkos::WithoutInitializing,
                         compacted_offsets.label() + "_mirror"),
      n_runs);
  Kokkos::deep_copy(
      space, run_ranks,
      Kokkos::subview(compacted_ranks, Kokkos::make_pair(0, n_runs)));
  Kokkos::deep_copy(
      space, run_ends,
      Kokkos::subview(compacted_offsets, Kokkos::make_pair(1, n_runs + 1)));
  space.fence();

  std::uint64_t run_begin = 0;
  for (int j = 0; j < n_runs; ++j)
  {
    if (run_ends(j) != run_begin)
    {
      offsets.push_back(run_ends(j));
      unique_ranks.push_back(run_ranks(j));
    }
    run_begin = run_ends(j);
  }
}

// Send layout of a plan with one destination rank per item: groups the items
// by destination, largest rank first, keeping the input order of the items
// of one destination, and writes into permute(i) the send position of item
// i. Appends the destinations to unique_ranks and the first send position
// of each, followed by the number of items, to offsets. The caller's ranks
// are not modified: the rounds below work on a copy.
//
// The caller handles the cases of no item and of a single destination.
//
// Each round finds the largest rank still unplaced, places its items through
// a scan and marks them with -1, so the loop costs one maximum and one scan
// per distinct destination. Because -1 marks placed items, items with a
// negative rank stay unplaced, and the final check rejects the list.
//
// Throws Vornex::SearchException when the output lists are not empty on
// entry, when permute has not one entry per item, or when an item was left
// unplaced.
template <class ExecutionSpace, class Ranks, class Permute>
static void sortAndDetermineBufferLayout(ExecutionSpace const &space,
                                         Ranks ranks, Permute permute,
                                         std::vector<int> &unique_ranks,
                                         std::vector<std::uint64_t> &offsets)
{
  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::Distributor::sortAndDetermineBufferLayout");

  VORNEX_ASSERT(unique_ranks.empty());
  VORNEX_ASSERT(offsets.empty());
  VORNEX_ASSERT(permute.extent(0) == ranks.extent(0));

  offsets.push_back(0);

  // The copy is enqueued on the instance, like every kernel below, so the
  // first reduction sees it complete. Its label is the label of the ranks:
  // it is the same list, being consumed.
  auto unplaced_ranks = KokkosExt::clone(space, ranks);
  int const n = ranks.extent(0);
  if (n == 0)
    return;

  // Send position of the first item of the destination placed next.
  std::uint64_t offset = 0;
  while (true)
  {
    // The reduction waits for the device, so the marks of the previous round
    // are visible to it.
    int const largest = KokkosExt::max_reduce(space, unplaced_ranks);
    if (largest == -1)
      break;
    unique_ranks.push_back(largest);

    // The exclusive prefix of an item of the largest rank counts the earlier
    // items of that rank, which keeps their input order. Each item is marked
    // in the final pass only, after every pass has read its rank.
    std::uint64_t n_largest = 0;
    Kokkos::parallel_scan(
        "Vornex::Distributor::process_biggest_rank_items",
        Kokkos::RangePolicy<ExecutionSpace>(space, 0, n),
        KOKKOS_LAMBDA(int i, std::uint64_t &update, bool final_pass) {
          if (unplaced_ranks(i) == largest)
          {
            if (final_pass)
            {
              permute(i) = offset + update;
              unplaced_ranks(i) = -1;
            }
            ++update;
          }
        },
        n_largest);

    offset += n_largest;
    offsets.push_back(offset);
  }

  // The loop ends at the first maximum of -1: an item with a rank below -1,
  // or of -1 itself, was never placed, and the list is rejected here rather
  // than sent with items missing.
  VORNEX_ASSERT(offsets.back() == static_cast<std::uint64_t>(ranks.size()));
}

// The plan of one all-to-all exchange of records between the ranks of a
// communicator: built once, collectively, then used for any number of
// arrays of plain records, one collective doPostsAndWaits per array. The
// plan uses the caller's communicator as it is, so that communicator must
// outlive the plan.
template <class MemorySpace>
class Distributor
{
public:
  explicit Distributor(MPI_Comm comm)
      : _comm(comm)
      , _permute("Vornex::Distributor::permute", 0)
  {}

  // Batched builder: block b holds the items batched_offsets(b) to
  // batched_offsets(b+1) - 1 and goes to rank batched_ranks(b). Collective;
  // returns the number of records this rank will receive. Throws
  // Vornex::SearchException, before any message, when the offsets do not
  // have one entry more than the ranks, when the plan is already built, or
  // when the non-empty blocks name a rank outside the communicator or do
  // not keep the blocks of one rank adjacent.
  template <class ExecutionSpace, class BatchedRanks, class BatchedOffsets>
  std::uint64_t createFromSends(ExecutionSpace const &space,
                                BatchedRanks const &batched_ranks,
                                BatchedOffsets const &batched_offsets)
  {
    Kokkos::Profiling::ScopedRegion guard(
        "Vornex::Distributor::createFromSends(batched)");

    // A batched plan sends the caller's array as it is; a permutation here
    // means the plan was already built.
    VORNEX_ASSERT(_permute.extent(0) == 0);

    static_assert(Kokkos::is_view_v<BatchedRanks> && BatchedRanks::rank() == 1);
    static_assert(
        Kokkos::is_view_v<BatchedOffsets> && BatchedOffsets::rank() == 1);
    static_assert(
        std::is_same_v<typename BatchedRanks::non_const_value_type, int> &&
            std::is_same_v<typename BatchedOffsets::non_const_value_type, int>,
        "batched ranks and offsets are int");
    static_assert(
        Kokkos::SpaceAccessibility<ExecutionSpace, MemorySpace>::accessible,
        "the execution space cannot access this memory");

    determineBufferLayout(space, batched_ranks, batched_offsets, _destinations,
                          _dest_offsets);

    preparePointToPointCommunication();
    return _src_offsets.back();
  }

  // Per-item builder: item i goes to rank ranks(i). Collective; returns the
  // number of records this rank will receive. Throws Vornex::SearchException,
  // before any message, when the plan is already built or when a rank lies
  // outside the communicator (a negative one beside others is never placed).
  template <class ExecutionSpace, class Ranks>
  std::uint64_t createFromSends(ExecutionSpace const &space,
                                Ranks const &ranks);

  // Both lengths need a built plan.
  std::uint64_t getTotalSendLength() const
  {
    VORNEX_ASSERT(!_dest_offsets.empty());
    return _dest_offsets.back();
  }
  std::uint64_t getTotalReceiveLength() const
  {
    VORNEX_ASSERT(!_src_offsets.empty());
    return _src_offsets.back();
  }

  // Sends entry i of exports, the record of item i in the order that built
  // the plan, to that item's destination, and fills imports with what every
  // rank sends here: the sources in ascending rank order, each in its send
  // order. exports needs getTotalSendLength() entries and is only read;
  // imports needs getTotalReceiveLength() entries and is overwritten.
  //
  // Records travel as raw bytes with tag 123, in messages of at most
  // 2147483647 bytes staged through host memory, so every rank must lay out
  // the record type alike; the block a rank sends to itself is copied on the
  // device. The call completes when every partner makes its matching call;
  // on return all messages have completed and imports is filled. The plan
  // is not changed, so it serves any number of calls and record types.
  //
  // Throws Vornex::SearchException, before any message, when exports or
  // imports do not have the lengths of the plan.
  template <class ExecutionSpace, class ExportView, class ImportView>
  void doPostsAndWaits(ExecutionSpace const &space, ExportView const &exports,
                       ImportView const &imports) const
  {
    static_assert(Kokkos::is_view_v<ExportView> && ExportView::rank() == 1);
    static_assert(Kokkos::is_view_v<ImportView> && ImportView::rank() == 1);
    using Record = typename ImportView::non_const_value_type;
    static_assert(
        std::is_same_v<typename ExportView::non_const_value_type, Record>,
        "exports and imports must hold the same record type");
    static_assert(std::is_same_v<typename ImportView::value_type, Record>,
                  "imports must be writable");
    static_assert(std::is_trivially_copyable_v<Record>,
                  "records travel as raw bytes");
    using ExportSpace = typename ExportView::memory_space;
    using ImportSpace = typename ImportView::memory_space;
    static_assert(
        Kokkos::SpaceAccessibility<ExecutionSpace, ExportSpace>::accessible,
        "the execution space cannot access this memory");
    static_assert(
        Kokkos::SpaceAccessibility<ExecutionSpace, ImportSpace>::accessible,
        "the execution space cannot access this memory");

    Kokkos::Profiling::ScopedRegion guard(
        "Vornex::Distributor::doPostsAndWaits");

    bool const permutation_necessary = _permute.size() > 0;
    VORNEX_ASSERT(!permutation_necessary || exports.size() == _permute.size());
    VORNEX_ASSERT(exports.size() == getTotalSendLength());
    VORNEX_ASSERT(imports.size() == getTotalReceiveLength());

    if (!permutation_necessary)
      return postAndWait(space, exports, imports);

    Kokkos::View<Record *, MemorySpace> permuted_exports(
        Kokkos::view_alloc(
            space, Kokkos::WithoutInitializing,
            "Vornex::Distributor::doPostsAndWaits::permuted_exports"),
        exports.size());
    applyInversePermutation(space, _permute, exports, permuted_exports);
    postAndWait(space, permuted_exports, imports);
  }

private:
  // Positions [first, second) of a send or receive array.
  using Range = Kokkos::pair<std::size_t, std::size_t>;

  // The positions of this rank in the destinations and in the sources, -1
  // each when the plan sends nothing to this rank. That block never leaves
  // the device: postAndWait stages the send positions before it and after it
  // only, and copyReceived copies it from the send array directly. The count
  // exchange gives every rank back the count it sent to itself, so a built
  // plan that sends to this rank also lists it among the sources, with a
  // block of the same size.
  Kokkos::pair<int, int> ownBlocks(int rank) const
  {
    auto const self_destination =
        std::find(_destinations.begin(), _destinations.end(), rank);
    int const same_rank_destination =
        self_destination == _destinations.end()
            ? -1
            : static_cast<int>(self_destination - _destinations.begin());
    int same_rank_source = -1;
    if (same_rank_destination != -1)
    {
      auto const it = std::find(_sources.begin(), _sources.end(), rank);
      VORNEX_ASSERT(it != _sources.end());
      same_rank_source = static_cast<int>(it - _sources.begin());
    }
    return {same_rank_destination, same_rank_source};
  }

  // The exchange proper, once the send array is in send-buffer order.
  template <class ExecutionSpace, class SendView, class ImportView>
  void postAndWait(ExecutionSpace const &space, SendView const &send,
                   ImportView const &imports) const
  {
    int rank = -1;
    MPI_Comm_rank(_comm, &rank);
    auto const [same_rank_destination, same_rank_source] = ownBlocks(rank);

    // Messages leave from host memory. The mirrors are allocated per call and
    // left uninitialised: every entry that travels is written before use.
    using Record = typename ImportView::non_const_value_type;
    Kokkos::View<Record *, Kokkos::HostSpace> send_host(
        Kokkos::view_alloc(Kokkos::WithoutInitializing,
                           send.label() + "_mirror"),
        send.size());
    if (same_rank_destination != -1)
    {
      // The block this rank sends to itself never leaves the device: only
      // the send positions before it and after it are staged.
      Range const before(0, _dest_offsets[same_rank_destination]);
      Range const after(_dest_offsets[same_rank_destination + 1],
                        _dest_offsets.back());
      Kokkos::deep_copy(space, Kokkos::subview(send_host, before),
                        Kokkos::subview(send, before));
      Kokkos::deep_copy(space, Kokkos::subview(send_host, after),
                        Kokkos::subview(send, after));
    }
    else
    {
      Kokkos::deep_copy(space, send_host, send);
    }

    // Nothing is copied into the receive mirror: the messages fill it.
    Kokkos::View<Record *, Kokkos::HostSpace> imports_host(
        Kokkos::view_alloc(Kokkos::WithoutInitializing,
                           imports.label() + "_mirror"),
        imports.size());

    // One request per message: a block beyond the message limit takes more
    // than the room reserved here. MPI writes each handle during its call,
    // so the vector may grow afterwards.
    std::vector<MPI_Request> requests;
    requests.reserve(_destinations.size() + _sources.size());

    // The receives are posted first, to overlap the copies to the host.
    postBlocks(MPI_Irecv, _sources, _src_offsets, imports_host.data(), rank,
               requests);

    // The sends read the staged copies, so they wait for them; the receives
    // above did not need to.
    space.fence(
        "Vornex::Distributor::doPostsAndWaits (data ready before sending)");
    postBlocks(MPI_Isend, _destinations, _dest_offsets, send_host.data(),
               rank, requests);

    // A rank without partners makes no call at all.
    if (!requests.empty())
      MPI_Waitall(static_cast<int>(requests.size()), requests.data(),
                  MPI_STATUSES_IGNORE);

    copyReceived(space, send, imports, imports_host, same_rank_destination,
                 same_rank_source);
  }

  // Makes the call post (MPI_Irecv or MPI_Isend) for every message piece of
  // the block of each partner but this rank, in the partners' order, and
  // appends the requests. Defined below the class.
  template <class Post, class Record>
  void postBlocks(Post post, std::vector<int> const &partners,
                  std::vector<std::uint64_t> const &offsets, Record *records,
                  int rank, std::vector<MPI_Request> &requests) const;

  // Fills imports once every message has landed in the receive mirror: this
  // rank's own block goes device to device, and the copies from the host
  // skip it. Waits for the copies, which read the mirror.
  template <class ExecutionSpace, class SendView, class ImportView,
            class HostImports>
  void copyReceived(ExecutionSpace const &space, SendView const &send,
                    ImportView const &imports, HostImports const &imports_host,
                    int same_rank_destination, int same_rank_source) const
  {
    if (same_rank_destination != -1)
    {
      VORNEX_ASSERT((_src_offsets[same_rank_source + 1] - _src_offsets[same_rank_source]) == (_dest_offsets[same_rank_destination + 1] - _dest_offsets[same_rank_destination]));
      Kokkos::deep_copy(
          space,
          Kokkos::subview(imports, Range(_src_offsets[same_rank_source],
                                         _src_offsets[same_rank_source + 1])),
          Kokkos::subview(send,
                          Range(_dest_offsets[same_rank_destination],
                                _dest_offsets[same_rank_destination + 1])));
      Range const before(0, _src_offsets[same_rank_source]);
      Range const after(_src_offsets[same_rank_source + 1],
                        _src_offsets.back());
      Kokkos::deep_copy(space, Kokkos::subview(imports, before),
                        Kokkos::subview(imports_host, before));
      Kokkos::deep_copy(space, Kokkos::subview(imports, after),
                        Kokkos::subview(imports_host, after));
    }
    else
    {
      Kokkos::deep_copy(space, imports, imports_host);
    }

    space.fence("Vornex::Distributor::doPostsAndWaits (host receive buffer "
                "must outlive the copy)");
  }

  // Count exchange and receive layout, shared by both builders. The count
  // array has one entry per rank of the communicator, so a destination
  // outside it, or one listed twice (whose second count would overwrite the
  // first), is rejected here, before any rank is told about this plan; the
  // other ranks then wait in the exchange, as they would for any rank that
  // fails before a collective call.
  void preparePointToPointCommunication()
  {
    Kokkos::Profiling::ScopedRegion guard(
        "Vornex::Distributor::preparePointToPointCommunication");

    int comm_size = 0;
    MPI_Comm_size(_comm, &comm_size);

    for (int const destination : _destinations)
      VORNEX_ASSERT(0 <= destination && destination < comm_size);
    auto sorted_destinations = _destinations;
    std::sort(sorted_destinations.begin(), sorted_destinations.end());
    bool const one_run_per_destination =
        std::adjacent_find(sorted_destinations.begin(),
                           sorted_destinations.end()) ==
        sorted_destinations.end();
    VORNEX_ASSERT(one_run_per_destination);

    std::vector<std::uint64_t> counts(comm_size, 0);
    for (std::size_t k = 0; k < _destinations.size(); ++k)
      counts[_destinations[k]] = _dest_offsets[k + 1] - _dest_offsets[k];

    MPI_Alltoall(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, counts.data(), 1,
                 MPI_UINT64_T, _comm);

    _src_offsets.push_back(0);
    for (int j = 0; j < comm_size; ++j)
      if (counts[j] != 0)
      {
        _sources.push_back(j);
        _src_offsets.push_back(_src_offsets.back() + counts[j]);
      }
  }

  static constexpr int message_tag = 123;

  MPI_Comm _comm;
  Kokkos::View<std::uint64_t *, MemorySpace> _permute;
  std::vector<std::uint64_t> _dest_offsets;
  std::vector<std::uint64_t> _src_offsets;
  std::vector<int> _sources;
  std::vector<int> _destinations;
};

template <class MemorySpace>
template <class ExecutionSpace, class Ranks>
std::uint64_t
Distributor<MemorySpace>::createFromSends(ExecutionSpace const &space,
                                          Ranks const &ranks)
{
  static_assert(Kokkos::is_view_v<Ranks> && Ranks::rank() == 1);
  static_assert(std::is_same_v<typename Ranks::non_const_value_type, int>,
                "destination ranks are int");
  static_assert(
      Kokkos::SpaceAccessibility<ExecutionSpace, MemorySpace>::accessible,
      "the execution space cannot access this memory");

  Kokkos::Profiling::ScopedRegion guard(
      "Vornex::Distributor::createFromSends");

  // A second build would append to the receive layout of the first.
  VORNEX_ASSERT(_src_offsets.empty());

  int const n = ranks.extent(0);
  if (n == 0)
  {
    _destinations.clear();
    _dest_offsets = {0};
  }
  else
  {
    auto const [min_rank, max_rank] = KokkosExt::minmax_reduce(space, ranks);
    if (min_rank == max_rank)
    {
      // One destination: the caller's array is the send buffer as it is.
      _destinations = {min_rank};
      _dest_offsets = {0, static_cast<std::uint64_t>(n)};
    }
    else
    {
      KokkosExt::reallocWithoutInitializing(space, _permute, n);
      sortAndDetermineBufferLayout(space, ranks, _permute, _destinations,
                                   _dest_offsets);
    }
  }

  preparePointToPointCommunication();
  return _src_offsets.back();
}

// Block k lies at positions offsets[k] to offsets[k + 1] - 1 of records.
// The sources come in ascending rank order, the destinations in send-buffer
// order: descending ranks for a per-item plan, block order for a batched
// one. MPI keeps the order of messages between one pair of ranks with one
// tag, so the pieces of a block land in order, at consecutive positions.
template <class MemorySpace>
template <class Post, class Record>
void Distributor<MemorySpace>::postBlocks(
    Post post, std::vector<int> const &partners,
    std::vector<std::uint64_t> const &offsets, Record *records, int rank,
    std::vector<MPI_Request> &requests) const
{
  for (std::size_t k = 0; k < partners.size(); ++k)
  {
    if (partners[k] == rank)
      continue;
    auto *const block = reinterpret_cast<char *>(records + offsets[k]);
    forEachMessagePiece(
        (offsets[k + 1] - offsets[k]) * sizeof(Record), max_message_bytes,
        [&](std::uint64_t offset, std::uint64_t length) {
          requests.emplace_back();
          post(block + offset, static_cast<int>(length), MPI_BYTE,
               partners[k], message_tag, _comm, &requests.back());
        });
  }
}

} // namespace Vornex::Details
