// lazy_parser.cpp - greedy and lazy parsing over hash rows or chains
// (greedy, lazy, lazy2) or the binary tree (btlazy2).
//
// Short searches use the row finder (row_hash.h); lazy2 on the rows with a
// targetLength hands the block to the priced parse instead
// (row_optimal_parser.cpp). Longer searches use hash
// chains: a head table holds the newest position per hash of minMatch
// bytes and a ring of 2^chainLog links leads from each position to the
// previous one with the same hash. A search walks at most 2^searchLog
// links and stops early at a match of targetLength bytes.
//
// Lazy evaluation: having found a match at p, the parser also looks at p+1
// (and p+2 for lazy2) and moves on when a match there is worth more. Worth
// is estimated as 4 bits per matched byte minus the bits of the offset
// code, with a small bonus for the match already in hand, so a slightly
// longer match with a far larger offset does not win. The bonus is small
// (2 bits one step on, 5 two steps on): larger ones keep too many short
// matches that a later, longer one would have replaced. The latest repeat
// offset is tried first at every step, as it costs almost nothing to code,
// and one step on the two older ones too.
// A chosen match is extended backwards over equal literals.
#include <type_traits>

#include "qarn/match/binary_tree.h"
#include "qarn/match/match_state.h"
#include "qarn/match/row_hash.h"

namespace qarn::match {
namespace {

// Literal runs are crossed with a step that grows by one per 2^8 bytes.
constexpr unsigned kSearchStrength = 8;
// Distance from which a new 4-byte match is left as literals.
constexpr uint32_t kFarForFour = (uint32_t{1} << 20) - 1;

// Longest match at cur by walking the hash chain.
class ChainFinder {
 public:
  ChainFinder(MatchState& ms, const BlockContext& ctx)
      : ms_(ms),
        base_(ctx.base),
        head_(ms.hashTable),
        chain_(ms.chainTable),
        chainMask_((uint32_t{1} << ms.params.chainLog) - 1),
        hashLog_(ms.params.hashLog),
        mls_(ms.params.minMatch < 4 ? 4 : ms.params.minMatch),
        depth_(uint32_t{1} << ms.params.searchLog),
        target_(ms.params.targetLength == 0 ? ~uint32_t{0} : ms.params.targetLength),
        lowLimit_(ctx.lowLimit),
        iend_(ctx.base + ctx.blockEnd) {}

  // cur must be below blockEnd - 8.
  MatchCandidate findBest(uint32_t cur) {
    for (uint32_t p = ms_.nextToUpdate; p < cur; ++p) {
      const uint32_t h = hashBytes(base_ + p, mls_, hashLog_);
      chain_[p & chainMask_] = head_[h];
      head_[h] = p;
    }
    if (cur > ms_.nextToUpdate) ms_.nextToUpdate = cur;
    const uint8_t* const ip = base_ + cur;
    const uint32_t chainLow = cur > chainMask_ ? cur - chainMask_ : 0;
    uint32_t cand = head_[hashBytes(ip, mls_, hashLog_)];
    MatchCandidate best{3, 0};
    for (uint32_t n = depth_; n > 0 && cand >= lowLimit_ && cand < cur; --n) {
      const uint8_t* const match = base_ + cand;
      if (match[best.length] == ip[best.length] && read32(match) == read32(ip)) {
        const uint32_t length = 4 + countMatch(ip + 4, match + 4, iend_);
        if (length > best.length) {
          best = {length, cur - cand};
          if (length >= target_ || ip + length == iend_) break;
        }
      }
      if (cand <= chainLow) break;  // its link slot belongs to a newer position
      const uint32_t next = chain_[cand & chainMask_];
      if (next >= cand) break;
      cand = next;
    }
    if (best.distance == 0) best.length = 0;
    return best;
  }

