/*
 * Tests the MPI exchange plan: what it delivers, which messages it sends, how it lays out its send
 * buffer and which arguments it rejects. The exchange patterns are plain functions of rank and
 * communicator size, so each rank works out locally what the others send it and compares that with
 * what arrived. A plan is first built with createFromSends, which returns the number of imports,
 * and then used by exchange. Replacement MPI functions at the end log calls through a global
 * pointer that is set while a recorder lives. Tests on MPI_COMM_WORLD need all ranks to take the
 * same steps, because the count exchange is collective.
 */
#include <Vornex_Distributor.hpp>
#include <Vornex_Exception.hpp>

#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestErrors.hpp>
#include <Vornex_TestMPI.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;
using Vornex::Details::Distributor;
using VornexTest::commRank;
using VornexTest::commSize;
using VornexTest::errorOf;
using VornexTest::toDevice;
using VornexTest::toHost;

// The MPI calls made while a recorder is alive. The calls are caught through
// MPI's profiling interface (the definitions at the end of this file) and
// forwarded unchanged.
struct MpiCall
{
  // The wrappers at the end of the file fill this struct by position, so the order of the fields
  // must stay in step with their initializer lists. Trailing fields that a call doesn't have keep
  // the defaults below.
  enum Kind
  {
    Isend,
    Irecv,
    Waitall,
    Alltoall
  } kind;
  // The destination for Isend, the source for Irecv; -1 for the two calls that have no single
  // partner.
  int peer = -1; // Isend, Irecv
  int tag = -1;  // Isend, Irecv
  int count = 0; // message length; requests of Waitall; receive count
  MPI_Datatype type = MPI_DATATYPE_NULL; // of the message, or received
  MPI_Comm comm = MPI_COMM_NULL;
  bool in_place = false; // Alltoall
  MPI_Datatype send_type = MPI_DATATYPE_NULL; // Alltoall
};

// Null while nothing is being recorded. It points into the recorder that is alive, so it is never
// left set after that recorder ends.
std::vector<MpiCall> *recorded_mpi_calls = nullptr;

// Switches recording on for its own lifetime. There is one global pointer, so recorders must not
// overlap: a second one would take over the log, and its end would stop recording for both.
// Copying is deleted because the destructor of a copy would clear the pointer while the first
// object is still in use.
class MpiCallRecorder
{
public:
  MpiCallRecorder() { recorded_mpi_calls = &_calls; }
  ~MpiCallRecorder() { recorded_mpi_calls = nullptr; }
  MpiCallRecorder(MpiCallRecorder const &) = delete;
  MpiCallRecorder &operator=(MpiCallRecorder const &) = delete;
  std::vector<MpiCall> const &calls() const { return _calls; }

private:
  std::vector<MpiCall> _calls;
};

// Called by each MPI wrapper before it forwards, so the log holds the calls in the order they were
// made.
void record(MpiCall const &call)
{
  // The wrappers replace the MPI functions for the whole program, so they also run where no
  // recorder is alive.
  if (recorded_mpi_calls)
    recorded_mpi_calls->push_back(call);
}

// A record of N bytes: no padding, any size, so that records whose size is
// not a multiple of 4 or 8 cross ranks too.
template <int N>
struct Bytes
{
  // An array of unsigned char has alignment 1, so sizeof(Bytes<N>) is exactly N and the byte
  // counts expected of messages can be computed from it.
  unsigned char b[N];
  bool operator==(Bytes const &) const = default;
};

// The record that rank `source` gives to its item `item`: every rank can
// build every other rank's records, so each checks what it received.
template <class Record>
Record makeRecord(int source, int item)
{
  // The branch must be chosen at compile time, since an int has no member b. The ints are distinct
  // for fewer than 100000 items per rank: item 7 of rank 2 is 200007.
  if constexpr (std::is_same_v<Record, int>)
    return source * 100000 + item;
  else
  {
    // The loop writes every byte, so nothing uninitialized is sent. Values wrap modulo 256; for
    // source 1, item 2 the first bytes are 37 + 22 + 0 + 1 = 60, then 65, 70. The step of 5 from
    // byte to byte makes shifted bytes show up.
    Record r;
    for (int k = 0; k < (int)sizeof(r.b); ++k)
      r.b[k] = static_cast<unsigned char>(source * 37 + item * 11 + k * 5 + 1);
    return r;
  }
}

// Builds the complete text of a failed check, to be compared as a whole. For example,
// failure("offsets.empty()", 147) ends in "Vornex_Distributor:147.", so moving that check within
// its header breaks the comparison.
std::string failure(std::string const &condition, int line)
{
  return "Vornex exception: " + condition +
         ", failed at src/distributed/detail/Vornex_Distributor:" +
         std::to_string(line) + ".";
}

// The checks that guard the plan's domain beyond its documented ones are
// matched without their line: only the condition and the header count.
std::string failureAnyLine(std::string const &condition)
{
  // The text stops at the colon, which is the sign by which matches() knows to compare only the
  // beginning.
  return "Vornex exception: " + condition +
         ", failed at src/distributed/detail/Vornex_Distributor:";
}

// Accepts both kinds of expected text. One from failure() ends in a full stop and must be equal;
// one from failureAnyLine() ends in a colon and must be a prefix of the error.
bool matches(std::string const &error, std::string const &expected)
{
  return expected.ends_with(':') ? error.starts_with(expected)
                                 : error == expected;
}

// Per-item exchange patterns: the destinations of the items of each rank.
struct PerItemCase
{
  char const *name;
  // A function of rank and size, not a stored list, so that a receiver can also ask for the
  // destinations of every sender. It must depend on nothing else, or the ranks would disagree
  // about the pattern.
  std::vector<int> (*destinations)(int rank, int size);
};

