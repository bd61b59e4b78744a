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

// ShortLines: the parse of blocks of short lines (BlockLook): a match that
// starts where the last one ends may take bytes back from it
// (takeFromLast), and matches pay from fewer lines back. That pays on lines
// sharing prefixes and only costs time elsewhere, so other blocks run the
// loop without it.
// LongLog, ShortLog: the tables' sizes as 2^log entries when known at
// compile time (the shifts of the hashes become constants and leave their
// registers to the loop), 0 when they are not.
template <unsigned Mls, bool ShortLines, unsigned LongLog, unsigned ShortLog>
void doubleFastLoop(MatchState& ms, const BlockContext& ctx) {
  // On short lines a match pays from a few lines back only (worthTaking),
  // closer still at level 3 (a configured hash of 5 bytes or fewer), which
  // also probes the short table in its lazy step. Measured on word lists:
  // a rule as loose as level 1's takes far matches that hide the prefix a
  // line shares with the line before.
  const bool thorough = ms.params.minMatch <= 5;
  const uint32_t nearLog = !ShortLines ? 8 : thorough ? 6 : 7;
  const uint32_t slope = !ShortLines ? 4 : thorough ? 2 : 1;
  const bool shortLazy = ShortLines && thorough;
  const auto pays = [&](uint32_t length, uint32_t distance) __attribute__((always_inline)) {
    return ShortLines ? worthTaking(length, distance, nearLog, slope)
                      : worthTaking(length, distance);
  };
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
  const unsigned longShift = LongLog != 0 ? 64 - LongLog : 64 - (ms.params.hashLog - 1);
  uint32_t* const shortTable = ms.chainTable;
  const unsigned shortShift = ShortLog != 0 ? 64 - ShortLog : 64 - (ms.params.chainLog - 1);
  // The repeat offsets and the writer's position are locals: the literals
  // and table entries stored through byte copies would otherwise make the
  // compiler reload them from memory after every store.
  uint32_t reps[3] = {ctx.reps[0], ctx.reps[1], ctx.reps[2]};
  LocalWriter writer(*ctx.writer);
  [[maybe_unused]] LastMatch last;

  // For short lines: writes the match of matchLength bytes at start, copying
  // from `from`, after the literals since anchor; anchor moves to its end.
  [[maybe_unused]] const auto emit = [&](const uint8_t* start, const uint8_t* from,
                                         uint32_t matchLength) __attribute__((always_inline)) {
    const uint8_t* const end = start + matchLength;
    const uint32_t distance = static_cast<uint32_t>(start - from);
    bool undone;
    const uint32_t k =
        takeFromLast(base, static_cast<uint32_t>(start - base), static_cast<uint32_t>(from - base),
                     lowLimit, last, writer, &undone);
    start -= k;
    // The literals before a match that took bytes are in the writer.
    const uint32_t litLength = k ? 0 : static_cast<uint32_t>(start - anchor);
    reps[0] = undone ? last.reps[0] : reps[0];
    reps[1] = undone ? last.reps[1] : reps[1];
    reps[2] = undone ? last.reps[2] : reps[2];
    const uint32_t offsetValue = offsetValueFor(distance, reps);
    writer.add(start - litLength, litLength, offsetValue, static_cast<uint32_t>(end - start));
    last.reps[0] = reps[0];
    last.reps[1] = reps[1];
    last.reps[2] = reps[2];
    last.distance = distance;
    applyOffsetValue(reps, offsetValue);
    anchor = end;
    last.end = static_cast<uint32_t>(end - base);
    last.length = static_cast<uint32_t>(end - start);
  };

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
          if (ShortLines && !pays(nextLength, static_cast<uint32_t>(ip + 1 - next))) return;
          // Longer, and worth the literal it leaves and its distance: four
          // bits of distance cost about a byte of length.
          if (4 * nextLength + highBit32(static_cast<uint32_t>(ip - match)) >
              4 * matchLength + highBit32(static_cast<uint32_t>(ip + 1 - next)) + 4) {
            ++ip;
            match = next;
            matchLength = nextLength;
            return;
          }
        }
        // Level 3 on short lines: the short table one byte on as well.
        if (ShortLines && shortLazy) {
          const uint32_t hs1 = hashOf<Mls>(v1, shortShift);
          const uint64_t eS = loadEntry(shortTable, hs1);
          storeEntry(shortTable, hs1, cur + 1, v1);
          if (!entryMatches(eS, v1, entryLow)) return;
          const uint8_t* const next = base + static_cast<uint32_t>(eS);
          const uint32_t nextLength = countMatch(ip + 1, next, iend);
          if (!pays(nextLength, static_cast<uint32_t>(ip + 1 - next))) return;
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
        match = ip - rep0;
        matchLength = 4 + countMatch(ip + 4, match + 4, iend);
        offsetValue = 1;
        if constexpr (ShortLines) {
          if (ip > anchor && match > lowest && ip[-1] == match[-1]) {
            --ip;
            --match;
            ++matchLength;
          }
        }
      } else {
        if (entryMatches(eLong, v, entryLow) &&
            (matchLength = countMatch(ip, base + static_cast<uint32_t>(eLong), iend)) >= 8 &&
            (!ShortLines || pays(matchLength, cur - static_cast<uint32_t>(eLong)))) {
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
                   pays(matchLength = countMatch(ip, base + static_cast<uint32_t>(eShort), iend),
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
      if constexpr (ShortLines) {
        emit(ip, match, matchLength);
        ip = anchor;
      } else {
        writer.add(anchor, static_cast<uint32_t>(ip - anchor), offsetValue, matchLength);
        applyOffsetValue(reps, offsetValue);
        ip += matchLength;
        anchor = ip;
      }
      if (ip >= ilimit) break;
      // Positions inside the match go into both tables.
      {
        const uint32_t inside = cur + 2;
        const uint32_t tail = static_cast<uint32_t>(ip - base) - 2;
        const uint64_t a = read64(base + inside);
        const uint64_t b = read64(base + tail);
        const uint64_t c = read64(base + tail + 1);
        storeEntry(longTable, hashOf<8>(a, longShift), inside, a);
        storeEntry(shortTable, hashOf<Mls>(a, shortShift), inside, a);
        storeEntry(longTable, hashOf<8>(b, longShift), tail, b);
        storeEntry(shortTable, hashOf<Mls>(c, shortShift), tail + 1, c);
      }
      while (ip < ilimit) {
        const uint32_t pos = static_cast<uint32_t>(ip - base);
        const uint32_t rep1 = reps[1];
        const uint64_t w = read64(ip);
        if (!(rep1 - 1 < pos - lowLimit && read32(ip - rep1) == static_cast<uint32_t>(w))) break;
        const uint32_t length = 4 + countMatch(ip + 4, ip + 4 - rep1, iend);
        storeEntry(shortTable, hashOf<Mls>(w, shortShift), pos, w);
        storeEntry(longTable, hashOf<8>(w, longShift), pos, w);
        if constexpr (ShortLines) {
          emit(ip, ip - rep1, length);
          ip = anchor;
        } else {
          writer.add(anchor, 0, 2, length);
          applyOffsetValue(reps, 2);
          ip += length;
          anchor = ip;
        }
      }
    }
  }
  writer.finishAndCommit(anchor, static_cast<size_t>(iend - anchor));
  ctx.reps[0] = reps[0];
  ctx.reps[1] = reps[1];
  ctx.reps[2] = reps[2];
}

