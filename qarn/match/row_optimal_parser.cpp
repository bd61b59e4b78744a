// row_optimal_parser.cpp - price-based parsing over the hash rows, for the
// middle levels.
//
// The lazy parser decides with a fixed rule of thumb (4 bits per matched
// byte against the bits of the offset) and looks at most two bytes ahead.
// This parser prices instead (the priced parse of price_graph.h), fed at
// every position with the matches the row finder sees there and the three
// repeat offsets.
//
// Compared with the binary-tree parser of the higher levels it sees fewer
// candidates (the newest few of one hash row) but finds them with one or
// two cache lines per position instead of a walk down a tree, so it runs
// several times faster and still codes well below the lazy parse.
#include <algorithm>
#include <cstring>
#include <new>

#include "qarn/match/match_state.h"
#include "qarn/match/price_graph.h"
#include "qarn/match/row_hash.h"

namespace qarn::match {

namespace {

// Longest stretch priced at once.
constexpr uint32_t kRowSpan = 1 << 11;
// The most matches one row search returns: one per slot of the widest row.
constexpr uint32_t kRowCandidatesMax = 32;

}  // namespace

struct RowOptimalState {
  PriceGraph<kRowSpan> graph;
  MatchCandidate candidates[kRowCandidatesMax + kRepeatCodes];
  uint32_t offsetValues[kRowCandidatesMax + kRepeatCodes];
};

RowOptimalState* createRowOptimalState() noexcept { return new (std::nothrow) RowOptimalState; }
void destroyRowOptimalState(RowOptimalState* state) noexcept { delete state; }
size_t rowOptimalStateSize() noexcept { return sizeof(RowOptimalState); }
void resetRowOptimalState(RowOptimalState* state) noexcept { state->graph.prices.reset(); }

namespace {

// The matches at a position: the repeats and those of the hash row.
template <unsigned RowLog>
class RowMatches {
 public:
  RowMatches(MatchState& ms, const BlockContext& ctx, uint32_t minMatch, uint32_t sufficient)
      : ctx_(ctx),
        st_(*ms.rowOpt),
        finder_(ms, ctx),
        base_(ctx.base),
        iend_(ctx.base + ctx.blockEnd),
        minMatch_(minMatch),
        sufficient_(sufficient) {}

  const MatchCandidate* candidates() const { return st_.candidates; }
  const uint32_t* offsetValues() const { return st_.offsetValues; }
  uint32_t repCount() const { return repCount_; }

  // Gathers the matches at p, lengths strictly increasing, offsets as
  // offset values under `reps`. Repeat matches come first.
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

 private:
  const BlockContext& ctx_;
  RowOptimalState& st_;
  RowFinder<RowLog> finder_;
  const uint8_t* base_;
  const uint8_t* iend_;
  uint32_t minMatch_;
  uint32_t sufficient_;
  uint32_t repCount_ = 0;
};

template <unsigned RowLog>
void runRowOptimal(MatchState& ms, const BlockContext& ctx) {
  const uint32_t minMatch = std::max<uint32_t>(ms.params.minMatch, 4);
  const uint32_t sufficient = std::clamp<uint32_t>(ms.params.targetLength, 8, kRowSpan - 1);
  RowMatches<RowLog> finder(ms, ctx, minMatch, sufficient);
  // Literal runs are crossed with a growing step, as in the lazy parser:
  // incompressible data is not priced byte by byte.
  PricedParse<kRowSpan, RowMatches<RowLog>>(ms.rowOpt->graph, finder, ctx, minMatch, sufficient)
      .template run<LiteralSkip::kGrowing>();
}

}  // namespace

void parseRowOptimal(MatchState& ms, const BlockContext& ctx) {
  if (rowLogFor(ms.params) > 4) {
    runRowOptimal<5>(ms, ctx);
  } else {
    runRowOptimal<4>(ms, ctx);
  }
}

}  // namespace qarn::match
