// double_fast_parser.cpp - two hash tables, greedy matching: a long table
// keyed by 8 bytes finds the long, distant matches that a short hash keeps
// losing to collisions, and a short table keyed by minMatch bytes finds the
// rest.
//
// Entries of both tables pair a position with the four bytes found there,
// so a probe rejects a candidate that does not match without reading the
// window (see fast_parser.cpp).
//
// At each position: the latest repeat offset one byte ahead, then the long
// table, then the short table; whichever matches, the long table is probed
// one byte further on too, where a longer match often starts.
// Literal runs are crossed with a growing step, as in the fast strategy.
#include "qarn/match/match_state.h"

namespace qarn::match {
namespace {

constexpr unsigned kSkipLog = 7;

inline uint64_t loadEntry(const uint32_t* table, uint32_t h) {
  uint64_t e;
  std::memcpy(&e, table + 2 * size_t{h}, sizeof e);
  return e;
}

inline void storeEntry(uint32_t* table, uint32_t h, uint32_t pos, uint64_t bytes) {
  const uint64_t e = (bytes << 32) | pos;
  std::memcpy(table + 2 * size_t{h}, &e, sizeof e);
}

// Whether entry e holds a position at or above lowLimit whose first four
// bytes are those of `bytes`.
inline bool entryMatches(uint64_t e, uint64_t bytes, uint32_t lowLimit) {
  return (e >> 32) == static_cast<uint32_t>(bytes) && static_cast<uint32_t>(e) >= lowLimit;
}

template <unsigned Bytes>
inline uint32_t hashOf(uint64_t bytes, unsigned shift) {
  constexpr uint64_t kPrime = 0x9E3779B185EBCA87ull;
  return static_cast<uint32_t>(((bytes << (64 - 8 * Bytes)) * kPrime) >> shift);
}

template <unsigned Mls>
void doubleFastLoop(MatchState& ms, const BlockContext& ctx) {
  const uint8_t* const base = ctx.base;
  const uint8_t* const iend = base + ctx.blockEnd;
  const uint8_t* const lowest = base + ctx.lowLimit;
  const uint32_t lowLimit = ctx.lowLimit;
  // An empty entry reads as position 0 with bytes 0: never a candidate.
  const uint32_t entryLow = lowLimit > 0 ? lowLimit : 1;
  const uint8_t* ip = base + ctx.blockStart;
  const uint8_t* anchor = ip;
  // Both tables hold pairs of words: 2^(log - 1) entries each.
  uint32_t* const longTable = ms.hashTable;
  const unsigned longShift = 64 - (ms.params.hashLog - 1);
  uint32_t* const shortTable = ms.chainTable;
  const unsigned shortShift = 64 - (ms.params.chainLog - 1);
  uint32_t* const reps = ctx.reps;
  SequenceWriter& writer = *ctx.writer;

  if (ctx.blockEnd - ctx.blockStart > 9) {
    const uint8_t* const ilimit = iend - 9;  // hashing reads 8 bytes at ip + 1
    if (ip == lowest) ++ip;
    while (ip < ilimit) {
      const uint32_t cur = static_cast<uint32_t>(ip - base);
      const uint64_t v = read64(ip);
      const uint32_t hl = hashOf<8>(v, longShift);
      const uint32_t hs = hashOf<Mls>(v, shortShift);
      const uint64_t eLong = loadEntry(longTable, hl);
      const uint64_t eShort = loadEntry(shortTable, hs);
      storeEntry(longTable, hl, cur, v);
      storeEntry(shortTable, hs, cur, v);
      uint32_t matchLength;
      uint32_t offsetValue;
      const uint8_t* match;
      // The cheap lazy step after a hit: a longer match often starts one
      // byte on. Probing there also puts that position into the long table.
      const auto lazyStep = [&]() __attribute__((always_inline)) {
        const uint64_t v1 = read64(ip + 1);
        const uint32_t hl1 = hashOf<8>(v1, longShift);
        const uint64_t eNext = loadEntry(longTable, hl1);
        storeEntry(longTable, hl1, cur + 1, v1);
        if (entryMatches(eNext, v1, entryLow)) {
          const uint8_t* const next = base + static_cast<uint32_t>(eNext);
          const uint32_t nextLength = countMatch(ip + 1, next, iend);
          // Longer, and worth the literal it leaves and its distance: four
          // bits of distance cost about a byte of length.
          if (4 * nextLength + highBit32(static_cast<uint32_t>(ip - match)) >
              4 * matchLength + highBit32(static_cast<uint32_t>(ip + 1 - next)) + 4) {
            ++ip;
            match = next;
            matchLength = nextLength;
          }
        }
      };
      const uint32_t rep0 = reps[0];
      if (rep0 - 1 < cur + 1 - lowLimit && read32(ip + 1 - rep0) == read32(ip + 1)) {
        ++ip;
        matchLength = 4 + countMatch(ip + 4, ip + 4 - rep0, iend);
        offsetValue = 1;
      } else {
        if (entryMatches(eLong, v, entryLow) &&
            (matchLength = countMatch(ip, base + static_cast<uint32_t>(eLong), iend)) >= 8) {
          match = base + static_cast<uint32_t>(eLong);
          // A closer short candidate may be worth more: four bits of
          // distance buy about a byte of length.
          if (Mls == 4 && entryMatches(eShort, v, entryLow) &&
              static_cast<uint32_t>(eShort) > static_cast<uint32_t>(eLong)) {
            const uint8_t* const near = base + static_cast<uint32_t>(eShort);
            const uint32_t nearLength = countMatch(ip, near, iend);
            if (4 * nearLength + highBit32(static_cast<uint32_t>(ip - match)) >
                4 * matchLength + highBit32(static_cast<uint32_t>(ip - near))) {
              match = near;
              matchLength = nearLength;
            }
          }
          lazyStep();
        } else if (entryMatches(eShort, v, entryLow) &&
                   worthTaking(
                       matchLength = countMatch(ip, base + static_cast<uint32_t>(eShort), iend),
                       cur - static_cast<uint32_t>(eShort))) {
          match = base + static_cast<uint32_t>(eShort);
          lazyStep();
        } else {
          ip += ((ip - anchor) >> kSkipLog) + 1;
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
      // Positions inside the match go into both tables.
      {
        const uint32_t inside = cur + 2;
        const uint32_t last = static_cast<uint32_t>(ip - base) - 2;
        const uint64_t a = read64(base + inside);
        const uint64_t b = read64(base + last);
        const uint64_t c = read64(base + last + 1);
        storeEntry(longTable, hashOf<8>(a, longShift), inside, a);
        storeEntry(shortTable, hashOf<Mls>(a, shortShift), inside, a);
        storeEntry(longTable, hashOf<8>(b, longShift), last, b);
        storeEntry(shortTable, hashOf<Mls>(c, shortShift), last + 1, c);
      }
      while (ip < ilimit) {
        const uint32_t pos = static_cast<uint32_t>(ip - base);
        const uint32_t rep1 = reps[1];
        const uint64_t w = read64(ip);
        if (!(rep1 - 1 < pos - lowLimit && read32(ip - rep1) == static_cast<uint32_t>(w))) break;
        const uint32_t length = 4 + countMatch(ip + 4, ip + 4 - rep1, iend);
        storeEntry(shortTable, hashOf<Mls>(w, shortShift), pos, w);
        storeEntry(longTable, hashOf<8>(w, longShift), pos, w);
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

void parseDoubleFast(MatchState& ms, const BlockContext& ctx) {
  switch (adaptMinMatch(ctx.base + ctx.blockStart, ctx.blockEnd - ctx.blockStart,
                        ms.params.minMatch)) {
    case 5:
      doubleFastLoop<5>(ms, ctx);
      break;
    case 6:
    case 7:
      doubleFastLoop<6>(ms, ctx);
      break;
    default:
      doubleFastLoop<4>(ms, ctx);
      break;
  }
}

}  // namespace qarn::match
