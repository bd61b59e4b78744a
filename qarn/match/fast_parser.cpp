// fast_parser.cpp - the fastest strategy: one hash table holding the latest
// position for each hash of minMatch bytes, greedy matching.
//
// Each position is probed once: first the most recent repeat offset one
// byte ahead (cheap, and common in structured data), then the hash table.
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

template <unsigned Mls>
void fastLoop(MatchState& ms, const BlockContext& ctx) {
  const uint8_t* const base = ctx.base;
  const uint8_t* const iend = base + ctx.blockEnd;
  const uint8_t* const lowest = base + ctx.lowLimit;
  const uint8_t* ip = base + ctx.blockStart;
  const uint8_t* anchor = ip;
  uint32_t* const table = ms.hashTable;
  const unsigned hashLog = ms.params.hashLog;
  uint32_t* const reps = ctx.reps;
  SequenceWriter& writer = *ctx.writer;

  if (ctx.blockEnd - ctx.blockStart > 8) {
    const uint8_t* const ilimit = iend - 9;  // hashing reads 8 bytes at ip + 1
    if (ip == lowest) ++ip;                  // nothing to match against yet
    while (ip < ilimit) {
      // Two neighbouring positions per round: their table loads overlap.
      const uint32_t cur = static_cast<uint32_t>(ip - base);
      const uint32_t h0 = hashBytesT<Mls>(ip, hashLog);
      const uint32_t h1 = hashBytesT<Mls>(ip + 1, hashLog);
      const uint32_t cand0 = table[h0];
      const uint32_t cand1 = table[h1];
      table[h0] = cur;
      table[h1] = cur + 1;
      uint32_t matchLength;
      uint32_t offsetValue;
      const uint8_t* match;
      // The repeat offset, one byte ahead.
      const uint32_t rep0 = reps[0];
      if (rep0 - 1 < cur + 1 - ctx.lowLimit && read32(ip + 1 - rep0) == read32(ip + 1)) {
        ++ip;
        matchLength = 4 + countMatch(ip + 4, ip + 4 - rep0, iend);
        offsetValue = 1;
      } else {
        if (cand0 >= ctx.lowLimit && cand0 < cur && read32(base + cand0) == read32(ip) &&
            worthTaking(matchLength = 4 + countMatch(ip + 4, base + cand0 + 4, iend),
                        cur - cand0)) {
          match = base + cand0;
        } else if (cand1 >= ctx.lowLimit && cand1 <= cur &&
                   read32(base + cand1) == read32(ip + 1) &&
                   worthTaking(matchLength = 4 + countMatch(ip + 5, base + cand1 + 4, iend),
                               cur + 1 - cand1)) {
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
      table[hashBytesT<Mls>(base + cur + 2, hashLog)] = cur + 2;
      table[hashBytesT<Mls>(ip - 2, hashLog)] = static_cast<uint32_t>(ip - 2 - base);
      // The second repeat offset, straight after the match.
      while (ip < ilimit) {
        const uint32_t pos = static_cast<uint32_t>(ip - base);
        const uint32_t rep1 = reps[1];
        if (!(rep1 - 1 < pos - ctx.lowLimit && read32(ip - rep1) == read32(ip))) break;
        const uint32_t length = 4 + countMatch(ip + 4, ip + 4 - rep1, iend);
        table[hashBytesT<Mls>(ip, hashLog)] = pos;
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