PerItemCase const per_item_cases[] = {
    {"no items anywhere", [](int, int) { return std::vector<int>{}; }},
    {"only to itself",
     [](int rank, int) { return std::vector<int>(rank + 2, rank); }},
    {"all to the next rank",
     [](int rank, int size) {
       // With a single rank the next rank is the rank itself, and the exchange then needs no
       // messages.
       return std::vector<int>(3, (rank + 1) % size);
     }},
    {"uneven and interleaved, every third rank empty",
     [](int rank, int size) {
       // Ranks 1, 4, 7 and so on send nothing. With three ranks, rank 0 has five items and i * i %
       // 3 gives the destinations 0, 1, 1, 0, 1, so items for one rank are not adjacent and have
       // to be permuted.
       std::vector<int> d;
       if (rank % 3 != 1)
         for (int i = 0; i < 4 * rank + 5; ++i)
           d.push_back((i * i + rank) % size);
       return d;
     }},
    {"ascending and descending runs, all to rank 0 but from rank 0",
     [](int rank, int size) {
       // With three ranks, rank 0 sends to 2, 1, 0 three times over, while rank 1 sends 8 items
       // and rank 2 sends 7, all to rank 0. The item count stays positive because rank is less
       // than size.
       std::vector<int> d;
       for (int i = 0; i < 3 * size - rank; ++i)
         d.push_back(rank == 0 ? size - 1 - i % size : 0);
       return d;
     }},
};

// Batched exchange patterns: each rank's blocks, as ranks and offsets.
struct Blocks
{
  // Block b goes to ranks[b] and holds the items from offsets[b] up to, but not including,
  // offsets[b + 1]. So offsets has one entry more than ranks, even when there are no blocks.
  std::vector<int> ranks;
  std::vector<int> offsets;
};

struct BatchedCase
{
  char const *name;
  Blocks (*blocks)(int rank, int size);
};

// Turns block sizes into running offsets. The pairs {2, 2}, {0, 0}, {1, 3} become ranks {2, 0, 1}
// and offsets {0, 2, 2, 5}; an empty block shows as a repeated offset.
Blocks blocksOfSizes(std::vector<std::pair<int, int>> const &rank_and_size)
{
  // The leading 0 is there before any block is added, so an empty list still gives the one offset
  // the builder requires.
  Blocks blocks{{}, {0}};
  for (auto [r, n] : rank_and_size)
  {
    blocks.ranks.push_back(r);
    blocks.offsets.push_back(blocks.offsets.back() + n);
  }
  return blocks;
}

// Builds a batched plan over the blocks.
std::uint64_t createFromBlocks(Distributor<MemorySpace> &distributor,
                               ExecutionSpace const &space,
                               Blocks const &blocks)
{
  // The result is the number of items this rank will receive. For a plan on several ranks, each of
  // them has to make this call.
  return distributor.createFromSends(
      space, toDevice(blocks.ranks, "Test::batched_ranks"),
      toDevice(blocks.offsets, "Test::batched_offsets"));
}

BatchedCase const batched_cases[] = {
    {"no blocks", [](int, int) { return Blocks{{}, {0}}; }},
    {"descending ranks, two blocks each, empty blocks and empty runs",
     [](int rank, int size) {
       // The two blocks of a rank are adjacent, which lets them merge into one run. On rank 1 of
       // two ranks the sizes are 2 and 0 for rank 1, then 1 and 1 for rank 0. Sizes of 0 come from
       // both formulas, so a whole run can be empty too.
       std::vector<std::pair<int, int>> b;
       for (int d = size - 1; d >= 0; --d)
       {
         b.emplace_back(d, (rank + d) % 3);
         b.emplace_back(d, (rank * d + 1) % 2);
       }
       return blocksOfSizes(b);
     }},
    {"one block per rank, ascending",
     [](int rank, int size) {
       // Sizes range from 1 to 4, so no block is empty, and the order is the opposite of the
       // descending one used for per-item plans.
       std::vector<std::pair<int, int>> b;
       for (int d = 0; d < size; ++d)
         b.emplace_back(d, (d + 2 * rank) % 4 + 1);
       return blocksOfSizes(b);
     }},
    {"three blocks to the next rank, the middle one empty",
     [](int rank, int size) {
       // The empty block lies between two blocks of the same rank and must not split them: the
       // receiver gets one run of 5 items.
       int const next = (rank + 1) % size;
       return blocksOfSizes({{next, 2}, {next, 0}, {next, 3}});
     }},
};

// What `rank` receives in a per-item exchange: for each source in ascending
// order, the records of the items it sends here, in its item order.
template <class Record>
std::vector<Record> expectedImports(PerItemCase const &c, int rank, int size)
{
  // Evaluates the pattern of every source, not just this rank's own. The record carries the item's
  // index i in the source's array, so an item delivered from the wrong place or in the wrong order
  // compares unequal.
  std::vector<Record> expected;
  for (int s = 0; s < size; ++s)
  {
    auto const d = c.destinations(s, size);
    for (int i = 0; i < (int)d.size(); ++i)
      if (d[i] == rank)
        expected.push_back(makeRecord<Record>(s, i));
  }
  return expected;
}

// The same for a batched exchange: the items of the blocks sent here, in
// block order.
template <class Record>
std::vector<Record> expectedImports(BatchedCase const &c, int rank, int size)
{
  std::vector<Record> expected;
  for (int s = 0; s < size; ++s)
  {
    // Here i runs over positions in the source's whole export array, not within the block, which
    // matches the numbering recordsOf gives the exported records.
    auto const blocks = c.blocks(s, size);
    for (std::size_t b = 0; b < blocks.ranks.size(); ++b)
      if (blocks.ranks[b] == rank)
        for (int i = blocks.offsets[b]; i < blocks.offsets[b + 1]; ++i)
          expected.push_back(makeRecord<Record>(s, i));
  }
  return expected;
}

