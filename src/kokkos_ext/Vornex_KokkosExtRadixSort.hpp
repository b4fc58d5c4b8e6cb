#pragma once

#include <Vornex_KokkosExtHugePages.hpp>

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace Vornex::Details::KokkosExt
{

// A stable sort of integer keys with a companion array of values, for
// execution spaces without a vendor sort (the host backends).
//
// The input is split on its leading digit in parallel, and each bucket is
// then sorted by one work item:
//  - Only the bits in which the keys differ take part: the leading bits that
//    all keys share are never visited, and a digit that all keys of a bucket
//    share costs one read and no move.
//  - The split scatters each contiguous block of the input into its own
//    slots of every bucket, so that equal keys keep their order. Its digit
//    (eight to eleven bits) is wide enough that a bucket of evenly spread
//    keys holds a few thousand elements, well within a core's cache.
//  - A work item splits its bucket once more, in cache, into a buffer of its
//    own, so that with evenly spread keys each part holds a few elements;
//    insertion sort finishes the parts while it writes them to the caller's
//    arrays. Each element is thus moved three times. Longer parts (many
//    keys close together) are sorted by least-significant-digit passes.
//  - A bucket too long for a core's cache is split again, in parallel, on
//    its own leading digit.
// Keys and values travel together as packed records in the scratch array,
// so that every scatter writes one stream per bucket rather than two. The
// values are moved as bytes and may be any bitwise-copyable record.

// The unsigned image of a key whose numeric order is the key's order: the
// sign bit of a signed key is flipped, so that negative keys come first.
template <class Key>
struct RadixKey
{
  static_assert(std::is_integral_v<Key> && !std::is_same_v<Key, bool>,
                "the radix sort orders integer keys");
  using Bits = std::make_unsigned_t<Key>;
  static constexpr int width = sizeof(Key) * CHAR_BIT;

  KOKKOS_FUNCTION static Bits bits(Key key)
  {
    auto const u = static_cast<Bits>(key);
    if constexpr (std::is_signed_v<Key>)
      return u ^ (Bits(1) << (width - 1));
    else
      return u;
  }
};

// Digits of the least-significant-digit passes over long parts: eleven bits
// for parts long enough to repay the larger histograms (five passes cover 55
// bits where eight-bit digits need seven), eight bits below that.
inline constexpr int radix_narrow_digit_bits = 8;
inline constexpr int radix_wide_digit_bits = 11;
inline constexpr std::size_t radix_wide_digit_length = 8192;
// The split digit has eight to eleven bits: wider when the input is long, so
// that buckets stay small enough for the cache; wider digits would scatter
// into more streams than the translation buffers hold.
inline constexpr int radix_min_split_bits = 8;
inline constexpr int radix_max_split_bits = 11;
// What one work item's two working copies of a bucket may occupy: about half
// a core's level-2 cache.
inline constexpr std::size_t radix_cache_bytes = std::size_t(1) << 20;
// Each bucket is split once more, in cache, on at most this many bits.
inline constexpr int radix_bucket_split_bits = 11;
// The split aims at buckets of this length, so that the bucket's own split
// leaves parts of a few elements when the keys are evenly spread.
inline constexpr std::size_t radix_bucket_length = std::size_t(1) << 13;
// Below this length insertion sort beats the counting passes.
inline constexpr std::size_t radix_insertion_length = 32;
// The parallel split cuts its range into at most this many blocks per
// thread, and this many in all: each block reads the counts of all blocks to
// find its own slots.
inline constexpr int radix_blocks_per_thread = 4;
inline constexpr int radix_max_blocks = 256;
// A block of the parallel split holds at least this many elements, so that
// short inputs do not pay for the histograms of idle blocks. Inputs no
// longer than one block are sorted by a single work item.
inline constexpr std::size_t radix_min_block = std::size_t(1) << 14;

// The caller's arrays: keys and values apart.
template <class Key, class Value>
struct RadixSplitArrays
{
  Key *keys;
  Value *values;

  KOKKOS_FUNCTION Key key(std::size_t i) const { return keys[i]; }
  KOKKOS_FUNCTION Value value(std::size_t i) const { return values[i]; }
  KOKKOS_FUNCTION void store(std::size_t i, Key const &key,
                             Value const &value) const
  {
    keys[i] = key;
    values[i] = value;
  }
  KOKKOS_FUNCTION RadixSplitArrays shifted(std::size_t offset) const
  {
    return {keys + offset, values + offset};
  }
};

// Scratch storage: each key directly followed by its value, without padding.
template <class Key, class Value>
struct RadixPackedArray
{
  static constexpr std::size_t record = sizeof(Key) + sizeof(Value);
  unsigned char *bytes;

  KOKKOS_FUNCTION Key key(std::size_t i) const
  {
    Key key;
    std::memcpy(&key, bytes + i * record, sizeof(Key));
    return key;
  }
  KOKKOS_FUNCTION Value value(std::size_t i) const
  {
    Value value;
    std::memcpy(&value, bytes + i * record + sizeof(Key), sizeof(Value));
    return value;
  }
  KOKKOS_FUNCTION void store(std::size_t i, Key const &key,
                             Value const &value) const
  {
    std::memcpy(bytes + i * record, &key, sizeof(Key));
    std::memcpy(bytes + i * record + sizeof(Key), &value, sizeof(Value));
  }
  KOKKOS_FUNCTION RadixPackedArray shifted(std::size_t offset) const
  {
    return {bytes + offset * record};
  }
};

// Moves element i of `from`, whose key is already loaded, to slot j of `to`.
template <class Key, class Value, class From, class To>
KOKKOS_FUNCTION void radixMove(From const &from, std::size_t i, To const &to,
                               std::size_t j, Key const &key)
{
  if constexpr (std::is_same_v<From, RadixPackedArray<Key, Value>> &&
                std::is_same_v<To, RadixPackedArray<Key, Value>>)
  {
    (void)key;
    std::memcpy(to.bytes + j * From::record, from.bytes + i * From::record,
                From::record);
  }
  else
    to.store(j, key, from.value(i));
}

template <class Key, class Value, class From, class To>
KOKKOS_FUNCTION void radixCopy(From const &from, To const &to,
                               std::size_t length)
{
  for (std::size_t i = 0; i < length; ++i)
    radixMove<Key, Value>(from, i, to, i, from.key(i));
}

// Stable in-place insertion sort of a short range.
template <class Key, class Value>
KOKKOS_FUNCTION void radixInsertionSort(RadixSplitArrays<Key, Value> data,
                                        std::size_t length)
{
  for (std::size_t i = 1; i < length; ++i)
  {
    auto const key = data.keys[i];
    auto const bits = RadixKey<Key>::bits(key);
    if (!(bits < RadixKey<Key>::bits(data.keys[i - 1])))
      continue;
    auto const value = data.values[i];
    std::size_t j = i;
    do
    {
      data.keys[j] = data.keys[j - 1];
      data.values[j] = data.values[j - 1];
      --j;
    } while (j > 0 && bits < RadixKey<Key>::bits(data.keys[j - 1]));
    data.keys[j] = key;
    data.values[j] = value;
  }
}

// Stable insertion sort of a short range from `source` into `output`, which
// do not overlap: each element is inserted into the sorted prefix that has
// already been written.
template <class Key, class Value, class Source>
KOKKOS_FUNCTION void radixInsertionSortInto(Source const &source,
                                            RadixSplitArrays<Key, Value> output,
                                            std::size_t length)
{
  for (std::size_t i = 0; i < length; ++i)
  {
    auto const key = source.key(i);
    auto const bits = RadixKey<Key>::bits(key);
    std::size_t j = i;
    for (; j > 0 && bits < RadixKey<Key>::bits(output.keys[j - 1]); --j)
    {
      output.keys[j] = output.keys[j - 1];
      output.values[j] = output.values[j - 1];
    }
    output.store(j, key, source.value(i));
  }
}

// Moves the elements from `from` to `to`, stably ordered by their digit
// (key bits >> shift) & mask. offsets holds the digit's histogram, mask + 1
// counters, and ends up holding the end of each digit's run.
template <class Key, class Value, class From, class To>
KOKKOS_FORCEINLINE_FUNCTION void
radixScatterByDigit(From const &from, To const &to, std::size_t length,
                    int shift, unsigned mask, unsigned *offsets)
{
  unsigned running = 0;
  for (unsigned b = 0; b <= mask; ++b)
  {
    auto const c = offsets[b];
    offsets[b] = running;
    running += c;
  }
  for (std::size_t i = 0; i < length; ++i)
  {
    auto const key = from.key(i);
    auto const j = offsets[(RadixKey<Key>::bits(key) >> shift) & mask]++;
    radixMove<Key, Value>(from, i, to, j, key);
  }
}

// One counting pass on the digit of DigitBits bits at `shift`: offsets holds
// the digit's histogram and is consumed.
template <int DigitBits, class Key, class Value, class From, class To>
KOKKOS_FUNCTION void radixBucketPass(From const &from, To const &to,
                                     std::size_t length, int shift,
                                     unsigned *offsets)
{
  radixScatterByDigit<Key, Value>(from, to, length, shift,
                                  (1u << DigitBits) - 1, offsets);
}

// The most digits of either width that a least-significant-digit sort may
// need.
template <class Key>
inline constexpr int radix_max_digits =
    (RadixKey<Key>::width + radix_narrow_digit_bits - 1) /
    radix_narrow_digit_bits;

// The counters of a least-significant-digit sort with either width.
template <class Key>
inline constexpr std::size_t radix_lsd_counters = std::max<std::size_t>(
    std::size_t(radix_max_digits<Key>) << radix_narrow_digit_bits,
    std::size_t((RadixKey<Key>::width + radix_wide_digit_bits - 1) /
                radix_wide_digit_bits)
        << radix_wide_digit_bits);

// The counters of one work item: the bucket's own split, then those of a
// least-significant-digit sort of one part.
template <class Key>
inline constexpr std::size_t radix_bucket_counters =
    (std::size_t(1) << radix_bucket_split_bits) + radix_lsd_counters<Key>;

// Sorts a range on its bits [0, bits) by least-significant-digit passes of
// DigitBits bits within one work item and writes it to `output`. The passes
// go from `source` to `first`, then back and forth between `first` and
// `second`, and the last one writes `output`. `first` differs from `source`;
// `second` may be `source`, which the first pass frees.
template <int DigitBits, class Key, class Value>
KOKKOS_FUNCTION void radixLsdSort(RadixPackedArray<Key, Value> source,
                                  RadixPackedArray<Key, Value> first,
                                  RadixPackedArray<Key, Value> second,
                                  RadixSplitArrays<Key, Value> output,
                                  std::size_t length, int bits,
                                  unsigned *counters)
{
  using Bits = typename RadixKey<Key>::Bits;
  constexpr unsigned mask = (1u << DigitBits) - 1;
  constexpr int max_digits = radix_max_digits<Key>;

  // The histograms do not depend on the order of the keys, so one read gives
  // those of every pass.
  int const num_digits = (bits + DigitBits - 1) / DigitBits;
  auto counts = [counters](int d) { return counters + (d << DigitBits); };
  for (std::size_t c = 0; c < (std::size_t(num_digits) << DigitBits); ++c)
    counters[c] = 0;
  for (std::size_t i = 0; i < length; ++i)
  {
    Bits const u = RadixKey<Key>::bits(source.key(i));
    for (int d = 0; d < num_digits; ++d)
      ++counts(d)[(u >> (d * DigitBits)) & mask];
  }

  // A digit that every key shares leaves the order as it is.
  Bits const key0 = RadixKey<Key>::bits(source.key(0));
  int passes[max_digits];
  int num_passes = 0;
  for (int d = 0; d < num_digits; ++d)
    if (counts(d)[(key0 >> (d * DigitBits)) & mask] != length)
      passes[num_passes++] = d;

  auto pass = [&](auto const &from, auto const &to, int p) {
    radixBucketPass<DigitBits, Key, Value>(
        from, to, length, passes[p] * DigitBits, counts(passes[p]));
  };
  if (num_passes == 0)
  {
    radixCopy<Key, Value>(source, output, length);
    return;
  }
  if (num_passes == 1)
  {
    pass(source, output, 0);
    return;
  }
  pass(source, first, 0);
  bool in_first = true;
  for (int p = 1; p < num_passes - 1; ++p)
  {
    if (in_first)
      pass(first, second, p);
    else
      pass(second, first, p);
    in_first = !in_first;
  }
  if (in_first)
    pass(first, output, num_passes - 1);
  else
    pass(second, output, num_passes - 1);
}

// Sorts a part of a bucket on its bits [0, bits) into `output`: the part is
// in `source`, and `first` and `second` are as in radixLsdSort.
template <class Key, class Value>
KOKKOS_FUNCTION void radixSortPart(RadixPackedArray<Key, Value> source,
                                   RadixPackedArray<Key, Value> first,
                                   RadixPackedArray<Key, Value> second,
                                   RadixSplitArrays<Key, Value> output,
                                   std::size_t length, int bits,
                                   unsigned *counters)
{
  if (bits == 0)
    radixCopy<Key, Value>(source, output, length);
  else if (length <= radix_insertion_length)
    radixInsertionSortInto(source, output, length);
  else if (length >= radix_wide_digit_length)
    radixLsdSort<radix_wide_digit_bits>(source, first, second, output, length,
                                        bits, counters);
  else
    radixLsdSort<radix_narrow_digit_bits>(source, first, second, output,
                                          length, bits, counters);
}

// Sorts one bucket on its bits [0, bits) within one work item and writes it
// to `output`. The bucket is in `source`, which is either its slice of the
// scratch array (`spare`) or `output` itself; `buffer` is the work item's
// own, as long as the bucket, and `counters` holds
// radix_bucket_counters<Key> entries.
//
// The bucket is split once more on its leading varying digit, into the
// buffer; with evenly spread keys the parts are then a few elements long and
// are finished by insertion sort, so that most elements are moved three
// times in all. Longer parts are sorted by least-significant-digit passes.
template <class Key, class Value, class Source>
KOKKOS_FUNCTION void radixSortBucket(Source const &source,
                                     RadixPackedArray<Key, Value> spare,
                                     RadixPackedArray<Key, Value> buffer,
                                     RadixSplitArrays<Key, Value> output,
                                     std::size_t length, int bits,
                                     unsigned *counters)
{
  constexpr bool in_output =
      std::is_same_v<Source, RadixSplitArrays<Key, Value>>;
  // About two elements per part when the keys are evenly spread.
  int const split_bits =
      std::clamp(static_cast<int>(std::bit_width(length)) - 2, 4,
                 radix_bucket_split_bits);
  unsigned const parts = 1u << split_bits;
  unsigned const mask = parts - 1;

  if (bits == 0 || length <= radix_insertion_length)
  {
    if constexpr (in_output)
    {
      if (bits > 0)
        radixInsertionSort(output, length);
    }
    else if (bits > 0)
      radixInsertionSortInto(source, output, length);
    else
      radixCopy<Key, Value>(source, output, length);
    return;
  }

  // The leading digit in which the keys differ; the digits above it cost one
  // read each.
  unsigned *const ends = counters;
  int shift;
  for (;;)
  {
    shift = bits > split_bits ? bits - split_bits : 0;
    for (unsigned d = 0; d < parts; ++d)
      ends[d] = 0;
    for (std::size_t i = 0; i < length; ++i)
      ++ends[(RadixKey<Key>::bits(source.key(i)) >> shift) & mask];
    auto const d0 = (RadixKey<Key>::bits(source.key(0)) >> shift) & mask;
    if (ends[d0] != length)
      break;
    bits = shift;
    if (bits == 0)
    {
      if constexpr (!in_output)
        radixCopy<Key, Value>(source, output, length);
      return;
    }
  }

  radixScatterByDigit<Key, Value>(source, buffer, length, shift, mask, ends);
  // Each part now lies in the buffer, and its slice of `spare` is free
  // (the bucket left it in the scatter, or never was there).
  unsigned begin = 0;
  for (unsigned d = 0; d < parts; ++d)
  {
    auto const end = ends[d];
    if (end == begin)
      continue;
    auto const part = end - begin;
    if (part == 1)
      output.store(begin, buffer.key(begin), buffer.value(begin));
    else
      radixSortPart(buffer.shifted(begin), spare.shifted(begin),
                    buffer.shifted(begin), output.shifted(begin), part, shift,
                    counters + (1u << radix_bucket_split_bits));
    begin = end;
  }
}

// The bits of the keys of a range, or-ed and and-ed: the keys differ in
// exactly the bits where the two disagree.
template <class Key, class Source>
struct RadixVaryingBits
{
  using Bits = typename RadixKey<Key>::Bits;
  Source _source;

  KOKKOS_FUNCTION void operator()(std::size_t i, Bits &any,
                                  Bits &all) const
  {
    auto const u = RadixKey<Key>::bits(_source.key(i));
    any |= u;
    all &= u;
  }
};

// The blocks of a parallel split: the range [begin, begin + length) cut into
// num_blocks nearly equal contiguous blocks, and the split digit.
struct RadixSplit
{
  std::size_t begin;
  std::size_t length;
  int num_blocks;
  int shift;
  int digit_bits;

  KOKKOS_FUNCTION std::size_t first(int b) const
  {
    return begin + length * b / num_blocks;
  }
  KOKKOS_FUNCTION int buckets() const { return 1 << digit_bits; }
};

// Counts, per block, the keys of each bucket of the split digit. The first
// read of the input (FirstRead) also stores, per block, the or and the and of
// the keys' bits; the split of a later range needs the histogram only.
template <class Key, class Source, bool FirstRead = false>
struct RadixSplitHistogram
{
  using Bits = typename RadixKey<Key>::Bits;
  Source _source;
  std::size_t *_counts; // [block][bucket]
  RadixSplit _split;
  Bits *_any_all = nullptr; // [block][or, and], on the first read

  KOKKOS_FUNCTION void operator()(int b) const
  {
    auto const buckets = _split.buckets();
    auto *const counts = _counts + std::size_t(b) * buckets;
    for (int d = 0; d < buckets; ++d)
      counts[d] = 0;
    auto const mask = buckets - 1;
    auto const shift = _split.shift;
    auto const last = _split.first(b + 1);
    Bits any = 0;
    Bits all = ~Bits(0);
    for (auto i = _split.first(b); i < last; ++i)
    {
      auto const u = RadixKey<Key>::bits(_source.key(i));
      if constexpr (FirstRead)
      {
        any |= u;
        all &= u;
      }
      ++counts[(u >> shift) & mask];
    }
    if constexpr (FirstRead)
    {
      _any_all[2 * b] = any;
      _any_all[2 * b + 1] = all;
    }
  }
};

// Scatters each block into its slots of every bucket. The first slot of
// block b in bucket d follows all keys of the smaller buckets and the keys
// of bucket d in the blocks before b: this order is what keeps the split
// stable. Each block derives its own offsets from all counts and then
// counts up in its own row; block 0 also records the bucket bounds.
template <class Key, class Value, class Source, class Target>
struct RadixSplitScatter
{
  Source _source;
  Target _target;
  std::size_t const *_counts; // [block][bucket]
  std::size_t *_offsets;      // [block][bucket]
  std::size_t *_bounds;       // buckets + 1 entries
  RadixSplit _split;

  KOKKOS_FUNCTION void operator()(int b) const
  {
    auto const buckets = _split.buckets();
    auto *const next = _offsets + std::size_t(b) * buckets;
    auto running = _split.begin;
    for (int d = 0; d < buckets; ++d)
    {
      if (b == 0)
        _bounds[d] = running;
      for (int other = 0; other < _split.num_blocks; ++other)
      {
        if (other == b)
          next[d] = running;
        running += _counts[std::size_t(other) * buckets + d];
      }
    }
    if (b == 0)
      _bounds[buckets] = running;

    auto const mask = buckets - 1;
    auto const shift = _split.shift;
    auto const first = _split.first(b);
    auto const last = _split.first(b + 1);
    for (auto i = first; i < last; ++i)
    {
      auto const key = _source.key(i);
      radixMove<Key, Value>(
          _source, i, _target,
          next[(RadixKey<Key>::bits(key) >> shift) & mask]++, key);
    }
  }
};

template <class Key, class Value>
struct RadixCopyBack
{
  RadixPackedArray<Key, Value> _from;
  RadixSplitArrays<Key, Value> _to;

  KOKKOS_FUNCTION void operator()(std::size_t i) const
  {
    _to.store(i, _from.key(i), _from.value(i));
  }
};

// A bucket left for one work item: its elements [begin, end) are in the
// scratch array unless in_output is set, and it is sorted on bits [0, bits).
struct RadixBucketTask
{
  std::size_t begin;
  std::size_t end;
  int bits;
  bool in_output;
};

template <class ExecutionSpace, class Key, class Value>
struct RadixSortBuckets
{
  RadixSplitArrays<Key, Value> _output;
  RadixPackedArray<Key, Value> _scratch;
  RadixPackedArray<Key, Value> _buffers;
  std::size_t _buffer_length;
  unsigned *_counters;
  RadixBucketTask const *_tasks;
  Kokkos::Experimental::UniqueToken<ExecutionSpace> _token;

  template <class Source>
  KOKKOS_FUNCTION void sort(Source const &source, RadixBucketTask const &task,
                            int id) const
  {
    radixSortBucket(
        source, _scratch.shifted(task.begin),
        _buffers.shifted(id * _buffer_length), _output.shifted(task.begin),
        task.end - task.begin, task.bits,
        _counters + id * radix_bucket_counters<Key>);
  }

  KOKKOS_FUNCTION void operator()(int t) const
  {
    auto const task = _tasks[t];
    auto const id = _token.acquire();
    if (task.in_output)
      sort(_output.shifted(task.begin), task, id);
    else
      sort(_scratch.shifted(task.begin), task, id);
    _token.release(id);
  }
};

// Hands the pages of a slice of a host array back to the system. Releasing a
// large array takes the kernel long, page by page, in the one thread that
// frees it; returning the pages first in slices, one per thread, spreads
// that work, and the final release then finds them gone. A hint only: the
// contents of the slice are lost, which is why it runs once the array is no
// longer read.
struct RadixReleasePages
{
  unsigned char *_bytes;
  std::size_t _size;
  int _slices;

  void operator()(int s) const
  {
#if defined(__linux__) && defined(MADV_DONTNEED)
    constexpr std::uintptr_t page = 4096;
    auto const base = reinterpret_cast<std::uintptr_t>(_bytes);
    auto const first = (base + _size * s / _slices + page - 1) & ~(page - 1);
    auto const last = (base + _size * (s + 1) / _slices) & ~(page - 1);
    if (last > first)
      madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
#else
    (void)s;
#endif
  }
};

// Scratch arrays at least this large are released in parallel slices.
inline constexpr std::size_t radix_release_bytes = std::size_t(1) << 24;

// The host side of one radixSortByKey call, step by step: the first read of
// the keys, the parallel splits into buckets, the sort of the buckets and the
// release of the scratch array. The object owns the work arrays of the call;
// radixSortByKey runs the steps in order.
template <class ExecutionSpace, class Key, class Value>
class RadixSortByKey
{
  using MemorySpace = typename ExecutionSpace::memory_space;
  using Bits = typename RadixKey<Key>::Bits;
  using Arrays = RadixSplitArrays<Key, Value>;
  using Packed = RadixPackedArray<Key, Value>;
  using BlockPolicy =
      Kokkos::RangePolicy<ExecutionSpace, Kokkos::Schedule<Kokkos::Dynamic>,
                          Kokkos::IndexType<int>>;

  static constexpr int max_buckets = 1 << radix_max_split_bits;

public:
  // Allocates the block counts, which every parallel split reuses.
  RadixSortByKey(ExecutionSpace const &space, Key *keys, Value *values,
                 std::size_t n)
      : _space(space)
      , _output{keys, values}
      , _n(n)
      // A few blocks per thread, handed out as threads come free, so that a
      // thread that the system holds back delays the others less.
      , _max_blocks(std::min(
            radix_blocks_per_thread * std::max(1, space.concurrency()),
            radix_max_blocks))
      , _counts(Kokkos::view_alloc(space, Kokkos::WithoutInitializing,
                                   "Vornex::KokkosExt::sortByKey::block_counts"),
                std::size_t(_max_blocks) * max_buckets)
  {}

  // Sorts and returns once the sort has finished.
  void run()
  {
    // The first read of the keys finds the bits in which they differ and, on
    // the guess that they use their leading bit or the one below (as Morton
    // codes and hashes do), counts the keys of the leading split digit. A
    // short input skips it: its one work item finds the leading varying
    // digit itself.
    RadixSplit const guess{0, _n, numBlocks(_n),
                           RadixKey<Key>::width - splitBits(_n),
                           splitBits(_n)};
    int bits = RadixKey<Key>::width;
    if (_n > radix_min_block)
    {
      bits = firstRead(guess);
      if (bits == 0)
      {
        _space.fence("Vornex::KokkosExt::sortByKey (all keys equal)");
        return;
      }
    }

    allocateScratch();
    if (_n <= radix_min_block)
      _tasks.push_back({0, _n, bits, true});
    else
      splitIntoBuckets(guess, bits);
    if (!_tasks.empty())
      sortBuckets();
    releaseScratch();
    _space.fence("Vornex::KokkosExt::sortByKey (sorted)");
  }

private:
  // A range still to split: in_output tells where its elements are, and
  // bits how many low bits vary, when known (-1 otherwise).
  struct Pending
  {
    std::size_t begin;
    std::size_t end;
    bool in_output;
    int bits;
  };

  int numBlocks(std::size_t length) const
  {
    return static_cast<int>(std::clamp<std::size_t>(
        length / radix_min_block, 1, std::size_t(_max_blocks)));
  }

  // Wide enough that the buckets of evenly spread keys fit in cache.
  static int splitBits(std::size_t length)
  {
    return std::clamp(
        static_cast<int>(std::bit_width((length - 1) / radix_bucket_length)),
        radix_min_split_bits, radix_max_split_bits);
  }

  // The number of low bits in which the keys of [begin, end) differ; all keys
  // of the range share every bit above.
  template <class Source>
  int varyingBits(Source const &source, std::size_t begin,
                  std::size_t end) const
  {
    Bits any = 0;
    Bits all = 0;
    Kokkos::parallel_reduce(
        "Vornex::KokkosExt::sortByKey::varying_bits",
        Kokkos::RangePolicy<ExecutionSpace>(_space, begin, end),
        RadixVaryingBits<Key, Source>{source}, Kokkos::BOr<Bits>(any),
        Kokkos::BAnd<Bits>(all));
    return static_cast<int>(std::bit_width(static_cast<Bits>(any ^ all)));
  }

  // The first pass over the whole input: the guessed split's histogram in
  // the block counts, and the number of low bits in which the keys differ.
  int firstRead(RadixSplit const &guess)
  {
    Kokkos::View<Bits *, MemorySpace> any_all(
        Kokkos::view_alloc(_space, Kokkos::WithoutInitializing,
                           "Vornex::KokkosExt::sortByKey::varying_bits"),
        2 * guess.num_blocks);
    Kokkos::parallel_for(
        "Vornex::KokkosExt::sortByKey::first_pass",
        BlockPolicy(_space, 0, guess.num_blocks).set_chunk_size(1),
        RadixSplitHistogram<Key, Arrays, true>{_output, _counts.data(), guess,
                                               any_all.data()});
    auto const any_all_host =
        Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, any_all);
    Bits any = 0;
    Bits all = ~Bits(0);
    for (int b = 0; b < guess.num_blocks; ++b)
    {
      any |= any_all_host(2 * b);
      all &= any_all_host(2 * b + 1);
    }
    return static_cast<int>(std::bit_width(static_cast<Bits>(any ^ all)));
  }

  void allocateScratch()
  {
    _scratch_bytes = Kokkos::View<unsigned char *, MemorySpace>(
        Kokkos::view_alloc(_space, Kokkos::WithoutInitializing,
                           "Vornex::KokkosExt::sortByKey::scratch"),
        _n * Packed::record);
    adviseHugePages(_scratch_bytes);
    _scratch = Packed{_scratch_bytes.data()};
    _cache_length = std::max<std::size_t>(
        radix_cache_bytes / (2 * Packed::record), 2 * radix_insertion_length);
  }

  // Splits the input, in parallel, until every bucket fits in a core's
  // cache and is left as a task for one work item. The first split is the
  // guessed one when the keys vary in their leading bit or the one below,
  // so that the first read's histogram serves; every other range is split on
  // its own leading varying digit.
  void splitIntoBuckets(RadixSplit const &guess, int bits)
  {
    _offsets = Kokkos::View<std::size_t *, MemorySpace>(
        Kokkos::view_alloc(_space, Kokkos::WithoutInitializing,
                           "Vornex::KokkosExt::sortByKey::block_offsets"),
        std::size_t(_max_blocks) * max_buckets);
    _bounds = Kokkos::View<std::size_t *, MemorySpace>(
        Kokkos::view_alloc(_space, Kokkos::WithoutInitializing,
                           "Vornex::KokkosExt::sortByKey::bucket_bounds"),
        max_buckets + 1);
    _bounds_host = Kokkos::create_mirror_view(_bounds);

    if (RadixKey<Key>::width - bits <= 1)
      scatter(_output, _scratch, guess, false);
    else
      _pending.push_back({0, _n, true, bits});

    while (!_pending.empty())
    {
      auto const range = _pending.back();
      _pending.pop_back();
      if (range.in_output)
        splitRange(_output, _scratch, range);
      else
        splitRange(_scratch, _output, range);
    }
    _offsets = {};
    _bounds = {};
    _bounds_host = {};
  }

  // Splits one pending range on its leading varying digit, from source to
  // target; a range whose keys are all equal is sorted already and only
  // comes back to the output.
  template <class Source, class Target>
  void splitRange(Source const &source, Target const &target,
                  Pending const &range)
  {
    int const range_bits = range.bits >= 0
                               ? range.bits
                               : varyingBits(source, range.begin, range.end);
    if (range_bits == 0)
    {
      if (!range.in_output)
        Kokkos::parallel_for(
            "Vornex::KokkosExt::sortByKey::copy_back",
            Kokkos::RangePolicy<ExecutionSpace>(_space, range.begin,
                                                range.end),
            RadixCopyBack<Key, Value>{_scratch, _output});
      return;
    }
    auto const length = range.end - range.begin;
    int const digit_bits = std::min(range_bits, splitBits(length));
    RadixSplit const split{range.begin, length, numBlocks(length),
                           range_bits - digit_bits, digit_bits};
    Kokkos::parallel_for(
        "Vornex::KokkosExt::sortByKey::split_histogram",
        BlockPolicy(_space, 0, split.num_blocks).set_chunk_size(1),
        RadixSplitHistogram<Key, Source>{source, _counts.data(), split});
    scatter(source, target, split, !range.in_output);
  }

  // The scatter of a split whose histogram is in the block counts. Buckets
  // that fit in cache become tasks; longer ones wait for a split of their
  // own.
  template <class Source, class Target>
  void scatter(Source const &source, Target const &target,
               RadixSplit const &split, bool to_output)
  {
    Kokkos::parallel_for(
        "Vornex::KokkosExt::sortByKey::split_scatter",
        BlockPolicy(_space, 0, split.num_blocks).set_chunk_size(1),
        RadixSplitScatter<Key, Value, Source, Target>{
            source, target, _counts.data(), _offsets.data(), _bounds.data(),
            split});
    Kokkos::deep_copy(_space, _bounds_host, _bounds);
    _space.fence("Vornex::KokkosExt::sortByKey (bucket bounds to host)");
    for (int d = 0; d < split.buckets(); ++d)
    {
      auto const begin = _bounds_host(d);
      auto const end = _bounds_host(d + 1);
      if (begin == end)
        continue;
      if (end - begin <= _cache_length)
        _tasks.push_back({begin, end, split.shift, to_output});
      else
        _pending.push_back({begin, end, to_output, -1});
    }
  }

  // The bucket finish: every task sorted by one work item, with a buffer and
  // counters of its own.
  void sortBuckets()
  {
    // Largest buckets first, so that no work item starts a long one last.
    std::sort(_tasks.begin(), _tasks.end(),
              [](RadixBucketTask const &a, RadixBucketTask const &b) {
                return a.end - a.begin > b.end - b.begin;
              });
    Kokkos::View<RadixBucketTask *, Kokkos::HostSpace,
                 Kokkos::MemoryTraits<Kokkos::Unmanaged>>
        tasks_host(_tasks.data(), _tasks.size());
    Kokkos::View<RadixBucketTask *, MemorySpace> tasks_view(
        Kokkos::view_alloc(_space, Kokkos::WithoutInitializing,
                           "Vornex::KokkosExt::sortByKey::bucket_tasks"),
        _tasks.size());
    Kokkos::deep_copy(_space, tasks_view, tasks_host);

    Kokkos::Experimental::UniqueToken<ExecutionSpace> token(_space);
    auto const buffer_length = _tasks.front().end - _tasks.front().begin;
    Kokkos::View<unsigned char *, MemorySpace> buffers(
        Kokkos::view_alloc(_space, Kokkos::WithoutInitializing,
                           "Vornex::KokkosExt::sortByKey::buffers"),
        std::size_t(token.size()) * buffer_length * Packed::record);
    Kokkos::View<unsigned *, MemorySpace> counters(
        Kokkos::view_alloc(_space, Kokkos::WithoutInitializing,
                           "Vornex::KokkosExt::sortByKey::bucket_counters"),
        std::size_t(token.size()) * radix_bucket_counters<Key>);
    Kokkos::parallel_for(
        "Vornex::KokkosExt::sortByKey::sort_buckets",
        BlockPolicy(_space, 0, _tasks.size()).set_chunk_size(1),
        RadixSortBuckets<ExecutionSpace, Key, Value>{
            _output, _scratch, Packed{buffers.data()}, buffer_length,
            counters.data(), tasks_view.data(), token});
  }

  void releaseScratch()
  {
    if constexpr (std::is_same_v<MemorySpace, Kokkos::HostSpace>)
    {
      if (_scratch_bytes.size() >= radix_release_bytes)
      {
        int const slices = std::max(1, _space.concurrency());
        Kokkos::parallel_for(
            "Vornex::KokkosExt::sortByKey::release_scratch",
            Kokkos::RangePolicy<ExecutionSpace>(_space, 0, slices),
            RadixReleasePages{_scratch_bytes.data(), _scratch_bytes.size(),
                              slices});
      }
    }
  }

  ExecutionSpace _space;
  Arrays _output;
  std::size_t _n;
  int _max_blocks;
  Kokkos::View<std::size_t *, MemorySpace> _counts;
  Kokkos::View<unsigned char *, MemorySpace> _scratch_bytes;
  Packed _scratch{nullptr};
  std::size_t _cache_length = 0;
  std::vector<RadixBucketTask> _tasks;
  // The state of the parallel splits, when the input needs them.
  Kokkos::View<std::size_t *, MemorySpace> _offsets;
  Kokkos::View<std::size_t *, MemorySpace> _bounds;
  decltype(Kokkos::create_mirror_view(_bounds)) _bounds_host;
  std::vector<Pending> _pending;
};

// Sorts n keys and their values, both contiguous arrays in memory that the
// execution space can access, stably by ascending key. Returns once the sort
// has finished.
template <class ExecutionSpace, class Key, class Value>
void radixSortByKey(ExecutionSpace const &space, Key *keys, Value *values,
                    std::size_t n)
{
  static_assert(std::is_trivially_copyable_v<Value>,
                "the values are moved as plain bytes");
  if (n < 2)
  {
    space.fence("Vornex::KokkosExt::sortByKey (nothing to reorder)");
    return;
  }
  RadixSortByKey<ExecutionSpace, Key, Value>(space, keys, values, n).run();
}

} // namespace Vornex::Details::KokkosExt
