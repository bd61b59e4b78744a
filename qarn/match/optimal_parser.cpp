// optimal_parser.cpp - price-based optimal parsing over the binary tree
// (btopt, btultra): the priced parse of price_graph.h, fed at every
// position with the matches of the binary tree, a near 3-byte match and
// the three repeat offsets.
//
// btultra parses the first block of a frame twice: the first pass only
// gathers statistics, so that the second, real pass prices with the
// block's own code lengths instead of priors.
#include <algorithm>
#include <cstring>
#include <new>

#include "qarn/match/binary_tree.h"
#include "qarn/match/match_state.h"
#include "qarn/match/price_graph.h"

namespace qarn::match {

namespace {

// Longest stretch priced at once.
constexpr uint32_t kOptimalSpan = 1 << 12;

// The parser also looks for 3-byte matches near by, which the tree
// (hashing minMatch >= 4 bytes) cannot hold: the latest position of each
// 3-byte value, in a small table, used up to kShortReach back. Farther
// 3-byte matches never pay for their offset.
constexpr unsigned kShortHashLog = 16;
constexpr uint32_t kShortReach = 1 << 16;

inline uint32_t hashShort(const uint8_t* p) {
  return ((read32(p) & 0xFFFFFF) * 2654435761u) >> (32 - kShortHashLog);
}

}  // namespace

struct OptimalState {
  PriceGraph<kOptimalSpan> graph;
  uint32_t shortTable[1 << kShortHashLog];
  uint32_t shortNext;  // first position not yet in shortTable
  MatchCandidate candidates[BinaryTree::kMaxCandidates + kRepeatCodes];
  uint32_t offsetValues[BinaryTree::kMaxCandidates + kRepeatCodes];
};

OptimalState* createOptimalState() noexcept { return new (std::nothrow) OptimalState; }
void destroyOptimalState(OptimalState* state) noexcept { delete state; }
size_t optimalStateSize() noexcept { return sizeof(OptimalState); }
void resetOptimalState(OptimalState* state) noexcept {
  state->graph.prices.reset();
  std::memset(state->shortTable, 0, sizeof state->shortTable);
  state->shortNext = 0;
}
void shiftOptimalState(OptimalState* state, uint32_t delta) noexcept {
  for (uint32_t& v : state->shortTable) v = v > delta ? v - delta : 0;
  state->shortNext = state->shortNext > delta ? state->shortNext - delta : 0;
}

namespace {

// Where a tree walk stops: a match this long is rarely beaten by a longer
// one of another distance, and on data of many similar pieces (a tar of
// small files, records) the walks past it were most of the time. Measured
// at level 19 on the data set of many kinds: stopping at a third of
// targetLength (128) costs 0.02 % of size (0.3 % on the tar of small
// files, JSON and XML) and gains a third of the speed on the tar; at 64
// it costs 1 % on those.
uint32_t niceLengthFor(uint32_t sufficient) { return std::max<uint32_t>(64, sufficient / 3); }

// The matches at a position: the repeats, a near 3-byte match and those of
// the binary tree.
class TreeFinder {
 public:
  TreeFinder(MatchState& ms, const BlockContext& ctx, uint32_t minMatch, uint32_t sufficient)
      : ctx_(ctx),
        st_(*ms.opt),
        tree_(ms, ctx, niceLengthFor(sufficient)),
        base_(ctx.base),
        iend_(ctx.base + ctx.blockEnd),
        minMatch_(minMatch),
        shortMatches_(minMatch > kMinMatch),
        sufficient_(sufficient) {
    if (st_.shortNext < ctx_.lowLimit || st_.shortNext > ctx_.blockStart) {
      st_.shortNext = st_.shortNext > ctx_.blockStart ? ctx_.blockStart : ctx_.lowLimit;
    }
  }

  const MatchCandidate* candidates() const { return st_.candidates; }
  const uint32_t* offsetValues() const { return st_.offsetValues; }
  uint32_t repCount() const { return repCount_; }