// The export array of a rank: the record at position i is the one for item i, as expectedImports
// assumes.
template <class Record>
std::vector<Record> recordsOf(int rank, int n)
{
  std::vector<Record> records;
  for (int i = 0; i < n; ++i)
    records.push_back(makeRecord<Record>(rank, i));
  return records;
}

// Exchanges one array through a built plan and returns what arrived.
template <class Record>
std::vector<Record> exchange(Distributor<MemorySpace> const &distributor,
                             int rank, int n_exports, std::uint64_t n_imports)
{
  // n_exports must be the item count the plan was built for and n_imports the value its builder
  // returned, because doPostsAndWaits rejects arrays of other lengths. With a plan on several
  // ranks, all of them must call this with the same Record.
  ExecutionSpace space;
  Kokkos::View<Record const *, MemorySpace> const exports =
      toDevice(recordsOf<Record>(rank, n_exports), "Test::exports");
  Kokkos::View<Record *, MemorySpace> imports("Test::imports", n_imports);
  distributor.doPostsAndWaits(space, exports, imports);
  return toHost(imports);
}

} // namespace

// Empty fixture that only carries the record type, so that each typed test runs once for every
// entry of RecordTypes.
template <class Record>
class DistributorRecords : public ::testing::Test
{};
using RecordTypes =
    ::testing::Types<Bytes<1>, Bytes<3>, int, Bytes<12>, Bytes<20>>;
// The record sizes are 1, 3, 4, 12 and 20 bytes.
TYPED_TEST_SUITE(DistributorRecords, RecordTypes);

TYPED_TEST(DistributorRecords, per_item_plans_deliver_every_record_in_order)
{
  using Record = TypeParam;
  MPI_Comm const comm = MPI_COMM_WORLD;
  int const rank = commRank(comm);
  int const size = commSize(comm);
  ExecutionSpace space;

  for (auto const &c : per_item_cases)
  {
    SCOPED_TRACE(c.name);
    auto const destinations = c.destinations(rank, size);
    auto const expected = expectedImports<Record>(c, rank, size);

    // Each pattern gets a new distributor, since building a second time on one that holds a plan
    // throws.
    Distributor<MemorySpace> distributor(comm);
    Kokkos::View<int const *, MemorySpace> const ranks =
        toDevice(destinations, "Test::ranks");
    // Takes part in the count exchange even if this rank has no items, because it may still
    // receive some.
    auto const n_imports = distributor.createFromSends(space, ranks);
    EXPECT_EQ(n_imports, expected.size());
    EXPECT_EQ(distributor.getTotalReceiveLength(), expected.size());
    EXPECT_EQ(distributor.getTotalSendLength(), destinations.size());

    // The records are compared in order as well as in number: sources ascending, and within a
    // source the order of its items.
    EXPECT_EQ(
        exchange<Record>(distributor, rank, destinations.size(), n_imports),
        expected);
  }
}

TYPED_TEST(DistributorRecords, batched_plans_deliver_every_record_in_order)
{
  using Record = TypeParam;
  MPI_Comm const comm = MPI_COMM_WORLD;
  int const rank = commRank(comm);
  int const size = commSize(comm);
  ExecutionSpace space;

  for (auto const &c : batched_cases)
  {
    SCOPED_TRACE(c.name);
    auto const blocks = c.blocks(rank, size);
    auto const expected = expectedImports<Record>(c, rank, size);

    Distributor<MemorySpace> distributor(comm);
    auto const n_imports = createFromBlocks(distributor, space, blocks);
    EXPECT_EQ(n_imports, expected.size());
    // Merging blocks and dropping empty ones leaves the number of items unchanged, so the total is
    // still the last offset.
    EXPECT_EQ(distributor.getTotalSendLength(),
              (std::uint64_t)blocks.offsets.back());

    EXPECT_EQ(
        exchange<Record>(distributor, rank, blocks.offsets.back(), n_imports),
        expected);
  }
}

TEST(Distributor, one_plan_serves_several_record_types)
{
  MPI_Comm const comm = MPI_COMM_WORLD;
  int const rank = commRank(comm);
  int const size = commSize(comm);
  ExecutionSpace space;
  // Index 3 is the uneven, interleaved pattern. Adding a pattern before it in the table would
  // change what this test covers.
  auto const &c = per_item_cases[3];
  auto const destinations = c.destinations(rank, size);

  Distributor<MemorySpace> distributor(comm);
  auto const n_imports = distributor.createFromSends(
      space, toDevice(destinations, "Test::ranks"));

  // The plan counts items, not bytes, so the same n and n_imports hold for records of 4, 24 and 3
  // bytes.
  int const n = destinations.size();
  EXPECT_EQ(exchange<int>(distributor, rank, n, n_imports),
            expectedImports<int>(c, rank, size));
  EXPECT_EQ(exchange<Bytes<24>>(distributor, rank, n, n_imports),
            expectedImports<Bytes<24>>(c, rank, size));
  EXPECT_EQ(exchange<Bytes<3>>(distributor, rank, n, n_imports),
            expectedImports<Bytes<3>>(c, rank, size));
}

