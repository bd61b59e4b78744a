// double_fast_parser.cpp - two hash tables, greedy matching: a long table
// keyed by 8 bytes finds the long, distant matches that a short hash keeps
// losing to collisions, and a short table keyed by minMatch bytes finds the
// rest.
//
// At each position: the latest repeat offset one byte ahead, then the long
// table, then the short table; when only a short match turns up, the long
// table is probed one byte further on, where a longer match often starts.
// Literal runs are crossed with a growing step, as in the fast strategy.
#include "qarn/match/match_state.h"

namespace qarn::match {
namespace {

constexpr unsigned kSkipLog = 7;

template <unsigned Mls>
void doubleFastLoop(MatchState& ms, const BlockContext& ctx) {
  const uint8_t* const base = ctx.base;
  const uint8_t* const iend = base + ctx.blockEnd;
  const uint8_t* const lowest = base + ctx.lowLimit;
  const uint32_t lowLimit = ctx.lowLimit;
  const uint8_t* ip = base + ctx.blockStart;
  const uint8_t* anchor = ip;
  uint32_t* const longTable = ms.hashTable;
  const unsigned longLog = ms.params.hashLog;
  uint32_t* const shortTable = ms.chainTable;
  const unsigned shortLog = ms.params.chainLog;
  uint32_t* const reps = ctx.reps;
  SequenceWriter& writer = *ctx.writer;

  if (ctx.blockEnd - ctx.blockStart > 8) {
    const uint8_t* const ilimit = iend - 8;
    if (ip == lowest) ++ip;
    while (ip < ilimit) {
      const uint32_t cur = static_cast<uint32_t>(ip - base);
      const uint32_t hl = hashBytesT<8>(ip, longLog);
      const uint32_t hs = hashBytesT<Mls>(ip, shortLog);
      const uint32_t candLong = longTable[hl];
      const uint32_t candShort = shortTable[hs];
      longTable[hl] = cur;
      shortTable[hs] = cur;
      uint32_t matchLength;
      uint32_t offsetValue;
      const uint8_t* match;
      const uint32_t rep0 = reps[0];
      if (rep0 - 1 < cur + 1 - lowLimit && read32(ip + 1 - rep0) == read32(ip + 1)) {
        ++ip;
        matchLength = 4 + countMatch(ip + 4, ip + 4 - rep0, iend);
        writer.add(anchor, static_cast<uint32_t>(ip - anchor), 1, matchLength);
        applyOffsetValue(reps, 1);
      } else {
        if (candLong >= lowLimit && candLong < cur && read64(base + candLong) == read64(ip)) {
          match = base + candLong;
          matchLength = 8 + countMatch(ip + 8, match + 8, iend);
        } else if (candShort >= lowLimit && candShort < cur &&
                   read32(base + candShort) == read32(ip) &&
                   worthTaking(4 + countMatch(ip + 4, base + candShort + 4, iend),
                               cur - candShort)) {
          // A longer match may start one byte later.
          const uint32_t hl1 = hashBytesT<8>(ip + 1, longLog);
          const uint32_t candNext = longTable[hl1];
          longTable[hl1] = cur + 1;
          if (candNext >= lowLimit && candNext < cur + 1 &&
              read64(base + candNext) == read64(ip + 1)) {
            ++ip;
            match = base + candNext;
            matchLength = 8 + countMatch(ip + 8, match + 8, iend);
          } else {
            match = base + candShort;
            matchLength = 4 + countMatch(ip + 4, match + 4, iend);
          }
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
        writer.add(anchor, static_cast<uint32_t>(ip - anchor), offsetValue, matchLength);
        applyOffsetValue(reps, offsetValue);
      }
      ip += matchLength;
      anchor = ip;
      if (ip >= ilimit) break;
      // Positions inside the match go into both tables.
      {
        const uint32_t inside = cur + 2;
        const uint32_t last = static_cast<uint32_t>(ip - base) - 2;
        longTable[hashBytesT<8>(base + inside, longLog)] = inside;
        shortTable[hashBytesT<Mls>(base + inside, shortLog)] = inside;
        longTable[hashBytesT<8>(base + last, longLog)] = last;
        shortTable[hashBytesT<Mls>(base + last + 1, shortLog)] = last + 1;
      }
      while (ip < ilimit) {
        const uint32_t pos = static_cast<uint32_t>(ip - base);
        const uint32_t rep1 = reps[1];
        if (!(rep1 - 1 < pos - lowLimit && read32(ip - rep1) == read32(ip))) break;
        const uint32_t length = 4 + countMatch(ip + 4, ip + 4 - rep1, iend);
        shortTable[hashBytesT<Mls>(ip, shortLog)] = pos;
        longTable[hashBytesT<8>(ip, longLog)] = pos;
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
  switch (ms.params.minMatch) {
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
