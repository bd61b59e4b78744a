// optimal_parser.cpp - price-based optimal parsing over the binary tree
// (btopt, btultra).
//
// From the current position the parser builds a graph of the next few
// thousand bytes: at every position it reaches, it collects the matches of
// the binary tree, a near 3-byte match and the three repeat offsets (as
// they stand on the cheapest path to that position), and relaxes the price
// of every position those matches can end at, for every usable length. A
// literal step is priced from the literal statistics and the change in the
// literal-length code. When the graph reaches a match at least
// targetLength long (or its end), the cheapest path is traced back and
// committed as sequences, and the statistics take them in, so later prices
// follow the data.
//
// btultra parses the first block of a frame twice: the first pass only
// gathers statistics, so that the second, real pass prices with the
// block's own code lengths instead of priors.
#include <algorithm>
#include <cstring>
#include <new>

#include "qarn/match/binary_tree.h"
#include "qarn/match/match_state.h"
#include "qarn/match/price_model.h"

namespace qarn::match {

namespace {

// Longest stretch priced at once.
constexpr uint32_t kOptimalSpan = 1 << 12;
constexpr uint32_t kInfinitePrice = 1u << 30;

struct Node {
  uint32_t price;        // cheapest known cost of reaching this position
  uint32_t matchLength;  // 0: reached by a literal
  uint32_t offsetValue;  // of that match, relative to the repeats before it
  uint32_t litLength;    // literals since the last match on that path
  uint32_t reps[3];      // repeat offsets after this position's last match
};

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
  PriceModel prices;
  uint32_t shortTable[1 << kShortHashLog];
  uint32_t shortNext;  // first position not yet in shortTable
  Node nodes[kOptimalSpan + 2];
  MatchCandidate candidates[BinaryTree::kMaxCandidates + kRepeatCodes];
  uint32_t candidateOffsets[BinaryTree::kMaxCandidates + kRepeatCodes];
  // Matches of the chosen path, traced back to front.
  struct Step {
    uint32_t start, length, offsetValue;
  } path[kOptimalSpan + 1];
};

OptimalState* createOptimalState() noexcept { return new (std::nothrow) OptimalState; }
void destroyOptimalState(OptimalState* state) noexcept { delete state; }
size_t optimalStateSize() noexcept { return sizeof(OptimalState); }
void resetOptimalState(OptimalState* state) noexcept {
  state->prices.reset();
  std::memset(state->shortTable, 0, sizeof state->shortTable);
  state->shortNext = 0;
}
void shiftOptimalState(OptimalState* state, uint32_t delta) noexcept {
  for (uint32_t& v : state->shortTable) v = v > delta ? v - delta : 0;
  state->shortNext = state->shortNext > delta ? state->shortNext - delta : 0;
}

namespace {

class OptimalParser {
 public:
  OptimalParser(MatchState& ms, const BlockContext& ctx)
      : ctx_(ctx),
        st_(*ms.opt),
        tree_(ms, ctx),
        base_(ctx.base),
        iend_(ctx.base + ctx.blockEnd),
        minMatch_(std::max<uint32_t>(ms.params.minMatch, kMinMatch)),
        shortMatches_(minMatch_ > kMinMatch),
        sufficient_(std::clamp<uint32_t>(ms.params.targetLength, 16, kOptimalSpan - 1)) {}