// The count exchange is the builders' only message; the records travel as
// bytes with tag 123, one message per partner block of this size, receives
// from the sources in ascending order before sends in send-buffer order,
// never to this rank itself, and one wait for all.
TEST(Distributor, messages_have_the_agreed_format_and_order)
{
  using Record = Bytes<3>;
  MPI_Comm const comm = MPI_COMM_WORLD;
  int const rank = commRank(comm);
  int const size = commSize(comm);
  ExecutionSpace space;

  for (auto const &c : per_item_cases)
  {
    SCOPED_TRACE(c.name);
    auto const destinations = c.destinations(rank, size);

    // Expected partners: destinations descending (the per-item send order),
    // sources ascending, with their block sizes in bytes.
    std::vector<std::pair<int, int>> sends;
    // Walking the ranks downwards gives the sends in the order in which their blocks lie in the
    // send buffer.
    for (int d = size - 1; d >= 0; --d)
    {
      int const n = std::count(destinations.begin(), destinations.end(), d);
      // A rank's own items are left out, as are destinations without items. Counts are in bytes: 4
      // items of 3 bytes make a message of 12.
      if (n > 0 && d != rank)
        sends.emplace_back(d, n * (int)sizeof(Record));
    }
    std::vector<std::pair<int, int>> receives;
    // Each source's pattern is evaluated here, so the expected receives don't depend on the plan
    // under test.
    for (int s = 0; s < size; ++s)
    {
      auto const d = c.destinations(s, size);
      int const n = std::count(d.begin(), d.end(), rank);
      if (n > 0 && s != rank)
        receives.emplace_back(s, n * (int)sizeof(Record));
    }

    Distributor<MemorySpace> distributor(comm);
    std::uint64_t n_imports = 0;
    {
      // The inner scope ends this recorder before the next one starts, as both use the same global
      // pointer.
      MpiCallRecorder recorder;
      n_imports = distributor.createFromSends(
          space, toDevice(destinations, "Test::ranks"));
      ASSERT_EQ(recorder.calls().size(), 1u);
      auto const &alltoall = recorder.calls()[0];
      EXPECT_EQ(alltoall.kind, MpiCall::Alltoall);
      // With MPI_IN_PLACE the one buffer serves for sending and receiving, and MPI ignores the
      // send count and send type. That is why the receive arguments are the ones checked below.
      EXPECT_TRUE(alltoall.in_place);
      EXPECT_EQ(alltoall.send_type, MPI_DATATYPE_NULL);
      // One 64-bit count for each rank of the communicator.
      EXPECT_EQ(alltoall.count, 1);
      EXPECT_EQ(alltoall.type, MPI_UINT64_T);
      EXPECT_EQ(alltoall.comm, comm);
    }

    // Starts after the plan is built, so the count exchange is not in this log.
    MpiCallRecorder recorder;
    exchange<Record>(distributor, rank, destinations.size(), n_imports);

    // Builds the full sequence: all receives, then all sends, then one wait. A rank without
    // partners, as in the pattern that sends only to itself, must make no call at all, not even a
    // wait for zero requests.
    std::vector<MpiCall::Kind> expected_kinds(receives.size(), MpiCall::Irecv);
    expected_kinds.insert(expected_kinds.end(), sends.size(), MpiCall::Isend);
    if (!sends.empty() || !receives.empty())
      expected_kinds.push_back(MpiCall::Waitall);
    std::vector<MpiCall::Kind> kinds;
    for (auto const &call : recorder.calls())
      kinds.push_back(call.kind);
    EXPECT_EQ(kinds, expected_kinds);

    std::vector<std::pair<int, int>> posted_sends;
    std::vector<std::pair<int, int>> posted_receives;
    for (auto const &call : recorder.calls())
    {
      if (call.kind == MpiCall::Waitall)
      {
        // The wait has to cover every request, sends and receives alike. It has no peer, tag or
        // type, hence the continue.
        EXPECT_EQ(call.count, (int)(sends.size() + receives.size()));
        continue;
      }
      EXPECT_EQ(call.tag, 123);
      EXPECT_EQ(call.type, MPI_BYTE);
      EXPECT_EQ(call.comm, comm);
      (call.kind == MpiCall::Isend ? posted_sends : posted_receives)
          .emplace_back(call.peer, call.count);
    }
    // Compares partners, byte counts and order at once, since both lists were filled in the order
    // of the calls.
    EXPECT_EQ(posted_sends, sends);
    EXPECT_EQ(posted_receives, receives);
  }
}

// Blocks are cut into messages of at most 2147483647 bytes, the largest
// count of one MPI call, in order and without empty messages.
TEST(Distributor, blocks_are_cut_at_the_message_limit)
{
  using Vornex::Details::max_message_bytes;
  using Piece = std::pair<std::uint64_t, std::uint64_t>;
  std::uint64_t const m = 2147483647;
  // Stops the test if the constant differs, because every expected piece below is computed from m.
  ASSERT_EQ(max_message_bytes, m);
  struct Case
  {
    // 64 bits are needed: 3 * m is 6442450941, more than 32 bits can hold.
    std::uint64_t bytes;
    std::vector<Piece> pieces;
  };
  // Exact multiples of m must not end in an empty piece, and zero bytes give no piece at all. For
  // 2 * m + 1 the pieces start at 0, m and 2 * m, and the last is 1 byte long.
  Case const cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {m, {{0, m}}},
      {m + 1, {{0, m}, {m, 1}}},
      {2 * m + 1, {{0, m}, {m, m}, {2 * m, 1}}},
      {3 * m, {{0, m}, {m, m}, {2 * m, m}}},
  };
  for (auto const &c : cases)
  {
    std::vector<Piece> pieces;
    // The function reports offsets and lengths to a callback and takes no buffer, so blocks of
    // several gigabytes are tested without allocating them.
    Vornex::Details::forEachMessagePiece(
        c.bytes, max_message_bytes,
        [&](std::uint64_t offset, std::uint64_t length) {
          pieces.emplace_back(offset, length);
        });
    EXPECT_EQ(pieces, c.pieces) << c.bytes << " bytes";
  }
}

