// fast_parser.cpp - the fastest strategy: one hash table holding the latest
// position for each hash of minMatch bytes, greedy matching.
//
// Each table entry is a pair: the position and the first four bytes found
// there. A probe compares those bytes with the current ones, so a candidate
// that does not match is rejected without touching its data, which lies
// anywhere in the window and is usually out of the cache; only real
// matches read the window.
//
// Two neighbouring positions are probed per round, after the most recent
// repeat offset one byte ahead (cheap, and common in structured data).
// Where nothing matches, the step grows with the length of the current run
// of literals, so incompressible data is crossed quickly; a match resets
// the step. After a match, two positions inside it are hashed and the
// second repeat offset is tried at once, which catches alternating
// patterns without a table probe.
#include "qarn/match/match_state.h"

namespace qarn::match {
namespace {

// The step grows by one for every 2^kSkipLog literals in a row.
constexpr unsigned kSkipLog = 7;

// An entry as one 64-bit word: position in the low half, bytes in the high.
inline uint64_t loadEntry(const uint32_t* table, uint32_t h) {
  uint64_t e;
  std::memcpy(&e, table + 2 * size_t{h}, sizeof e);
  return e;
}

inline void storeEntry(uint32_t* table, uint32_t h, uint32_t pos, uint32_t bytes) {
  const uint64_t e = (uint64_t{bytes} << 32) | pos;
  std::memcpy(table + 2 * size_t{h}, &e, sizeof e);
}

template <unsigned Mls>
inline uint32_t hashOf(uint64_t bytes, unsigned shift) {
  constexpr uint64_t kPrime = 0x9E3779B185EBCA87ull;
  return static_cast<uint32_t>(((bytes << (64 - 8 * Mls)) * kPrime) >> shift);
}

// A hash of six or more bytes rarely finds a match shorter than six, and
// such matches are worth taking wherever they are; below that, a short match
// far back is left for a closer one that often starts a byte or two on.
template <unsigned Mls>
inline bool takeMatch([[maybe_unused]] uint32_t length, [[maybe_unused]] uint32_t distance) {
  if constexpr (Mls >= 6) {
    return true;
  } else {
    return worthTaking(length, distance);
  }
}

template <unsigned Mls>
void fastLoop(MatchState& ms, const BlockContext& ctx) {
  const uint8_t* const base = ctx.base;
  const uint8_t* const iend = base + ctx.blockEnd;
  const uint8_t* const lowest = base + ctx.lowLimit;
  const uint32_t lowLimit = ctx.lowLimit;
  // An empty entry reads as position 0 with bytes 0: never a candidate.
  const uint32_t entryLow = lowLimit > 0 ? lowLimit : 1;
  const uint8_t* ip = base + ctx.blockStart;
  const uint8_t* anchor = ip;
  uint32_t* const table = ms.hashTable;
  // Entries are pairs of words: 2^(hashLog - 1) of them.
  const unsigned shift = 64 - (ms.params.hashLog - 1);
  uint32_t* const reps = ctx.reps;
  SequenceWriter& writer = *ctx.writer;

  if (ctx.blockEnd - ctx.blockStart > 8) {
    const uint8_t* const ilimit = iend - 9;  // hashing reads 8 bytes at ip + 1
    if (ip == lowest) ++ip;                  // nothing to match against yet
    while (ip < ilimit) {
      // Two neighbouring positions per round: their table loads overlap.
      const uint32_t cur = static_cast<uint32_t>(ip - base);
      const uint64_t v0 = read64(ip);
      const uint64_t v1 = read64(ip + 1);
      const uint32_t h0 = hashOf<Mls>(v0, shift);
      const uint32_t h1 = hashOf<Mls>(v1, shift);
      const uint64_t e0 = loadEntry(table, h0);
      const uint64_t e1 = loadEntry(table, h1);
      storeEntry(table, h0, cur, static_cast<uint32_t>(v0));
      storeEntry(table, h1, cur + 1, static_cast<uint32_t>(v1));
      uint32_t matchLength;
      uint32_t offsetValue;
      const uint8_t* match;
      // The repeat offset, one byte ahead.
      const uint32_t rep0 = reps[0];
      if (rep0 - 1 < cur + 1 - lowLimit && read32(ip + 1 - rep0) == static_cast<uint32_t>(v1)) {
        ++ip;
        matchLength = 4 + countMatch(ip + 4, ip + 4 - rep0, iend);
        offsetValue = 1;
      } else {
        const uint32_t cand0 = static_cast<uint32_t>(e0);
        const uint32_t cand1 = static_cast<uint32_t>(e1);
        if ((e0 >> 32) == static_cast<uint32_t>(v0) && cand0 >= entryLow &&
            takeMatch<Mls>(matchLength = countMatch(ip, base + cand0, iend), cur - cand0) &&
            matchLength >= 4) {
          match = base + cand0;
        } else if ((e1 >> 32) == static_cast<uint32_t>(v1) && cand1 >= entryLow && cand1 <= cur &&
                   takeMatch<Mls>(matchLength = countMatch(ip + 1, base + cand1, iend),
                                  cur + 1 - cand1) &&
                   matchLength >= 4) {
          ++ip;
          match = base + cand1;
        } else {
          ip += ((ip - anchor) >> kSkipLog) + 2;
          continue;
        }
        while (ip > anchor && match > lowest && ip[-1] == match[-1]) {
          --ip;
          --match;
          ++matchLength;
        }
        offsetValue = offsetValueFor(static_cast<uint32_t>(ip - match), reps);
      }
      writer.add(anchor, static_cast<uint32_t>(ip - anchor), offsetValue, matchLength);
      applyOffsetValue(reps, offsetValue);
      ip += matchLength;
      anchor = ip;
      if (ip >= ilimit) break;
      // Positions inside the match, for later blocks of similar data.
      {
        const uint64_t a = read64(base + cur + 2);
        const uint64_t b = read64(ip - 2);
        storeEntry(table, hashOf<Mls>(a, shift), cur + 2, static_cast<uint32_t>(a));
        storeEntry(table, hashOf<Mls>(b, shift), static_cast<uint32_t>(ip - 2 - base),
                   static_cast<uint32_t>(b));
      }
      // The second repeat offset, straight after the match.
      while (ip < ilimit) {
        const uint32_t pos = static_cast<uint32_t>(ip - base);
        const uint32_t rep1 = reps[1];
        if (!(rep1 - 1 < pos - lowLimit && read32(ip - rep1) == read32(ip))) break;
        const uint32_t length = 4 + countMatch(ip + 4, ip + 4 - rep1, iend);
        const uint64_t v = read64(ip);
        storeEntry(table, hashOf<Mls>(v, shift), pos, static_cast<uint32_t>(v));
        writer.add(anchor, 0, 2, length);
        applyOffsetValue(reps, 2);
        ip += length;
        anchor = ip;
      }
    }
  }
  writer.finish(anchor, static_cast<size_t>(iend - anchor));
}

}  // namespace

void parseFast(MatchState& ms, const BlockContext& ctx) {
  switch (ms.params.minMatch) {
    case 5:
      fastLoop<5>(ms, ctx);
      break;
    case 6:
      fastLoop<6>(ms, ctx);
      break;
    case 7:
      fastLoop<7>(ms, ctx);
      break;
    default:
      fastLoop<4>(ms, ctx);
      break;
  }
}

}  // namespace qarn::match
