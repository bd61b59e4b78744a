// row_optimal_parser.cpp - price-based parsing over the hash rows, for the
// middle levels.
//
// The lazy parser decides with a fixed rule of thumb (4 bits per matched
// byte against the bits of the offset) and looks at most two bytes ahead.
// This parser prices instead: from the current position it builds a graph
// of the next bytes, where every position reached gets the matches the row
// finder sees there and the three repeat offsets (as they stand on the
// cheapest path to it), and it relaxes the price of every position those
// matches can end at. Literals are priced from the statistics of the bytes
// coded so far. When the graph reaches a match of targetLength bytes or
// more (or its end), the cheapest path is traced back and committed.
//
// Compared with the binary-tree parser of the higher levels it sees fewer
// candidates (the newest few of one hash row) but finds them with one or
// two cache lines per position instead of a walk down a tree, so it runs
// several times faster and still codes well below the lazy parse.
#include <algorithm>
#include <cstring>
#include <new>

#include "qarn/match/match_state.h"
#include "qarn/match/price_model.h"
#include "qarn/match/row_hash.h"

namespace qarn::match {

namespace {

// Longest stretch priced at once.
constexpr uint32_t kRowSpan = 1 << 11;
constexpr uint32_t kInfinite = 1u << 30;
// The most matches one row search returns: one per slot of the widest row.
constexpr uint32_t kRowCandidatesMax = 32;

struct RowNode {
  uint32_t price;        // cheapest known cost of reaching this position
  uint32_t matchLength;  // 0: reached by a literal
  uint32_t offsetValue;  // of that match, relative to the repeats before it
  uint32_t litLength;    // literals since the last match on that path
  uint32_t reps[3];      // repeat offsets after this position's last match
};

}  // namespace

struct RowOptimalState {
  PriceModel prices;
  RowNode nodes[kRowSpan + 2];
  MatchCandidate candidates[kRowCandidatesMax + kRepeatCodes];
  uint32_t offsetValues[kRowCandidatesMax + kRepeatCodes];
  uint32_t lengthPrices[kRowSpan + 1];  // of each match length, this stretch
  struct Step {
    uint32_t start, length, offsetValue;
  } path[kRowSpan + 1];
};

RowOptimalState* createRowOptimalState() noexcept { return new (std::nothrow) RowOptimalState; }
void destroyRowOptimalState(RowOptimalState* state) noexcept { delete state; }
size_t rowOptimalStateSize() noexcept { return sizeof(RowOptimalState); }
void resetRowOptimalState(RowOptimalState* state) noexcept { state->prices.reset(); }

namespace {

template <unsigned RowLog>
class RowOptimalParser {
 public:
  RowOptimalParser(MatchState& ms, const BlockContext& ctx)
      : ctx_(ctx),
        st_(*ms.rowOpt),
        finder_(ms, ctx),
        base_(ctx.base),
        iend_(ctx.base + ctx.blockEnd),
        minMatch_(std::max<uint32_t>(ms.params.minMatch, 4)),
        sufficient_(std::clamp<uint32_t>(ms.params.targetLength, 8, kRowSpan - 1)) {}