// The per-item send layout, without communication: destinations in
// decreasing rank order, stable within one destination.
TEST(Distributor, per_item_layout)
{
  ExecutionSpace space;
  struct Case
  {
    std::vector<int> ranks;
    std::vector<int> destinations;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> permute;
  };
  // permute[i] is the place of item i in the send buffer. For ranks {2, 0, 2, 1}, items 0 and 2 go
  // to places 0 and 1, item 3 to place 2 and item 1 to place 3, giving {0, 3, 1, 2}. The offsets
  // {0, 2, 3, 4} bound the blocks of ranks 2, 1 and 0. Ranks may have gaps, as no communicator
  // limits them here.
  Case const cases[] = {
      {{2, 0, 2, 1}, {2, 1, 0}, {0, 2, 3, 4}, {0, 3, 1, 2}},
      {{0, 1}, {1, 0}, {0, 1, 2}, {1, 0}},
      {{5, 3, 5, 3, 0, 5}, {5, 3, 0}, {0, 3, 5, 6}, {0, 3, 1, 4, 5, 2}},
      {{7, 7, 9}, {9, 7}, {0, 1, 3}, {1, 2, 0}},
  };
  for (auto const &c : cases)
  {
    auto const ranks = toDevice(c.ranks, "Test::ranks");
    Kokkos::View<std::uint64_t *, MemorySpace> permute("Test::permute",
                                                       c.ranks.size());
    // Both outputs must be empty on entry; the next test shows the failures otherwise.
    std::vector<int> destinations;
    std::vector<std::uint64_t> offsets;
    Vornex::Details::sortAndDetermineBufferLayout(space, ranks, permute,
                                                  destinations, offsets);
    EXPECT_EQ(destinations, c.destinations);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(toHost(permute), c.permute);
    EXPECT_EQ(toHost(ranks), c.ranks) << "the caller's ranks are kept";
  }
}

TEST(Distributor, per_item_layout_rejects_bad_arguments)
{
  ExecutionSpace space;
  auto const ranks = toDevice(std::vector<int>{1, -1, 1, 0}, "Test::ranks");
  Kokkos::View<std::uint64_t *, MemorySpace> permute("Test::permute", 4);
  // The vectors are taken by value, so every call starts from exactly the contents written at the
  // call. The permutation is a generic parameter because a subview can have another type than the
  // view.
  auto const layout = [&](auto permutation, std::vector<int> destinations,
                          std::vector<std::uint64_t> offsets) {
    return errorOf([&] {
      Vornex::Details::sortAndDetermineBufferLayout(space, ranks, permutation,
                                                    destinations, offsets);
    });
  };
  // Each call breaks one precondition and meets the others, so the error can come from that check
  // alone.
  EXPECT_EQ(layout(permute, {3}, {}), failure("unique_ranks.empty()", 146));
  EXPECT_EQ(layout(permute, {}, {0}), failure("offsets.empty()", 147));
  EXPECT_EQ(layout(Kokkos::subview(permute, Kokkos::make_pair(0, 3)), {}, {}),
            failure("permute.extent(0) == ranks.extent(0)", 148));
  // A negative rank beside other ranks is never placed.
  EXPECT_EQ(layout(permute, {}, {}),
            failure("offsets.back() == "
                    "static_cast<std::uint64_t>(ranks.size())",
                    198));
}

// The batched send layout, without communication: adjacent blocks of one
// rank merge, empty runs disappear, the block order stays.
TEST(Distributor, batched_layout)
{
  ExecutionSpace space;
  struct Case
  {
    std::vector<int> ranks;
    std::vector<int> offsets;
    std::vector<int> destinations;
    std::vector<std::uint64_t> dest_offsets;
  };
  // In {2, 0, 0, 2} the two blocks of rank 0 merge, but rank 2 keeps two separate runs. The layout
  // accepts that; it is building a plan from such blocks that fails. When all blocks are empty,
  // the result is no destinations and the single offset 0.
  Case const cases[] = {
      {{3, 3, 1}, {0, 2, 2, 5}, {3, 1}, {0, 2, 5}},
      {{3, 1, 4}, {0, 2, 2, 5}, {3, 4}, {0, 2, 5}},
      {{1, 2}, {0, 0, 4}, {2}, {0, 4}},
      {{}, {0}, {}, {0}},
      {{0, 0, 0}, {0, 0, 0, 0}, {}, {0}},
      {{2, 0, 0, 2}, {0, 1, 2, 3, 4}, {2, 0, 2}, {0, 1, 3, 4}},
  };
  for (auto const &c : cases)
  {
    std::vector<int> destinations;
    std::vector<std::uint64_t> offsets;
    Vornex::Details::determineBufferLayout(
        space, toDevice(c.ranks, "Test::batched_ranks"),
        toDevice(c.offsets, "Test::batched_offsets"), destinations, offsets);
    EXPECT_EQ(destinations, c.destinations);
    EXPECT_EQ(offsets, c.dest_offsets);
  }
}

