// huffman.cpp - building, describing, encoding and decoding Huffman codes.
//
// Lengths: the symbols are sorted by count as integer keys, the optimal
// lengths are computed in place over the sorted counts (three linear
// passes, no tree), and lengths over the limit are cut to it. The over-full
// Kraft sum that results is repaired on the number of codes per length, by
// lengthening the longest codes still below the limit (those of the rarest
// symbols), and any room left is handed back to the most frequent symbols,
// so the final code is complete. The work is linear apart from the sort.
#include "qarn/entropy/huffman.h"

#include <algorithm>
#include <cstring>

#include "qarn/common/bit_writer.h"
#include "qarn/common/mem.h"

namespace qarn {

namespace {

// Sorts keys of count << 8 | symbol, given in symbol order. Large sets go
// through a radix sort on the count, one byte at a time (stable, so ties
// stay in symbol order; a byte that is the same in every key is skipped):
// no data-dependent branches, where a comparison sort mispredicts about
// every other step on such keys.
void sortKeys(uint32_t* key, unsigned n) {
  if (n <= 64) {
    std::sort(key, key + n);
    return;
  }
  uint32_t spare[kHuffmanMaxSymbols];
  uint32_t* from = key;
  uint32_t* to = spare;
  for (unsigned shift = 8; shift < 32; shift += 8) {
    uint32_t start[256] = {};
    for (unsigned i = 0; i < n; ++i) start[(from[i] >> shift) & 255]++;
    if (start[(from[0] >> shift) & 255] == n) continue;
    uint32_t sum = 0;
    for (uint32_t& c : start) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (unsigned i = 0; i < n; ++i) to[start[(from[i] >> shift) & 255]++] = from[i];
    std::swap(from, to);
  }
  if (from != key) std::memcpy(key, from, n * sizeof key[0]);
}

}  // namespace

unsigned buildHuffmanLengths(const uint32_t* counts, unsigned symbolCount, unsigned maxBits,
                             uint8_t* lengths) noexcept {
  // Leaves in ascending order of count, ties by symbol: one integer key
  // each (counts are below 2^24, so count and symbol fit 32 bits).
  uint32_t key[kHuffmanMaxSymbols];
  unsigned n = 0;
  for (unsigned s = 0; s < symbolCount; ++s) {
    lengths[s] = 0;
    if (counts[s] != 0) key[n++] = counts[s] << 8 | s;
  }
  sortKeys(key, n);
  if (n < 2) {  // outside the contract; a lone symbol still gets a code
    if (n == 1) lengths[key[0] & 0xff] = 1;
    return n;
  }

  // Code lengths of an unlimited Huffman code, computed in place over the
  // sorted weights (Moffat and Katajainen): a first pass forms the merged
  // nodes, leaving parent links; a second sets the depth of every merged
  // node; a third hands out the leaf depths, longest to the rarest leaves.
  uint32_t a[kHuffmanMaxSymbols];
  for (unsigned i = 0; i < n; ++i) a[i] = key[i] >> 8;
  {
    a[0] += a[1];
    unsigned root = 0, leaf = 2;
    for (unsigned next = 1; next < n - 1; ++next) {
      if (leaf >= n || a[root] < a[leaf]) {
        a[next] = a[root];
        a[root++] = next;
      } else {
        a[next] = a[leaf++];
      }
      if (leaf >= n || (root < next && a[root] < a[leaf])) {
        a[next] += a[root];
        a[root++] = next;
      } else {
        a[next] += a[leaf++];
      }
    }
    a[n - 2] = 0;
    for (int next = static_cast<int>(n) - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
    int avail = 1, used = 0, depth = 0;
    int internal = static_cast<int>(n) - 2, next = static_cast<int>(n) - 1;
    while (avail > 0) {
      while (internal >= 0 && a[internal] == static_cast<uint32_t>(depth)) {
        ++used;
        --internal;
      }
      while (avail > used) {
        a[next--] = static_cast<uint32_t>(depth);
        --avail;
      }
      avail = 2 * used;
      ++depth;
      used = 0;
    }
  }

  // Limit the lengths, working on the number of leaves per length (the
  // leaves keep their order: the rarer a leaf, the longer its code). Kraft
  // sum in units of 2^-maxBits.
  uint32_t perLength[kHuffmanMaxBits + 1] = {};
  for (unsigned i = 0; i < n; ++i) perLength[std::min<uint32_t>(a[i], maxBits)]++;
  int64_t excess = -(int64_t{1} << maxBits);
  for (unsigned l = 1; l <= maxBits; ++l) excess += int64_t{perLength[l]} << (maxBits - l);
  // Too full: lengthen a code among the longest still below the limit (a
  // rarest leaf, the cheapest bit to give up), until the sum fits.
  while (excess > 0) {
    unsigned l = maxBits - 1;
    while (l > 1 && perLength[l] == 0) --l;
    if (perLength[l] == 0) break;  // more symbols than 2^maxBits: no such code
    const int64_t unit = int64_t{1} << (maxBits - l - 1);
    const uint32_t k =
        static_cast<uint32_t>(std::min<int64_t>(perLength[l], std::max<int64_t>(1, excess / unit)));
    perLength[l] -= k;
    perLength[l + 1] += k;
    excess -= k * unit;
  }
  // Room left: shorten the codes of the most frequent leaves that fit.
  for (unsigned l = 2; l <= maxBits && excess < 0; ++l) {
    const int64_t unit = int64_t{1} << (maxBits - l);
    const uint32_t k = static_cast<uint32_t>(std::min<int64_t>(perLength[l], -excess / unit));
    excess += k * unit;
    perLength[l] -= k;
    perLength[l - 1] += k;
  }
  // Whatever room remains is a multiple of the smallest unit, that of the
  // longest code: shortening longest codes always fills it exactly.
  while (excess < 0) {
    unsigned l = maxBits;
    while (perLength[l] == 0) --l;
    excess += int64_t{1} << (maxBits - l);
    perLength[l]--;
    perLength[l - 1]++;
  }
  // Hand the lengths out: the longest to the rarest leaves.
  unsigned i = 0, longest = 0;
  for (unsigned l = maxBits; l >= 1; --l) {
    if (perLength[l] && !longest) longest = l;
    for (uint32_t k = 0; k < perLength[l]; ++k) lengths[key[i++] & 0xff] = static_cast<uint8_t>(l);
  }
  return longest;
}

namespace {

// Bit reversal of every kHuffmanMaxBits-bit value: a code c of length l,
// reversed, is kReversed[c << (kHuffmanMaxBits - l)].
struct ReversedCodes {
  uint16_t v[1u << kHuffmanMaxBits];
  constexpr ReversedCodes() : v() {
    for (uint32_t i = 0; i < (1u << kHuffmanMaxBits); ++i) {
      uint32_t r = 0;
      for (unsigned b = 0; b < kHuffmanMaxBits; ++b)
        r |= ((i >> b) & 1u) << (kHuffmanMaxBits - 1 - b);
      v[i] = static_cast<uint16_t>(r);
    }
  }
};
constexpr ReversedCodes kReversed;

}  // namespace

void buildHuffmanEncoder(const uint8_t* lengths, unsigned symbolCount,
                         HuffmanEncoder& enc) noexcept {
  // Canonical codes: the first code of each length follows the last of the
  // length below, shifted.
  uint32_t perLength[kHuffmanMaxBits + 1] = {};
  for (unsigned s = 0; s < symbolCount; ++s) perLength[lengths[s]]++;
  uint32_t nextCode[kHuffmanMaxBits + 1] = {};
  uint32_t code = 0;
  for (unsigned l = 1; l <= kHuffmanMaxBits; ++l) {
    code = (code + (l > 1 ? perLength[l - 1] : 0)) << 1;
    nextCode[l] = code;
  }
  unsigned last = 0;
  for (unsigned s = 0; s < symbolCount; ++s) {
    const unsigned l = lengths[s];
    enc.length[s] = static_cast<uint8_t>(l);
    if (l) {
      enc.code[s] = kReversed.v[nextCode[l]++ << (kHuffmanMaxBits - l)];
      last = s;
    } else {
      enc.code[s] = 0;
    }
  }
  for (unsigned s = symbolCount; s < kHuffmanMaxSymbols; ++s) {
    enc.code[s] = 0;
    enc.length[s] = 0;
  }
  enc.symbolCount = last + 1;
}

size_t writeHuffmanDescription(const HuffmanEncoder& enc, uint8_t* out) noexcept {
  out[0] = static_cast<uint8_t>(enc.symbolCount - 1);
  size_t bytes = (enc.symbolCount + 1) / 2;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned lo = enc.length[2 * i];
    unsigned hi = 2 * i + 1 < enc.symbolCount ? enc.length[2 * i + 1] : 0;
    out[1 + i] = static_cast<uint8_t>(lo | (hi << 4));
  }
  return 1 + bytes;
}

uint64_t huffmanCost(const HuffmanEncoder& enc, const uint32_t* counts,
                     unsigned symbolCount) noexcept {
  uint64_t bits = 0;
  for (unsigned s = 0; s < symbolCount; ++s) bits += uint64_t{counts[s]} * enc.length[s];
  return bits;
}

size_t readHuffmanDescription(const uint8_t* src, size_t size, unsigned maxSymbols,
                              HuffmanDecoder& dec) noexcept {
  if (size < 1) return 0;
  unsigned symbolCount = src[0] + 1u;
  if (symbolCount > maxSymbols) return 0;
  size_t bytes = (symbolCount + 1) / 2;
  if (size < 1 + bytes) return 0;
  uint8_t lengths[kHuffmanMaxSymbols];
  unsigned longest = 0;
  for (unsigned s = 0; s < symbolCount; ++s) {
    uint8_t b = src[1 + s / 2];
    lengths[s] = (s & 1) ? (b >> 4) : (b & 15);
    if (lengths[s] > kHuffmanMaxBits) return 0;
    longest = std::max<unsigned>(longest, lengths[s]);
  }
  // One encoding per table: the last symbol described occurs, and the
  // spare nibble of an odd count is zero.
  if (lengths[symbolCount - 1] == 0) return 0;
  if ((symbolCount & 1) && (src[bytes] >> 4) != 0) return 0;
  const uint32_t full = 1u << longest;
  uint32_t kraft = 0;
  for (unsigned s = 0; s < symbolCount; ++s) {
    if (lengths[s]) kraft += full >> lengths[s];
  }
  // Only complete codes: every bit pattern is some symbol's code.
  if (kraft != full) return 0;

  dec.tableLog = longest;
  // The table always has 2^kHuffmanMaxBits entries, so lookups use one
  // constant mask whatever the table's longest code. An entry depends only
  // on the low `longest` bits of its index: the first 2^longest entries are
  // filled symbol by symbol, then copied up in doubling blocks. The symbols
  // go in canonical order (by length, then by value), so the code is a
  // counter and the fill loops of one length all run the same number of
  // times (a loop whose count changes from symbol to symbol mispredicts its
  // exit every time); each code's bit reversal is looked up.
  constexpr uint32_t kEntries = 1u << kHuffmanMaxBits;
  uint32_t start[kHuffmanMaxBits + 2] = {};
  for (unsigned s = 0; s < symbolCount; ++s) start[lengths[s] + 1]++;
  for (unsigned l = 1; l <= kHuffmanMaxBits + 1; ++l) start[l] += start[l - 1];
  uint16_t sorted[kHuffmanMaxSymbols];
  {
    uint32_t next[kHuffmanMaxBits + 1];
    std::memcpy(next, start, sizeof next);
    for (unsigned s = 0; s < symbolCount; ++s)
      sorted[next[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  uint32_t code = 0;
  for (unsigned l = 1; l <= longest; ++l, code <<= 1) {
    const uint32_t step = 1u << l;
    for (uint32_t k = start[l]; k < start[l + 1]; ++k, ++code) {
      const uint16_t e = static_cast<uint16_t>(sorted[k] << 4 | l);
      for (uint32_t i = kReversed.v[code << (kHuffmanMaxBits - l)]; i < full; i += step) {
        dec.entry[i] = e;
      }
    }
  }
  for (uint32_t filled = full; filled < kEntries; filled *= 2) {
    std::memcpy(dec.entry + filled, dec.entry, filled * sizeof(dec.entry[0]));
  }
  return 1 + bytes;
}

void literalHistograms(const uint8_t* src, size_t count, uint32_t counts[4][256]) noexcept {
  std::memset(counts, 0, 4 * sizeof counts[0]);
  if (count < kFourStreamMin) {
    // Four tables break the store-to-load chain on runs of equal bytes.
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      counts[0][src[i]]++;
      counts[1][src[i + 1]]++;
      counts[2][src[i + 2]]++;
      counts[3][src[i + 3]]++;
    }
    for (; i < count; ++i) counts[0][src[i]]++;
    return;
  }
  // One table per stream, the four walked side by side (which also keeps
  // the increments independent).
  const size_t seg = fourStreamSegment(count);
  const size_t last = count - 3 * seg;  // at most seg, at least seg - 3
  const uint8_t* const s1 = src + seg;
  const uint8_t* const s2 = src + 2 * seg;
  const uint8_t* const s3 = src + 3 * seg;
  size_t i = 0;
  for (; i < last; ++i) {
    counts[0][src[i]]++;
    counts[1][s1[i]]++;
    counts[2][s2[i]]++;
    counts[3][s3[i]]++;
  }
  for (; i < seg; ++i) {
    counts[0][src[i]]++;
    counts[1][s1[i]]++;
    counts[2][s2[i]]++;
  }
}

namespace {

// Coded size in bits of one stream.
uint64_t streamBits(const HuffmanEncoder& enc, const uint32_t* counts) {
  uint64_t bits = 0;
  for (unsigned s = 0; s < 256; ++s) bits += uint64_t{counts[s]} * enc.length[s];
  return bits;
}

__attribute__((always_inline)) inline void put4(BitWriter& w, const HuffmanEncoder& enc,
                                                const uint8_t* p) {
  // Four codes of at most 11 bits fit the writer's 56-bit budget.
  w.add(enc.code[p[0]], enc.length[p[0]]);
  w.add(enc.code[p[1]], enc.length[p[1]]);
  w.add(enc.code[p[2]], enc.length[p[2]]);
  w.add(enc.code[p[3]], enc.length[p[3]]);
}

size_t encodeStream(const HuffmanEncoder& enc, const uint8_t* src, size_t count, uint8_t* out) {
  BitWriter w(out);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    put4(w, enc, src + i);
    w.flush();
  }
  for (; i < count; ++i) w.add(enc.code[src[i]], enc.length[src[i]]);
  return w.finish();
}

// Four codes advance a writer by at most 6 bytes; its flush stores 8.
constexpr ptrdiff_t kPut4Reach = 6 + 8;

// Encodes stream a (na symbols) into outA and stream b (nb <= na symbols,
// at least na - 3) into outB side by side. Stream a ends exactly at outB,
// so its last flushes store byte by byte; stream b may run past its end.
// Returns false if a's size is not outB - outA.
bool encodeStreamPair(const HuffmanEncoder& enc, const uint8_t* a, size_t na, uint8_t* outA,
                      const uint8_t* b, size_t nb, uint8_t* outB, size_t* sizeB) {
  BitWriter wa(outA), wb(outB);
  size_t i = 0;
  for (; i + 4 <= nb && wa.room(outB) >= kPut4Reach; i += 4) {
    put4(wa, enc, a + i);
    put4(wb, enc, b + i);
    wa.flush();
    wb.flush();
  }
  for (; i + 4 <= nb; i += 4) {
    put4(wa, enc, a + i);
    put4(wb, enc, b + i);
    wa.flushBefore(outB);
    wb.flush();
  }
  for (size_t j = i; j < nb; ++j) wb.add(enc.code[b[j]], enc.length[b[j]]);
  *sizeB = wb.finish();
  for (; i + 4 <= na; i += 4) {
    put4(wa, enc, a + i);
    wa.flushBefore(outB);
  }
  for (; i < na; ++i) {
    wa.add(enc.code[a[i]], enc.length[a[i]]);
    wa.flushBefore(outB);
  }
  return wa.finishBefore(outB) == static_cast<size_t>(outB - outA);
}

}  // namespace

size_t huffmanEncodeLiterals(const HuffmanEncoder& enc, const uint8_t* src, size_t count,
                             const uint32_t streamCounts[4][256], uint8_t* out) noexcept {
  if (count < kFourStreamMin) return encodeStream(enc, src, count, out);
  const size_t seg = fourStreamSegment(count);
  size_t sizes[4];
  for (int k = 0; k < 4; ++k)
    sizes[k] = static_cast<size_t>((streamBits(enc, streamCounts[k]) + 7) / 8);
  for (int k = 0; k < 3; ++k) store24(out + 3 * k, static_cast<uint32_t>(sizes[k]));
  uint8_t* const start0 = out + 9;
  uint8_t* const start1 = start0 + sizes[0];
  uint8_t* const start2 = start1 + sizes[1];
  uint8_t* const start3 = start2 + sizes[2];
  // Streams 0 and 1, then 2 and 3: the second of a pair may overrun into
  // the next pair's room, which is written later.
  size_t size1 = 0, size3 = 0;
  if (!encodeStreamPair(enc, src, seg, start0, src + seg, seg, start1, &size1) ||
      size1 != sizes[1] ||
      !encodeStreamPair(enc, src + 2 * seg, seg, start2, src + 3 * seg, count - 3 * seg, start3,
                        &size3) ||
      size3 != sizes[3]) {
    return 0;
  }
  return static_cast<size_t>(start3 + size3 - out);
}

namespace {

// One step of a pair table: stores two bytes (the second is garbage when
// the entry holds one symbol), advances by the symbols decoded.
__attribute__((always_inline)) inline void decodePair(const HuffmanPairDecoder& dec, BitReader& in,
                                                      uint8_t*& o) {
  constexpr uint64_t kMask = (uint64_t{1} << kHuffmanMaxBits) - 1;
  const uint32_t e = dec.entry[in.bits() & kMask];
  store16(o, static_cast<uint16_t>(e));
  in.skip((e >> 16) & 15);
  o += e >> 24;
}

// One symbol only (the first of the entry).
__attribute__((always_inline)) inline void decodeOne(const HuffmanPairDecoder& dec, BitReader& in,
                                                     uint8_t*& o) {
  constexpr uint64_t kMask = (uint64_t{1} << kHuffmanMaxBits) - 1;
  const uint32_t e = dec.entry[in.bits() & kMask];
  *o++ = static_cast<uint8_t>(e);
  in.skip((e >> 20) & 15);
}

// Decodes up to end: pairs while 10 bytes of room remain (five lookups of at
// most 11 bits after a refill, two bytes each), then single symbols, so no
// store passes end.
inline bool decodeTail(const HuffmanPairDecoder& dec, BitReader& in, uint8_t* o, uint8_t* end) {
  while (end - o >= 10) {
    in.refill();
    decodePair(dec, in, o);
    decodePair(dec, in, o);
    decodePair(dec, in, o);
    decodePair(dec, in, o);
    decodePair(dec, in, o);
  }
  while (o < end) {
    in.refill();
    const size_t n = std::min<size_t>(5, static_cast<size_t>(end - o));
    for (size_t j = 0; j < n; ++j) decodeOne(dec, in, o);
  }
  return in.exhausted();
}

}  // namespace

void buildHuffmanPairDecoder(const HuffmanDecoder& dec, HuffmanPairDecoder& pairs) noexcept {
  constexpr uint32_t kEntries = 1u << kHuffmanMaxBits;
  // An entry depends only on the first 2 * tableLog bits: the entries below
  // that period are built, the rest copied.
  const uint32_t period = 2 * dec.tableLog < kHuffmanMaxBits ? 1u << (2 * dec.tableLog) : kEntries;
  for (uint32_t i = 0; i < period; ++i) {
    const uint32_t first = dec.entry[i];
    const uint32_t len1 = first & 15;
    // The single table depends only on its first tableLog bits, so the bits
    // after the first code, zero-filled at the top, decode the second code
    // correctly whenever it ends within the known bits.
    const uint32_t second = dec.entry[i >> len1];
    const uint32_t both = len1 + (second & 15);
    const uint32_t one = (first >> 4) | len1 << 16 | len1 << 20 | 1u << 24;
    const uint32_t two = (first >> 4) | (second >> 4) << 8 | both << 16 | len1 << 20 | 2u << 24;
    // A select, not a branch: which entries hold pairs follows no pattern.
    pairs.entry[i] = both <= kHuffmanMaxBits ? two : one;
  }
  for (uint32_t filled = period; filled < kEntries; filled *= 2) {
    std::memcpy(pairs.entry + filled, pairs.entry, filled * sizeof(pairs.entry[0]));
  }
}

bool huffmanDecodeLiterals(const HuffmanPairDecoder& dec, const uint8_t* src, size_t size,
                           uint8_t* dst, size_t count) noexcept {
  if (count < kFourStreamMin) {
    BitReader in(src, size);
    return decodeTail(dec, in, dst, dst + count);
  }
  if (size < 9) return false;
  size_t sizes[4];
  sizes[0] = load24(src);
  sizes[1] = load24(src + 3);
  sizes[2] = load24(src + 6);
  size_t used = 9 + sizes[0] + sizes[1] + sizes[2];
  if (used > size) return false;
  sizes[3] = size - used;
  const uint8_t* starts[4];
  starts[0] = src + 9;
  for (int k = 1; k < 4; ++k) starts[k] = starts[k - 1] + sizes[k - 1];

  const size_t seg = fourStreamSegment(count);
  BitReader r0(starts[0], sizes[0]), r1(starts[1], sizes[1]), r2(starts[2], sizes[2]),
      r3(starts[3], sizes[3]);
  uint8_t* o0 = dst;
  uint8_t* o1 = dst + seg;
  uint8_t* o2 = dst + 2 * seg;
  uint8_t* o3 = dst + 3 * seg;
  uint8_t* const e0 = o1;
  uint8_t* const e1 = o2;
  uint8_t* const e2 = o3;
  uint8_t* const e3 = dst + count;
  // Interleaved: four independent dependency chains keep the core busy.
  // Each round refills every reader and makes five pair lookups in each,
  // writing at most 10 bytes per stream: the round runs only while every
  // stream has that much room before its end (the next stream's start).
  // Far from every end, four rounds at a time with refills that need no
  // bounds test: a round consumes at most 55 bits (7 bytes) of a stream and
  // a refill reads 8 bytes from at most 8 bytes ahead of the bits consumed.
  constexpr ptrdiff_t kRounds = 4;
  constexpr size_t kReach = kRounds * 7 + 16;
  while (e0 - o0 >= 10 * kRounds && e1 - o1 >= 10 * kRounds && e2 - o2 >= 10 * kRounds &&
         e3 - o3 >= 10 * kRounds && r0.fastAvailable(kReach) && r1.fastAvailable(kReach) &&
         r2.fastAvailable(kReach) && r3.fastAvailable(kReach)) {
    for (int round = 0; round < kRounds; ++round) {
      r0.refillUnchecked();
      r1.refillUnchecked();
      r2.refillUnchecked();
      r3.refillUnchecked();
      for (int j = 0; j < 5; ++j) {
        decodePair(dec, r0, o0);
        decodePair(dec, r1, o1);
        decodePair(dec, r2, o2);
        decodePair(dec, r3, o3);
      }
    }
  }
  while (e0 - o0 >= 10 && e1 - o1 >= 10 && e2 - o2 >= 10 && e3 - o3 >= 10) {
    r0.refill();
    r1.refill();
    r2.refill();
    r3.refill();
    for (int j = 0; j < 5; ++j) {
      decodePair(dec, r0, o0);
      decodePair(dec, r1, o1);
      decodePair(dec, r2, o2);
      decodePair(dec, r3, o3);
    }
  }
  // The tails one stream at a time. (No array of reader pointers: taking
  // their addresses would keep all four readers in memory in the loop above.)
  return decodeTail(dec, r0, o0, e0) && decodeTail(dec, r1, o1, e1) &&
         decodeTail(dec, r2, o2, e2) && decodeTail(dec, r3, o3, e3);
}

}  // namespace qarn