  void run() {
    const uint8_t* const istart = base_ + ctx_.blockStart;
    SequenceWriter& writer = *ctx_.writer;
    st_.prices.beginBlock(istart, ctx_.blockEnd - ctx_.blockStart);
    const uint8_t* ip = istart;
    const uint8_t* anchor = ip;
    uint32_t* const reps = ctx_.reps;
    if (ctx_.blockEnd - ctx_.blockStart > 8) {
      const uint8_t* const ilimit = iend_ - 8;
      if (ip == base_ + ctx_.lowLimit) ++ip;
      while (ip < ilimit) {
        const uint32_t litLength0 = static_cast<uint32_t>(ip - anchor);
        uint32_t count = collect(ip, reps);
        if (count == 0) {
          // Literal runs are crossed with a growing step, as in the lazy
          // parser: incompressible data is not priced byte by byte.
          ip += ((ip - anchor) >> kSkipStrength) + 1;
          continue;
        }
        const MatchCandidate& longest = st_.candidates[count - 1];
        if (longest.length >= sufficient_) {
          commit(anchor, ip, st_.offsetValues[count - 1], longest.length);
          ip += longest.length;
          anchor = ip;
          continue;
        }
        RowNode* const nodes = st_.nodes;
        nodes[0] = RowNode{0, 0, 0, litLength0, {reps[0], reps[1], reps[2]}};
        uint32_t last = 0;
        RowOptimalState::Step tail{0, 0, 0};  // a long match that ends the stretch
        relax(0, count, last);
        for (uint32_t cur = 1; cur <= last; ++cur) {
          {
            // Arrival by one more literal.
            const RowNode& prev = nodes[cur - 1];
            const uint32_t litLength = prev.matchLength == 0 ? prev.litLength + 1 : 1;
            // The literal-length price may fall as the run grows: the
            // difference must not wrap around.
            const uint32_t gain =
                prev.price + st_.prices.literal(ip[cur - 1]) + st_.prices.litLength(litLength);
            const uint32_t loss = st_.prices.litLength(litLength - 1);
            const uint32_t price = gain > loss ? gain - loss : 0;
            RowNode& node = nodes[cur];
            if (price <= node.price || node.matchLength == 0) {
              node.price = price;
              node.matchLength = 0;
              node.litLength = litLength;
              std::memcpy(node.reps, prev.reps, sizeof node.reps);
            } else {
              std::memcpy(node.reps, nodes[cur - node.matchLength].reps, sizeof node.reps);
              applyOffsetValue(node.reps, node.offsetValue);
            }
          }
          if (cur == last || ip + cur >= ilimit) continue;
          count = collect(ip + cur, nodes[cur].reps);
          if (count == 0) continue;
          const MatchCandidate& best = st_.candidates[count - 1];
          if (best.length >= sufficient_ || cur + best.length >= kRowSpan) {
            tail = {cur, best.length, st_.offsetValues[count - 1]};
            last = cur;
            break;
          }
          relax(cur, count, last);
        }
        uint32_t steps = 0;
        if (tail.length != 0) st_.path[steps++] = tail;
        uint32_t pos = last;
        while (pos > 0) {
          const RowNode& node = nodes[pos];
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
  static constexpr unsigned kSkipStrength = 8;

  // Gathers the matches at p into candidates, lengths strictly increasing,
  // offsets as offset values under `reps`. Repeat matches come first.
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
    repCount_ = n;
    if (bestRep >= sufficient_) {
      // Keep the rows up to date but skip the search.
      finder_.insertUpTo(pos);
      return n;
    }
    MatchCandidate* const found = st_.candidates + n;
    const uint32_t m = finder_.findAll(pos, std::max(minMatch_, bestRep + 1), found);
    for (uint32_t i = 0; i < m; ++i)
      st_.offsetValues[n + i] = offsetValueFor(found[i].distance, reps);
    return n + m;
  }

  // Prices every match of the candidates from position `from` and lowers
  // the nodes they end at.
  void relax(uint32_t from, uint32_t count, uint32_t& last) {
    RowNode* const nodes = st_.nodes;
    const uint32_t basePrice = nodes[from].price + st_.prices.litLength(0);
    uint32_t searchStart = minMatch_;
    for (uint32_t i = 0; i < count; ++i) {
      const MatchCandidate c = st_.candidates[i];
      const uint32_t offsetValue = st_.offsetValues[i];
      // Repeats are cheap at every length; a searched match only matters
      // for lengths a closer one could not reach.
      uint32_t length = i < repCount_ ? kMinMatch : searchStart;
      if (i >= repCount_) searchStart = c.length + 1;
      const uint32_t end = std::min(from + c.length, kRowSpan);
      while (last < end) {
        ++last;
        nodes[last].price = kInfinite;
        nodes[last].matchLength = 0;
      }
      // A match's price is its offset's plus its length's: the lengths
      // are priced once per stretch (with the latest repeat's offset code)
      // and each candidate adds the difference its own offset makes. The
      // sums wrap around exactly as the true prices would not.
      const uint32_t longest = end - from;
      for (; lengthsPriced_ <= longest; ++lengthsPriced_) {
        st_.lengthPrices[lengthsPriced_] = st_.prices.match(1, lengthsPriced_);
      }
      const uint32_t offsetPrice =
          basePrice + st_.prices.match(offsetValue, kMinMatch) - st_.lengthPrices[kMinMatch];
      for (; from + length <= end; ++length) {
        const uint32_t price = offsetPrice + st_.lengthPrices[length];
        RowNode& node = nodes[from + length];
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
    lengthsPriced_ = kMinMatch;  // the statistics changed
  }

  const BlockContext& ctx_;
  RowOptimalState& st_;
  RowFinder<RowLog> finder_;
  const uint8_t* base_;
  const uint8_t* iend_;
  uint32_t minMatch_;
  uint32_t sufficient_;
  uint32_t repCount_ = 0;
  uint32_t lengthsPriced_ = kMinMatch;  // st_.lengthPrices holds [kMinMatch, this)
};

}  // namespace

void parseRowOptimal(MatchState& ms, const BlockContext& ctx) {
  if (rowLogFor(ms.params) > 4) {
    RowOptimalParser<5>(ms, ctx).run();
  } else {
    RowOptimalParser<4>(ms, ctx).run();
  }
}

}  // namespace qarn::match