TEST(Distributor, batched_layout_rejects_bad_arguments)
{
  ExecutionSpace space;
  // The outputs are by value here as well, so contents given at the call reach the layout and
  // nothing carries over to the next call.
  auto const layout = [&](std::vector<int> const &ranks,
                          std::vector<int> const &batched_offsets,
                          std::vector<int> destinations,
                          std::vector<std::uint64_t> offsets) {
    return errorOf([&] {
      Vornex::Details::determineBufferLayout(
          space, toDevice(ranks, "Test::batched_ranks"),
          toDevice(batched_offsets, "Test::batched_offsets"), destinations,
          offsets);
    });
  };
  auto const off_by_one =
      failure("batched_ranks.size() + 1 == batched_offsets.size()", 53);
  // Two ranks need three offsets. The next call has no ranks and no offsets and fails in the same
  // way, since even zero blocks need one offset.
  EXPECT_EQ(layout({1, 2}, {0, 2}, {}, {}), off_by_one);
  EXPECT_EQ(layout({}, {}, {}, {}), off_by_one);
  EXPECT_EQ(layout({1}, {0, 2}, {1}, {}), failure("unique_ranks.empty()", 54));
  EXPECT_EQ(layout({1}, {0, 2}, {}, {0}), failure("offsets.empty()", 55));
}

// A destination outside the communicator has no entry in the count array; it
// is rejected on the rank that names it, before the count exchange. The
// communicator here is this rank alone, so a rank >= 1 is out of range and
// no other rank waits for the failing one.
TEST(Distributor, out_of_range_destinations_throw_before_any_message)
{
  MPI_Comm const comm = MPI_COMM_SELF;
  ExecutionSpace space;
  auto const out_of_range =
      failureAnyLine("0 <= destination && destination < comm_size");

  struct PerItem
  {
    std::vector<int> ranks;
    std::string error;
  };
  // Where every item names the same negative rank, the range check reports it. A negative rank
  // mixed with a valid one fails earlier, in the layout: for {0, -1} one item is placed, and the
  // last offset 1 differs from the 2 ranks.
  PerItem const per_item[] = {
      {{1}, out_of_range},
      {{0, 3, 0}, out_of_range},
      {{-1, -1}, out_of_range},
      {{-4}, out_of_range},
      {{0, -1},
       failure("offsets.back() == static_cast<std::uint64_t>(ranks.size())",
               198)},
  };
  for (auto const &c : per_item)
  {
    Distributor<MemorySpace> distributor(comm);
    MpiCallRecorder recorder;
    auto const error = errorOf([&] {
      distributor.createFromSends(space, toDevice(c.ranks, "Test::ranks"));
    });
    EXPECT_TRUE(matches(error, c.error)) << error;
    // An empty log shows that the failure came before the count exchange.
    EXPECT_TRUE(recorder.calls().empty());
  }

  struct Batched
  {
    Blocks blocks;
    std::string error;
  };
  // In the last entry the empty block of rank 7 disappears but still keeps the two blocks of rank
  // 0 apart, so two runs of one destination remain. The complaint is about those runs, not about
  // rank 7 being out of range.
  Batched const batched[] = {
      {blocksOfSizes({{0, 2}, {1, 1}}), out_of_range},
      {blocksOfSizes({{-1, 3}}), out_of_range},
      // The rank of a block that sends nothing is never used.
      {blocksOfSizes({{0, 2}, {7, 0}, {0, 1}}),
       failureAnyLine("one_run_per_destination")},
  };
  for (auto const &c : batched)
  {
    Distributor<MemorySpace> distributor(comm);
    MpiCallRecorder recorder;
    auto const error =
        errorOf([&] { createFromBlocks(distributor, space, c.blocks); });
    EXPECT_TRUE(matches(error, c.error)) << error;
    EXPECT_TRUE(recorder.calls().empty());
  }

  // The same blocks, valid, build a plan.
  Distributor<MemorySpace> distributor(comm);
  // Rank 7 is out of range but has no items. The 2 items go to this rank itself, so it also
  // receives 2.
  auto const blocks = blocksOfSizes({{0, 2}, {7, 0}});
  EXPECT_EQ(createFromBlocks(distributor, space, blocks), 2u);
}

// Two separate runs of one rank in a batched plan would send two blocks
// where the receiver counts one. Every rank passes such blocks, so every
// rank throws and none waits in the count exchange.
TEST(Distributor, batched_rank_with_two_runs_throws_before_any_message)
{
  MPI_Comm const comm = MPI_COMM_WORLD;
  int const size = commSize(comm);
  // With one rank, size - 1 is 0 as well, so all three blocks would merge into a single run and
  // nothing would throw.
  if (size == 1)
    GTEST_SKIP() << "needs two ranks to separate the runs of one";
  ExecutionSpace space;
  // With two ranks the block order is 0, 1, 0.
  auto const blocks = blocksOfSizes({{0, 1}, {size - 1, 2}, {0, 1}});

  Distributor<MemorySpace> distributor(comm);
  MpiCallRecorder recorder;
  auto const error =
      errorOf([&] { createFromBlocks(distributor, space, blocks); });
  EXPECT_TRUE(matches(error, failureAnyLine("one_run_per_destination")))
      << error;
  EXPECT_TRUE(recorder.calls().empty());
}