// The loop for these table sizes, with the sizes of levels 2 and 3
// compiled in.
template <unsigned Mls, bool ShortLines>
void doubleFastFor(MatchState& ms, const BlockContext& ctx) {
  const unsigned longLog = ms.params.hashLog - 1, shortLog = ms.params.chainLog - 1;
  if (longLog == 16 && shortLog == 14) {
    doubleFastLoop<Mls, ShortLines, 16, 14>(ms, ctx);
  } else if (longLog == 15 && shortLog == 13) {
    doubleFastLoop<Mls, ShortLines, 15, 13>(ms, ctx);
  } else {
    doubleFastLoop<Mls, ShortLines, 0, 0>(ms, ctx);
  }
}

}  // namespace

void parseDoubleFast(MatchState& ms, const BlockContext& ctx) {
  const BlockLook look =
      lookAtBlock(ctx.base + ctx.blockStart, ctx.blockEnd - ctx.blockStart, ms.params.minMatch);
  // Short lines: see parseFast.
  if (look.shortLines) {
    doubleFastFor<4, true>(ms, ctx);
    return;
  }
  switch (look.minMatch) {
    case 5:
      doubleFastFor<5, false>(ms, ctx);
      break;
    case 6:
    case 7:
      doubleFastFor<6, false>(ms, ctx);
      break;
    default:
      doubleFastFor<4, false>(ms, ctx);
      break;
  }
}

}  // namespace qarn::match