 private:
  MatchState& ms_;
  const uint8_t* base_;
  uint32_t* head_;
  uint32_t* chain_;
  uint32_t chainMask_;
  unsigned hashLog_;
  unsigned mls_;
  uint32_t depth_;
  uint32_t target_;
  uint32_t lowLimit_;
  const uint8_t* iend_;
};

inline int offsetBits(uint32_t offsetValue) { return static_cast<int>(highBit32(offsetValue)); }

// The shortest new match that can win against one of matchLength bytes
// coded as offsetValue, given the bonus of the match in hand in the rule
// of the lazy steps (4 bits per byte minus the offset's bits, a new offset
// costing at least 2): a floor for the finder's search.
inline uint32_t floorToWin(uint32_t matchLength, uint32_t offsetValue, int bonus) {
  const int x = 4 * static_cast<int>(matchLength) - offsetBits(offsetValue) + bonus + 2;
  return x < 0 ? 0 : static_cast<uint32_t>(x / 4 + 1);
}

// The finder's search with a floor where it pays: rows of 64, where many
// candidates agree on the hash. With fewer candidates, computing the floor
// costs more than it saves.
template <class Finder>
__attribute__((always_inline)) inline MatchCandidate findAtLeast(Finder& finder, uint32_t cur,
                                                                 uint32_t floor) {
  if constexpr (std::is_same_v<Finder, RowFinder<6>>) {
    return finder.findAtLeast(cur, floor);
  } else {
    return finder.findBest(cur);
  }
}

template <class Finder, int Depth>
void lazyLoop(MatchState& ms, const BlockContext& ctx) {
  Finder finder(ms, ctx);
  const uint8_t* const base = ctx.base;
  const uint8_t* const iend = base + ctx.blockEnd;
  const uint8_t* const lowest = base + ctx.lowLimit;
  const uint32_t lowLimit = ctx.lowLimit;
  const uint8_t* ip = base + ctx.blockStart;
  const uint8_t* anchor = ip;
  uint32_t* const reps = ctx.reps;
  SequenceWriter& writer = *ctx.writer;
  const uint32_t sufficient = ms.params.targetLength == 0 ? ~uint32_t{0} : ms.params.targetLength;

  // Length of the match at p with repeat distance rep, 0 when none.
  auto repLength = [&](const uint8_t* p, uint32_t rep) -> uint32_t {
    const uint32_t pos = static_cast<uint32_t>(p - base);
    if (rep - 1 < pos - lowLimit && read32(p - rep) == read32(p)) {
      return 4 + countMatch(p + 4, p + 4 - rep, iend);
    }
    return 0;
  };

  if (ctx.blockEnd - ctx.blockStart > 8) {
    const uint8_t* const ilimit = iend - 8;
    if (ip == lowest) ++ip;
    while (ip < ilimit) {
      // The match in hand: its start, length and offset value (1 = the
      // latest repeat, otherwise distance + 3).
      const uint8_t* start = ip + 1;
      uint32_t matchLength = repLength(ip + 1, reps[0]);
      uint32_t offsetValue = 1;
      if (Depth == 0 && matchLength >= 4) goto store;
      {
        const MatchCandidate found = findAtLeast(finder, static_cast<uint32_t>(ip - base),
                                                 matchLength >= 4 ? matchLength + 1 : 0);
        if (found.length > matchLength) {
          matchLength = found.length;
          offsetValue = found.distance + kRepeatCodes;
          start = ip;
        }
      }
      if (Depth >= 1) {
        // The older repeat offsets cost little more than the latest.
        for (uint32_t r = 1; r < 3; ++r) {
          const uint32_t length = repLength(ip, reps[r]);
          if (length > matchLength + 1) {
            matchLength = length;
            offsetValue = r + 1;
            start = ip;
          }
        }
      }
      if (matchLength < 4) {
        ip += ((ip - anchor) >> kSearchStrength) + 1;
        continue;
      }
      if (Depth >= 1 && matchLength < sufficient) {
        while (ip < ilimit) {
          ++ip;
          if (!(offsetValue == 1 && start == ip)) {
            const uint32_t length = repLength(ip, reps[0]);
            const int gainNew = static_cast<int>(length) * 3;
            const int gainOld = static_cast<int>(matchLength) * 3 - offsetBits(offsetValue) + 1;
            if (length >= 4 && gainNew > gainOld) {
              matchLength = length;
              offsetValue = 1;
              start = ip;
            }
          }
          {
            // The older repeats too: a match at one of them costs little
            // more than one at the latest.
            for (uint32_t r = 1; r < 3; ++r) {
              if (offsetValue == r + 1 && start == ip) continue;
              const uint32_t length = repLength(ip, reps[r]);
              const int gainNew = static_cast<int>(length) * 3 - 1;
              const int gainOld = static_cast<int>(matchLength) * 3 - offsetBits(offsetValue) + 1;
              if (length >= 4 && gainNew > gainOld) {
                matchLength = length;
                offsetValue = r + 1;
                start = ip;
              }
            }
          }
          {
            const MatchCandidate found = findAtLeast(finder, static_cast<uint32_t>(ip - base),
                                                     floorToWin(matchLength, offsetValue, 2));
            const int gainNew =
                static_cast<int>(found.length) * 4 - offsetBits(found.distance + kRepeatCodes);
            const int gainOld = static_cast<int>(matchLength) * 4 - offsetBits(offsetValue) + 2;
            if (found.length >= 4 && gainNew > gainOld) {
              matchLength = found.length;
              offsetValue = found.distance + kRepeatCodes;
              start = ip;
              continue;
            }
          }
          if (Depth == 2 && ip < ilimit) {
            ++ip;
            if (!(offsetValue == 1 && start == ip)) {
              const uint32_t length = repLength(ip, reps[0]);
              const int gainNew = static_cast<int>(length) * 4;
              const int gainOld = static_cast<int>(matchLength) * 4 - offsetBits(offsetValue) + 1;
              if (length >= 4 && gainNew > gainOld) {
                matchLength = length;
                offsetValue = 1;
                start = ip;
              }
            }
            const MatchCandidate found = findAtLeast(finder, static_cast<uint32_t>(ip - base),
                                                     floorToWin(matchLength, offsetValue, 5));
            const int gainNew =
                static_cast<int>(found.length) * 4 - offsetBits(found.distance + kRepeatCodes);
            const int gainOld = static_cast<int>(matchLength) * 4 - offsetBits(offsetValue) + 5;
            if (found.length >= 4 && gainNew > gainOld) {
              matchLength = found.length;
              offsetValue = found.distance + kRepeatCodes;
              start = ip;
              continue;
            }
          }
          break;
        }
      }
      if (matchLength == 4 && offsetValue > kRepeatCodes + kFarForFour) {
        // Four bytes from more than a MiB back cost more than their literals.
        ip = start + 1;
        continue;
      }
      if (offsetValue > kRepeatCodes) {
        // Extend backwards over literals that the match also covers.
        const uint8_t* match = start - (offsetValue - kRepeatCodes);
        while (start > anchor && match > lowest && start[-1] == match[-1]) {
          --start;
          --match;
          ++matchLength;
        }
        offsetValue = offsetValueFor(offsetValue - kRepeatCodes, reps);
      }
    store:
      writer.add(anchor, static_cast<uint32_t>(start - anchor), offsetValue, matchLength);
      applyOffsetValue(reps, offsetValue);
      ip = start + matchLength;
      anchor = ip;
      // The second repeat offset, straight after the match.
      while (ip < ilimit) {
        const uint32_t length = repLength(ip, reps[1]);
        if (length == 0) break;
        writer.add(anchor, 0, 2, length);
        applyOffsetValue(reps, 2);
        ip += length;
        anchor = ip;
      }
    }
  }
  writer.finish(anchor, static_cast<size_t>(iend - anchor));
}

// The lazy loop of this strategy over the row finder.
template <class Rows>
void lazyRows(MatchState& ms, const BlockContext& ctx) {
  switch (ms.params.strategy) {
    case QARN_greedy:
      lazyLoop<Rows, 0>(ms, ctx);
      break;
    case QARN_lazy:
      lazyLoop<Rows, 1>(ms, ctx);
      break;
    default:
      lazyLoop<Rows, 2>(ms, ctx);
      break;
  }
}

}  // namespace

void parseLazyChain(MatchState& ms, const BlockContext& ctx) {
  if (usesRowOptimal(ms.params)) {
    parseRowOptimal(ms, ctx);
    return;
  }
  if (usesRowFinder(ms.params)) {
    switch (rowLogFor(ms.params)) {
      case 4:
        lazyRows<RowFinder<4>>(ms, ctx);
        break;
      case 5:
        lazyRows<RowFinder<5>>(ms, ctx);
        break;
      default:
        lazyRows<RowFinder<6>>(ms, ctx);
        break;
    }
    return;
  }
  switch (ms.params.strategy) {
    case QARN_greedy:
      lazyLoop<ChainFinder, 0>(ms, ctx);
      break;
    case QARN_lazy:
      lazyLoop<ChainFinder, 1>(ms, ctx);
      break;
    default:
      lazyLoop<ChainFinder, 2>(ms, ctx);
      break;
  }
}

void parseLazyTree(MatchState& ms, const BlockContext& ctx) { lazyLoop<BinaryTree, 2>(ms, ctx); }

}  // namespace qarn::match