// Length mismatches are caught before any message; every rank passes the
// same wrong lengths, so no rank is left waiting.
TEST(Distributor, arrays_of_the_wrong_length_throw_before_any_message)
{
  MPI_Comm const comm = MPI_COMM_WORLD;
  int const rank = commRank(comm);
  int const size = commSize(comm);
  ExecutionSpace space;

  // Every rank sends two items to every rank, in rank order: a permutation
  // whenever there are two ranks.
  std::vector<int> destinations;
  for (int i = 0; i < 2 * size; ++i)
    destinations.push_back(i % size);
  Distributor<MemorySpace> distributor(comm);
  auto const n_imports = distributor.createFromSends(
      space, toDevice(destinations, "Test::ranks"));
  // Each of the size ranks, this one included, sends two items here.
  ASSERT_EQ(n_imports, 2u * size);
  int const n = destinations.size();

  Kokkos::View<int *, MemorySpace> short_exports("Test::exports", n - 1);
  Kokkos::View<int *, MemorySpace> exports("Test::exports", n);
  Kokkos::View<int *, MemorySpace> short_imports("Test::imports",
                                                 n_imports - 1);
  Kokkos::View<int *, MemorySpace> imports("Test::imports", n_imports);

  MpiCallRecorder recorder;
  // The checks run in a fixed order. With several ranks there is a permutation, and its length
  // check comes first; with one rank there is none, and the comparison with the total send length
  // reports the error.
  EXPECT_EQ(errorOf([&] {
              distributor.doPostsAndWaits(space, short_exports, imports);
            }),
            size > 1 ? failure("!permutation_necessary || exports.size() == "
                               "_permute.size()",
                               314)
                     : failure("exports.size() == getTotalSendLength()", 315));
  EXPECT_EQ(errorOf([&] {
              distributor.doPostsAndWaits(space, exports, short_imports);
            }),
            failure("imports.size() == getTotalReceiveLength()", 316));
  // Must come before the exchange below, whose own calls land in the same log.
  EXPECT_TRUE(recorder.calls().empty());

  // The plan is still usable.
  EXPECT_EQ(exchange<int>(distributor, rank, n, n_imports).size(), n_imports);
}

TEST(Distributor, a_plan_is_built_once)
{
  // This rank alone, so a build that throws leaves no other rank waiting.
  MPI_Comm const comm = MPI_COMM_SELF;
  ExecutionSpace space;
  auto const ranks = toDevice(std::vector<int>{0, 0}, "Test::ranks");
  auto const no_ranks = toDevice(std::vector<int>{}, "Test::ranks");
  // One offset and no ranks is a valid empty batch, so the failure of the batched rebuild below
  // isn't a length mismatch.
  auto const one_offset = toDevice(std::vector<int>{0}, "Test::offsets");

  // The totals are not zero on a plan that was never built; asking for them throws.
  Distributor<MemorySpace> unbuilt(comm);
  auto error = errorOf([&] { unbuilt.getTotalSendLength(); });
  EXPECT_TRUE(matches(error, failureAnyLine("!_dest_offsets.empty()")))
      << error;
  error = errorOf([&] { unbuilt.getTotalReceiveLength(); });
  EXPECT_TRUE(matches(error, failureAnyLine("!_src_offsets.empty()")))
      << error;

  Distributor<MemorySpace> per_item(comm);
  EXPECT_EQ(per_item.createFromSends(space, ranks), 2u);
  MpiCallRecorder recorder;
  // Even a build without items is refused once a plan exists.
  error = errorOf([&] { per_item.createFromSends(space, no_ranks); });
  EXPECT_TRUE(matches(error, failureAnyLine("_src_offsets.empty()")))
      << error;
  // The batched builder stops at a different check: its layout finds the destination list of the
  // first build still filled.
  EXPECT_EQ(errorOf([&] {
              per_item.createFromSends(space, no_ranks, one_offset);
            }),
            failure("unique_ranks.empty()", 54));
  EXPECT_TRUE(recorder.calls().empty());
  // The failed rebuilds left the first plan's receive offsets as they were.
  EXPECT_EQ(per_item.getTotalReceiveLength(), 2u);
}

// A batched build needs a plan without a permutation; a per-item build over
// two ranks leaves one.
TEST(Distributor, batched_build_on_a_permuting_plan_throws)
{
  MPI_Comm const comm = MPI_COMM_WORLD;
  int const size = commSize(comm);
  if (size == 1)
    GTEST_SKIP() << "a permutation needs two destination ranks";
  ExecutionSpace space;
  Distributor<MemorySpace> distributor(comm);
  // Every rank sends one item to rank 1 and one to rank 0. Two destinations mean a permutation is
  // stored, and rank 1 exists because of the skip above.
  distributor.createFromSends(
      space, toDevice(std::vector<int>{1, 0}, "Test::ranks"));

  MpiCallRecorder recorder;
  // The blocks are a valid empty batch, so only the state of the plan can cause the error. All
  // ranks throw alike, before the count exchange.
  EXPECT_EQ(errorOf([&] {
              createFromBlocks(distributor, space, Blocks{{}, {0}});
            }),
            failure("_permute.extent(0) == 0", 232));
  EXPECT_TRUE(recorder.calls().empty());
}