  // Gathers the matches at p, offsets as offset values under `reps`.
  // Repeat matches come first; a repeat or tree match is kept only when it
  // is longer than every one before it.
  uint32_t collect(const uint8_t* p, const uint32_t reps[3]) {
    const uint32_t pos = static_cast<uint32_t>(p - base_);
    uint32_t n = 0;
    uint32_t bestRep = 0;
    for (uint32_t r = 0; r < kRepeatCodes; ++r) {
      const uint32_t rep = reps[r];
      if (rep - 1 >= pos - ctx_.lowLimit) continue;
      // A repeat is cheap enough to pay from three bytes on.
      const uint32_t diff = read32(p - rep) ^ read32(p);
      if ((diff & 0xFFFFFF) == 0) {
        const uint32_t length = diff == 0 ? 4 + countMatch(p + 4, p + 4 - rep, iend_) : 3;
        if (length > bestRep) {
          st_.candidates[n] = {length, rep};
          st_.offsetValues[n] = r + 1;
          ++n;
          bestRep = length;
        }
      }
    }
    if (shortMatches_ && bestRep < kMinMatch) {
      // The short table is brought up to pos whatever the parse skipped.
      for (uint32_t q = st_.shortNext; q < pos; ++q) st_.shortTable[hashShort(base_ + q)] = q;
      uint32_t& slot = st_.shortTable[hashShort(p)];
      const uint32_t cand = slot;
      slot = pos;
      st_.shortNext = pos + 1;
      if (cand >= ctx_.lowLimit && cand < pos && pos - cand < kShortReach &&
          ((read32(base_ + cand) ^ read32(p)) & 0xFFFFFF) == 0) {
        const uint32_t length = 3 + countMatch(p + 3, base_ + cand + 3, iend_);
        st_.candidates[n] = {length, pos - cand};
        st_.offsetValues[n] = offsetValueFor(pos - cand, reps);
        ++n;
        bestRep = length;
      }
    }
    // Repeats (and a short match) are priced from kMinMatch on.
    repCount_ = n;
    if (bestRep >= sufficient_) {
      // Keep the tree up to date but skip the search.
      tree_.update(pos + 1);
      return n;
    }
    MatchCandidate* const found = st_.candidates + n;
    const uint32_t m = tree_.findAll(pos, std::max(minMatch_, bestRep + 1), found);
    for (uint32_t i = 0; i < m; ++i) {
      st_.offsetValues[n + i] = offsetValueFor(found[i].distance, reps);
    }
    return n + m;
  }

 private:
  const BlockContext& ctx_;
  OptimalState& st_;
  BinaryTree tree_;
  const uint8_t* base_;
  const uint8_t* iend_;
  uint32_t minMatch_;
  bool shortMatches_;
  uint32_t sufficient_;
  uint32_t repCount_ = 0;
};

// From this targetLength on (levels 20-22) the parse puts ratio before
// speed: it searches the positions whose next one costs the same. At level
// 19 that gained 0.2 % (XML 0.7 %, JSON 0.3 %) for about a sixth of the
// speed.
constexpr uint32_t kThoroughTarget = 512;

void runOptimal(MatchState& ms, const BlockContext& ctx) {
  const uint32_t minMatch = std::max<uint32_t>(ms.params.minMatch, kMinMatch);
  const uint32_t sufficient = std::clamp<uint32_t>(ms.params.targetLength, 16, kOptimalSpan - 1);
  TreeFinder finder(ms, ctx, minMatch, sufficient);
  PricedParse<kOptimalSpan, TreeFinder>(ms.opt->graph, finder, ctx, minMatch, sufficient,
                                        ms.params.targetLength >= kThoroughTarget)
      .run<LiteralSkip::kByByte>();
}

// Empties the tree entries that positions [from, to) of a block without
// history can have written: their roots and their own nodes (a walk only
// re-hangs nodes of positions of the same block). Clearing just these
// keeps a trial pass cheap however large the tables are.
void forgetPositions(MatchState& ms, const uint8_t* base, uint32_t from, uint32_t to) {
  const size_t slots = ms.chainSize / 2;
  if (to - from >= slots) {
    std::memset(ms.chainTable, 0, ms.chainSize * sizeof(uint32_t));
  } else {
    for (uint32_t p = from; p < to; ++p) {
      uint32_t* const node = ms.chainTable + 2 * (p & (slots - 1));
      node[0] = node[1] = 0;
    }
  }
  // Only positions at least 8 bytes before the end were inserted.
  const uint32_t hashEnd = to >= 8 ? to - 8 : 0;
  for (uint32_t p = from; p < hashEnd; ++p) {
    ms.hashTable[hashBytes(base + p, ms.params.minMatch, ms.params.hashLog)] = 0;
  }
}

}  // namespace

void parseOptimal(MatchState& ms, const BlockContext& ctx) {
  if (ms.params.strategy == QARN_btultra && ms.firstBlock && ctx.lowLimit == ctx.blockStart &&
      ctx.blockEnd - ctx.blockStart > 1024) {
    // A trial pass to learn the block's statistics, then a clean start.
    const SequenceWriter::Mark mark = ctx.writer->mark();
    uint32_t savedReps[3];
    std::memcpy(savedReps, ctx.reps, sizeof savedReps);
    const uint32_t savedNext = ms.nextToUpdate;
    const uint32_t savedShortNext = ms.opt->shortNext;
    runOptimal(ms, ctx);
    forgetPositions(ms, ctx.base, savedNext, ctx.blockEnd);
    std::memset(ms.opt->shortTable, 0, sizeof ms.opt->shortTable);
    ms.opt->shortNext = savedShortNext;
    ms.nextToUpdate = savedNext;
    std::memcpy(ctx.reps, savedReps, sizeof savedReps);
    ctx.writer->rewind(mark);
  }
  runOptimal(ms, ctx);
}

}  // namespace qarn::match
