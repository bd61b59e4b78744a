// huffman.cpp - building, describing, encoding and decoding Huffman codes.
//
// Lengths come from the classic two-queue construction over the symbols
// sorted by count (leaves in one queue, merged nodes in the other, both in
// ascending order, so each merge takes the two smallest heads). Codes longer
// than the limit are cut to the limit; the over-full Kraft sum that results
// is repaired by lengthening the least costly codes, and any room left is
// handed back to the most frequent symbols, so the final code is complete.
#include "qarn/entropy/huffman.h"

#include <algorithm>
#include <cstring>

#include "qarn/common/bit_writer.h"
#include "qarn/common/mem.h"

namespace qarn {

unsigned buildHuffmanLengths(const uint32_t* counts, unsigned symbolCount, unsigned maxBits,
                             uint8_t* lengths) noexcept {
  uint16_t order[kHuffmanMaxSymbols];
  unsigned n = 0;
  for (unsigned s = 0; s < symbolCount; ++s) {
    lengths[s] = 0;
    if (counts[s] != 0) order[n++] = static_cast<uint16_t>(s);
  }
  std::sort(order, order + n, [counts](uint16_t a, uint16_t b) {
    return counts[a] != counts[b] ? counts[a] < counts[b] : a < b;
  });

  // Nodes 0..n-1 are leaves (in `order`), n.. are merged nodes.
  uint64_t weight[2 * kHuffmanMaxSymbols];
  uint16_t parent[2 * kHuffmanMaxSymbols];
  for (unsigned i = 0; i < n; ++i) weight[i] = counts[order[i]];
  unsigned leaf = 0, node = n, next = n;
  auto takeSmallest = [&]() -> unsigned {
    if (leaf < n && (node >= next || weight[leaf] <= weight[node])) return leaf++;
    return node++;
  };
  while (next < 2 * n - 1) {
    unsigned a = takeSmallest();
    unsigned b = takeSmallest();
    weight[next] = weight[a] + weight[b];
    parent[a] = parent[b] = static_cast<uint16_t>(next);
    ++next;
  }
  // Depths from the root (node 2n-2) down.
  uint8_t depth[2 * kHuffmanMaxSymbols];
  depth[2 * n - 2] = 0;
  for (int i = static_cast<int>(2 * n) - 3; i >= 0; --i) {
    depth[i] = static_cast<uint8_t>(depth[parent[i]] + 1);
  }

  // Limit the lengths. Kraft sum in units of 2^-maxBits.
  const uint32_t full = 1u << maxBits;
  uint32_t kraft = 0;
  uint8_t len[kHuffmanMaxSymbols];
  for (unsigned i = 0; i < n; ++i) {
    len[i] = std::min<uint8_t>(depth[i], static_cast<uint8_t>(maxBits));
    kraft += full >> len[i];
  }
  // Too full: lengthen the rarest symbol among those with the longest code
  // still below the limit (the cheapest bit to give up).
  while (kraft > full) {
    unsigned best = n;
    for (unsigned i = 0; i < n; ++i) {
      if (len[i] < maxBits && (best == n || len[i] > len[best])) best = i;
    }
    kraft -= full >> (len[best] + 1);
    ++len[best];
  }
  // Room left: shorten the most frequent symbols that fit.
  for (int i = static_cast<int>(n) - 1; i >= 0 && kraft < full; --i) {
    while (len[i] > 1 && kraft + (full >> len[i]) <= full) {
      kraft += full >> len[i];
      --len[i];
    }
  }
  unsigned longest = 0;
  for (unsigned i = 0; i < n; ++i) {
    lengths[order[i]] = len[i];
    longest = std::max<unsigned>(longest, len[i]);
  }
  return longest;
}

namespace {

// Canonical codes (most significant bit first) for the given lengths.
void canonicalCodes(const uint8_t* lengths, unsigned symbolCount, uint16_t* codes) {
  uint32_t perLength[kHuffmanMaxBits + 2] = {};
  for (unsigned s = 0; s < symbolCount; ++s) perLength[lengths[s]]++;
  perLength[0] = 0;
  uint32_t nextCode[kHuffmanMaxBits + 2] = {};
  uint32_t code = 0;
  for (unsigned l = 1; l <= kHuffmanMaxBits; ++l) {
    code = (code + perLength[l - 1]) << 1;
    nextCode[l] = code;
  }
  for (unsigned s = 0; s < symbolCount; ++s) {
    codes[s] = lengths[s] ? static_cast<uint16_t>(nextCode[lengths[s]]++) : 0;
  }
}

uint16_t reverseBits(uint32_t v, unsigned count) {
  uint32_t r = 0;
  for (unsigned i = 0; i < count; ++i) r |= ((v >> i) & 1u) << (count - 1 - i);
  return static_cast<uint16_t>(r);
}

}  // namespace

void buildHuffmanEncoder(const uint8_t* lengths, unsigned symbolCount,
                         HuffmanEncoder& enc) noexcept {
  uint16_t codes[kHuffmanMaxSymbols];
  canonicalCodes(lengths, symbolCount, codes);
  unsigned last = 0;
  for (unsigned s = 0; s < kHuffmanMaxSymbols; ++s) {
    if (s < symbolCount && lengths[s]) {
      enc.code[s] = reverseBits(codes[s], lengths[s]);
      enc.length[s] = lengths[s];
      last = s;
    } else {
      enc.code[s] = 0;
      enc.length[s] = 0;
    }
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
  if (longest == 0) return 0;
  const uint32_t full = 1u << longest;
  uint32_t kraft = 0;
  for (unsigned s = 0; s < symbolCount; ++s) {
    if (lengths[s]) kraft += full >> lengths[s];
  }
  if (kraft > full) return 0;

  uint16_t codes[kHuffmanMaxSymbols];
  canonicalCodes(lengths, symbolCount, codes);
  dec.tableLog = longest;
  // The table always has 2^kHuffmanMaxBits entries, so lookups use one
  // constant mask whatever the table's longest code. An entry depends only
  // on the low `longest` bits of its index: the first 2^longest entries are
  // filled symbol by symbol, then copied up in doubling blocks.
  constexpr uint32_t kEntries = 1u << kHuffmanMaxBits;
  if (kraft < full) {
    for (uint32_t i = 0; i < full; ++i) dec.entry[i] = static_cast<uint16_t>(longest);
  }
  for (unsigned s = 0; s < symbolCount; ++s) {
    unsigned l = lengths[s];
    if (!l) continue;
    uint16_t e = static_cast<uint16_t>(s << 4 | l);
    for (uint32_t i = reverseBits(codes[s], l); i < full; i += 1u << l) dec.entry[i] = e;
  }
  for (uint32_t filled = full; filled < kEntries; filled *= 2) {
    std::memcpy(dec.entry + filled, dec.entry, filled * sizeof(dec.entry[0]));
  }
  return 1 + bytes;
}

namespace {

size_t encodeStream(const HuffmanEncoder& enc, const uint8_t* src, size_t count, uint8_t* out) {
  BitWriter w(out);
  size_t i = 0;
  // Four codes of at most 11 bits fit the writer's 57-bit budget.
  for (; i + 4 <= count; i += 4) {
    w.add(enc.code[src[i]], enc.length[src[i]]);
    w.add(enc.code[src[i + 1]], enc.length[src[i + 1]]);
    w.add(enc.code[src[i + 2]], enc.length[src[i + 2]]);
    w.add(enc.code[src[i + 3]], enc.length[src[i + 3]]);
    w.flush();
  }
  for (; i < count; ++i) w.add(enc.code[src[i]], enc.length[src[i]]);
  return w.finish();
}

}  // namespace

size_t huffmanEncodeLiterals(const HuffmanEncoder& enc, const uint8_t* src, size_t count,
                             uint8_t* out) noexcept {
  if (count < kFourStreamMin) return encodeStream(enc, src, count, out);
  size_t seg = fourStreamSegment(count);
  uint8_t* p = out + 9;
  for (int k = 0; k < 4; ++k) {
    size_t begin = seg * k;
    size_t n = k < 3 ? seg : count - 3 * seg;
    size_t written = encodeStream(enc, src + begin, n, p);
    if (k < 3) store24(out + 3 * k, static_cast<uint32_t>(written));
    p += written;
  }
  return static_cast<size_t>(p - out);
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
  for (uint32_t i = 0; i < kEntries; ++i) {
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