// The labels of the builders' kernels, their regions and the exchange's
// fences and temporary.
TEST(Distributor, regions_kernels_and_fences)
{
  using Kind = VornexTest::LabelRecorder::Kind;
  MPI_Comm const comm = MPI_COMM_WORLD;
  int const rank = commRank(comm);
  int const size = commSize(comm);
  ExecutionSpace space;

  // With three ranks the destinations are 0, 1, 2, 0, 1, 2, 0: every rank occurs and rank 0 once
  // more than the others. With one rank all items go to rank 0.
  std::vector<int> destinations;
  for (int i = 0; i < 2 * size + 1; ++i)
    destinations.push_back(i % size);
  auto const ranks = toDevice(destinations, "Test::ranks");
  auto const exports = toDevice(recordsOf<int>(rank, destinations.size()),
                                "Test::exports");

  Distributor<MemorySpace> distributor(comm);
  // Created after the inputs and the distributor, so that the log begins with the build itself.
  VornexTest::LabelRecorder labels;
  auto const n_imports = distributor.createFromSends(space, ranks);

  auto const count = [](std::vector<std::string> const &names,
                        std::string const &name) {
    return std::count(names.begin(), names.end(), name);
  };
  // The permutation is allocated, under its label, only for two or more
  // destinations.
  EXPECT_EQ(labels.contains(Kind::Allocation, "Vornex::Distributor::permute"),
            size > 1);
  auto const kernels = labels.kernels();
  // The layout runs this kernel once per distinct destination, and there are size of them. With a
  // single destination the sorting step is left out, so the count is 0 and its region is missing
  // from the list below.
  EXPECT_EQ(count(kernels, "Vornex::Distributor::process_biggest_rank_items"),
            size > 1 ? size : 0);
  // Regions are logged in order, with "pop" at each end. The layout opens and closes inside
  // createFromSends, then the preparation does, and the last "pop" closes the builder.
  std::vector<std::string> const expected_regions =
      size > 1 ? std::vector<std::string>{
                     "Vornex::Distributor::createFromSends",
                     "Vornex::Distributor::sortAndDetermineBufferLayout",
                     "pop",
                     "Vornex::Distributor::preparePointToPointCommunication",
                     "pop", "pop"}
               : std::vector<std::string>{
                     "Vornex::Distributor::createFromSends",
                     "Vornex::Distributor::preparePointToPointCommunication",
                     "pop", "pop"};
  EXPECT_EQ(labels.regions(), expected_regions);

  // Drops the labels of the build, so the checks below see the exchange alone.
  labels.clear();
  Kokkos::View<int *, MemorySpace> imports("Test::imports", n_imports);
  distributor.doPostsAndWaits(space, exports, imports);
  EXPECT_EQ(labels.regions().front(), "Vornex::Distributor::doPostsAndWaits");
  EXPECT_EQ(labels.regions().back(), "pop");
  // Kokkos issues fences under its own labels too; keeping those with the distributor's prefix
  // makes the list independent of them.
  std::vector<std::string> fences;
  for (auto const &name : labels.names(Kind::Fence))
    if (name.rfind("Vornex::Distributor::", 0) == 0)
      fences.push_back(name);
  // Compared in order. MPI knows nothing of pending Kokkos kernels, so the send data must be
  // complete before it is posted. The second fence keeps the host buffer from being freed while a
  // copy may still be reading it.
  EXPECT_EQ(fences, (std::vector<std::string>{
                        "Vornex::Distributor::doPostsAndWaits (data ready "
                        "before sending)",
                        "Vornex::Distributor::doPostsAndWaits (host receive "
                        "buffer must outlive the copy)"}));
  // Without a permutation the exports already lie in send order, so no reordered copy is
  // allocated.
  EXPECT_EQ(labels.contains(
                Kind::Allocation,
                "Vornex::Distributor::doPostsAndWaits::permuted_exports"),
            size > 1);
  // Kokkos labels a mirror with the view's name plus "_mirror". Finding the allocation shows that
  // the receive buffer is separate from imports, even where the memory space is host memory.
  EXPECT_TRUE(labels.contains(Kind::Allocation, "Test::imports_mirror"));

  labels.clear();
  Distributor<MemorySpace> batched(comm);
  // Two adjacent blocks of 1 and 2 items, both to this rank itself. All ranks still have to get
  // here, as the build includes the count exchange.
  createFromBlocks(batched, space, Blocks{{rank, rank}, {0, 1, 3}});
  EXPECT_EQ(count(labels.kernels(),
                  "Vornex::Distributor::compact_offsets_and_ranks"),
            1);
  EXPECT_EQ(labels.regions(),
            (std::vector<std::string>{
                "Vornex::Distributor::createFromSends(batched)",
                "Vornex::Distributor::determineBufferLayout", "pop",
                "Vornex::Distributor::preparePointToPointCommunication",
                "pop", "pop"}));
}

// MPI's profiling interface: these definitions take the place of the
// library's, record the call and forward it.
extern "C" int MPI_Isend(void const *buf, int count, MPI_Datatype type,
                         int dest, int tag, MPI_Comm comm,
                         MPI_Request *request)
{
  record({MpiCall::Isend, dest, tag, count, type, comm});
  // The PMPI_ name reaches the library's own function; calling MPI_Isend here would recurse
  // without end. Returning its result keeps error codes visible to the caller.
  return PMPI_Isend(buf, count, type, dest, tag, comm, request);
}

extern "C" int MPI_Irecv(void *buf, int count, MPI_Datatype type, int source,
                         int tag, MPI_Comm comm, MPI_Request *request)
{
  // Logged when the receive is posted, so count is the size of the buffer offered, not what
  // arrived.
  record({MpiCall::Irecv, source, tag, count, type, comm});
  return PMPI_Irecv(buf, count, type, source, tag, comm, request);
}

extern "C" int MPI_Waitall(int count, MPI_Request requests[],
                           MPI_Status statuses[])
{
  // Type and communicator keep their null defaults, since a wait has neither.
  record({MpiCall::Waitall, -1, -1, count});
  return PMPI_Waitall(count, requests, statuses);
}

extern "C" int MPI_Alltoall(void const *send_buffer, int send_count,
                            MPI_Datatype send_type, void *receive_buffer,
                            int receive_count, MPI_Datatype receive_type,
                            MPI_Comm comm)
{
  // Stores the receive count and type because the send arguments mean nothing for an in-place
  // call. The send type is kept separately so that a test can check it.
  record({MpiCall::Alltoall, -1, -1, receive_count, receive_type, comm,
          send_buffer == MPI_IN_PLACE, send_type});
  return PMPI_Alltoall(send_buffer, send_count, send_type, receive_buffer,
                       receive_count, receive_type, comm);
}