  void run() {
    const uint8_t* const istart = base_ + ctx_.blockStart;
    SequenceWriter& writer = *ctx_.writer;
    st_.prices.beginBlock(istart, ctx_.blockEnd - ctx_.blockStart);
    const uint8_t* ip = istart;
    const uint8_t* anchor = ip;
    uint32_t* const reps = ctx_.reps;
    if (st_.shortNext < ctx_.lowLimit || st_.shortNext > ctx_.blockStart) {
      st_.shortNext = st_.shortNext > ctx_.blockStart ? ctx_.blockStart : ctx_.lowLimit;
    }
    if (ctx_.blockEnd - ctx_.blockStart > 8) {
      const uint8_t* const ilimit = iend_ - 8;
      if (ip == base_ + ctx_.lowLimit) ++ip;
      while (ip < ilimit) {
        const uint32_t litLength0 = static_cast<uint32_t>(ip - anchor);
        uint32_t count = collect(ip, reps);
        if (count == 0) {
          ++ip;
          continue;
        }
        // A long match is taken as it is.
        const MatchCandidate& longest = st_.candidates[count - 1];
        if (longest.length >= sufficient_) {
          commit(anchor, ip, st_.candidateOffsets[count - 1], longest.length);
          ip += longest.length;
          anchor = ip;
          continue;
        }
        Node* const nodes = st_.nodes;
        nodes[0] = Node{0, 0, 0, litLength0, {reps[0], reps[1], reps[2]}};
        uint32_t last = 0;
        OptimalState::Step tail{0, 0, 0};  // a long match that ends the stretch
        relax(0, count, last);
        uint32_t cur = 1;
        for (; cur <= last; ++cur) {
          // Arrival by one more literal.
          {
            const Node& prev = nodes[cur - 1];
            const uint32_t litLength = prev.matchLength == 0 ? prev.litLength + 1 : 1;
            // The literal-length price may fall as the run grows, and the
            // start node's price leaves out its pending run: the difference
            // must not wrap around, or a huge price would refuse the only
            // arrival there is.
            const uint32_t gain =
                prev.price + st_.prices.literal(ip[cur - 1]) + st_.prices.litLength(litLength);
            const uint32_t loss = st_.prices.litLength(litLength - 1);
            const uint32_t price = gain > loss ? gain - loss : 0;
            Node& node = nodes[cur];
            // A node no match reached holds stale match fields: it can only
            // be arrived at by a literal.
            if (price <= node.price || node.matchLength == 0) {
              node.price = price;
              node.matchLength = 0;
              node.litLength = litLength;
              std::memcpy(node.reps, prev.reps, sizeof node.reps);
            } else {
              // Reached by a match: its repeats follow from the match's start.
              std::memcpy(node.reps, nodes[cur - node.matchLength].reps, sizeof node.reps);
              applyOffsetValue(node.reps, node.offsetValue);
            }
          }
          if (cur == last || ip + cur >= ilimit) continue;
          count = collect(ip + cur, nodes[cur].reps);
          if (count == 0) continue;
          const MatchCandidate& best = st_.candidates[count - 1];
          if (best.length >= sufficient_ || cur + best.length >= kOptimalSpan) {
            // Take it: the path ends with this match.
            tail = {cur, best.length, st_.candidateOffsets[count - 1]};
            last = cur;
            break;
          }
          relax(cur, count, last);
        }
        // Trace the cheapest path back from its end, then commit it.
        uint32_t steps = 0;
        if (tail.length != 0) st_.path[steps++] = tail;
        uint32_t pos = last;
        while (pos > 0) {
          const Node& node = nodes[pos];
          if (node.matchLength == 0) {
            --pos;
            continue;
          }
          pos -= node.matchLength;
          st_.path[steps++] = {pos, node.matchLength, node.offsetValue};
        }
        while (steps > 0) {
          const auto& step = st_.path[--steps];
          commit(anchor, ip + step.start, step.offsetValue, step.length);
          anchor = ip + step.start + step.length;
        }
        ip += last + tail.length;
      }
    }
    st_.prices.add(anchor, static_cast<uint32_t>(iend_ - anchor), 0, 0);
    writer.finish(anchor, static_cast<size_t>(iend_ - anchor));
  }

 private:
  // Gathers the matches at p into candidates, lengths strictly increasing
  // (so the last is the longest), offsets as offset values under `reps`.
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
          st_.candidateOffsets[n] = r + 1;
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
        st_.candidateOffsets[n] = offsetValueFor(pos - cand, reps);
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
      st_.candidateOffsets[n + i] = offsetValueFor(found[i].distance, reps);
    }
    n += m;
    return n;
  }

  // Prices every match of the candidates from position `from` and lowers
  // the nodes they end at.
  void relax(uint32_t from, uint32_t count, uint32_t& last) {
    Node* const nodes = st_.nodes;
    const Node& origin = nodes[from];
    const uint32_t basePrice = origin.price + st_.prices.litLength(0);
    uint32_t treeStart = minMatch_;
    for (uint32_t i = 0; i < count; ++i) {
      const MatchCandidate c = st_.candidates[i];
      const uint32_t offsetValue = st_.candidateOffsets[i];
      // Repeats are cheap at every length; a tree match only matters for
      // lengths a closer tree match could not reach.
      uint32_t length = i < repCount_ ? kMinMatch : treeStart;
      if (i >= repCount_) treeStart = c.length + 1;
      const uint32_t end = std::min(from + c.length, kOptimalSpan);
      while (last < end) {
        ++last;
        nodes[last].price = kInfinitePrice;
        nodes[last].matchLength = 0;
      }
      for (; from + length <= end; ++length) {
        const uint32_t price = basePrice + st_.prices.match(offsetValue, length);
        Node& node = nodes[from + length];
        if (price < node.price) {
          node.price = price;
          node.matchLength = length;
          node.offsetValue = offsetValue;
          node.litLength = 0;
        }
      }
    }
  }

  void commit(const uint8_t* anchor, const uint8_t* start, uint32_t offsetValue, uint32_t length) {
    const uint32_t litLength = static_cast<uint32_t>(start - anchor);
    ctx_.writer->add(anchor, litLength, offsetValue, length);
    st_.prices.add(anchor, litLength, offsetValue, length);
    applyOffsetValue(ctx_.reps, offsetValue);
  }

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
    OptimalParser(ms, ctx).run();
    forgetPositions(ms, ctx.base, savedNext, ctx.blockEnd);
    std::memset(ms.opt->shortTable, 0, sizeof ms.opt->shortTable);
    ms.opt->shortNext = savedShortNext;
    ms.nextToUpdate = savedNext;
    std::memcpy(ctx.reps, savedReps, sizeof savedReps);
    ctx.writer->rewind(mark);
  }
  OptimalParser(ms, ctx).run();
}

}  // namespace qarn::match
