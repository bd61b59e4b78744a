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
// far back is left for a closer one that often starts a byte or two on. In
// short lines (BlockLook) a match pays from a few lines back only: a far
// one hides the prefix a line shares with the line before.
template <unsigned Mls, bool ShortLines>
inline bool takeMatch([[maybe_unused]] uint32_t length, [[maybe_unused]] uint32_t distance) {
  if constexpr (ShortLines) {
    return worthTaking(length, distance, 7, 2);
  } else if constexpr (Mls >= 6) {
    return true;
  } else {
    return worthTaking(length, distance);
  }
}

// How many bytes before ip and match are equal, at most `limit`; both may
// reach back 8 bytes. One word compare settles nearly every case without
// a branch on each byte.
inline uint32_t countBack(const uint8_t* ip, const uint8_t* match, uint32_t limit) {
  const uint64_t diff = read64(ip - 8) ^ read64(match - 8);
  const uint32_t equal = diff == 0 ? 8 : static_cast<uint32_t>(__builtin_clzll(diff)) >> 3;
  return equal < limit ? equal : limit;
}

// PairLog: the table's size as 2^PairLog entries when known at compile
// time (the shift of the hash becomes a constant), 0 when it is not.
// ShortLines: the rule for blocks of short lines (takeMatch); a separate
// instantiation, so that other blocks run the loop unchanged.
template <unsigned Mls, unsigned PairLog, bool ShortLines>
void fastLoop(MatchState& ms, const BlockContext& ctx) {
  // Positions are kept as indices into base: one register each, and the
  // loads fold base in.
  const uint8_t* const base = ctx.base;
  const uint8_t* const iend = base + ctx.blockEnd;
  const uint32_t lowLimit = ctx.lowLimit;
  // An empty entry reads as position 0 with bytes 0: never a candidate.
  const uint32_t entryLow = lowLimit > 0 ? lowLimit : 1;
  uint32_t cur = ctx.blockStart;
  uint32_t anchor = cur;
  uint32_t* const table = ms.hashTable;
  // Entries are pairs of words: 2^(hashLog - 1) of them.
  const unsigned shift = PairLog != 0 ? 64 - PairLog : 64 - (ms.params.hashLog - 1);
  // The repeat offsets and the writer's position are locals: the
  // literals and table entries stored through byte copies would otherwise
  // make the compiler reload them from memory after every store.
  uint32_t rep0 = ctx.reps[0];
  uint32_t older[2] = {ctx.reps[1], ctx.reps[2]};
  LocalWriter writer(*ctx.writer);

  if (ctx.blockEnd - ctx.blockStart > 8) {
    const uint32_t limit = ctx.blockEnd - 9;  // hashing reads 8 bytes at cur + 1
    if (cur == lowLimit) ++cur;               // nothing to match against yet
    while (cur < limit) {
      // Two neighbouring positions per round: their table loads overlap.
      const uint64_t v0 = read64(base + cur);
      const uint64_t v1 = read64(base + cur + 1);
      const uint32_t h0 = hashOf<Mls>(v0, shift);
      const uint32_t h1 = hashOf<Mls>(v1, shift);
      const uint64_t e0 = loadEntry(table, h0);
      const uint64_t e1 = loadEntry(table, h1);
      storeEntry(table, h0, cur, static_cast<uint32_t>(v0));
      storeEntry(table, h1, cur + 1, static_cast<uint32_t>(v1));
      uint32_t matchLength;
      uint32_t offsetValue;
      uint32_t start;  // where the match begins
      // The repeat offset, one byte ahead.
      if (rep0 - 1 < cur + 1 - lowLimit &&
          read32(base + cur + 1 - rep0) == static_cast<uint32_t>(v1)) {
        start = cur + 1;
        matchLength = 4 + countMatch(base + start + 4, base + start + 4 - rep0, iend);
        offsetValue = 1;
      } else {
        const uint32_t cand0 = static_cast<uint32_t>(e0);
        const uint32_t cand1 = static_cast<uint32_t>(e1);
        uint32_t from;
        if ((e0 >> 32) == static_cast<uint32_t>(v0) && cand0 >= entryLow) {
          start = cur;
          from = cand0;
        } else if ((e1 >> 32) == static_cast<uint32_t>(v1) && cand1 >= entryLow && cand1 <= cur) {
          start = cur + 1;
          from = cand1;
        } else {
          cur += ((cur - anchor) >> kSkipLog) + 2;
          continue;
        }
        // Four bytes are known equal from the entry.
        matchLength = 4 + countMatch(base + start + 4, base + from + 4, iend);
        if (!takeMatch<Mls, ShortLines>(matchLength, start - from)) {
          cur += ((cur - anchor) >> kSkipLog) + 2;
          continue;
        }
        // Backwards over the literals before the match, a word at a time
        // while eight bytes before the source are inside the window.
        for (;;) {
          if (from < lowLimit + 8) {
            while (start > anchor && from > lowLimit && base[start - 1] == base[from - 1]) {
              --start;
              --from;
              ++matchLength;
            }
            break;
          }
          const uint32_t back = countBack(base + start, base + from, start - anchor);
          start -= back;
          from -= back;
          matchLength += back;
          if (back < 8) break;
        }
        // The offset value and the new repeat offsets, without branches:
        // whether a distance repeats an earlier one is hard to predict.
        const uint32_t distance = start - from;
        const uint32_t rep1 = older[0];
        const uint32_t rep2 = older[1];
        offsetValue = distance + kRepeatCodes;
        offsetValue = distance == rep2 ? 3 : offsetValue;
        offsetValue = distance == rep1 ? 2 : offsetValue;
        offsetValue = distance == rep0 ? 1 : offsetValue;
        const bool same0 = distance == rep0;
        older[1] = same0 || distance == rep1 ? rep2 : rep1;
        older[0] = same0 ? rep1 : rep0;
        rep0 = distance;
      }
      writer.add(base + anchor, start - anchor, offsetValue, matchLength);
      const uint32_t first = cur + 2;
      cur = start + matchLength;
      anchor = cur;
      if (cur >= limit) break;
      // Positions inside the match, for later blocks of similar data.
      {
        const uint64_t a = read64(base + first);
        const uint64_t b = read64(base + cur - 2);
        storeEntry(table, hashOf<Mls>(a, shift), first, static_cast<uint32_t>(a));
        storeEntry(table, hashOf<Mls>(b, shift), cur - 2, static_cast<uint32_t>(b));
      }
      // The second repeat offset, straight after the match.
      while (cur < limit) {
        const uint32_t rep1 = older[0];
        if (!(rep1 - 1 < cur - lowLimit && read32(base + cur - rep1) == read32(base + cur))) break;
        const uint32_t length = 4 + countMatch(base + cur + 4, base + cur + 4 - rep1, iend);
        const uint64_t v = read64(base + cur);
        storeEntry(table, hashOf<Mls>(v, shift), cur, static_cast<uint32_t>(v));
        writer.add(base + anchor, 0, 2, length);
        older[0] = rep0;
        rep0 = rep1;
        cur += length;
        anchor = cur;
      }
    }
  }
  writer.finishAndCommit(base + anchor, static_cast<size_t>(iend - (base + anchor)));
  ctx.reps[0] = rep0;
  ctx.reps[1] = older[0];
  ctx.reps[2] = older[1];
}

}  // namespace

void parseFast(MatchState& ms, const BlockContext& ctx) {
  const BlockLook look =
      lookAtBlock(ctx.base + ctx.blockStart, ctx.blockEnd - ctx.blockStart, ms.params.minMatch);
  // The table size of level 1 has its hash shift compiled in.
  const bool level1Table = ms.params.hashLog == 15;
  // Short lines, as in a sorted word list: a 4-byte hash finds the
  // prefixes lines share.
  if (look.shortLines) {
    level1Table ? fastLoop<4, 14, true>(ms, ctx) : fastLoop<4, 0, true>(ms, ctx);
    return;
  }
  switch (look.minMatch) {
    case 5:
      level1Table ? fastLoop<5, 14, false>(ms, ctx) : fastLoop<5, 0, false>(ms, ctx);
      break;
    case 6:
      fastLoop<6, 0, false>(ms, ctx);
      break;
    case 7:
      level1Table ? fastLoop<7, 14, false>(ms, ctx) : fastLoop<7, 0, false>(ms, ctx);
      break;
    default:
      level1Table ? fastLoop<4, 14, false>(ms, ctx) : fastLoop<4, 0, false>(ms, ctx);
      break;
  }
}

}  // namespace qarn::match
