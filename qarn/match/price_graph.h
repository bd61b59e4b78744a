// price_graph.h - the priced parse shared by the binary-tree parser
// (optimal_parser.cpp) and the row parser (row_optimal_parser.cpp).
//
// From the current position the parse builds a graph of the next bytes:
// every position it reaches gets the matches a finder sees there and the
// three repeat offsets (as they stand on the cheapest path to it), and the
// price of every position those matches can end at is lowered, for every
// usable length. A literal step is priced from the literal statistics and
// the change in the literal-length code. When the graph reaches a match of
// `sufficient` bytes or more (or its end), the cheapest path is traced back
// and committed as sequences, and the statistics take them in, so later
// prices follow the data. The two parsers differ only in their finder.
//
// A Finder provides
//   uint32_t collect(const uint8_t* p, const uint32_t reps[3]);
// which writes the matches at p to candidates() / offsetValues() in
// strictly increasing length (so the last is the longest), the repeat
// matches first (repCount() of them, priced from kMinMatch on; each later
// one only matters for lengths the one before could not reach), and
// returns their number.
#ifndef QARN_MATCH_PRICE_GRAPH_H
#define QARN_MATCH_PRICE_GRAPH_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qarn/match/binary_tree.h"  // MatchCandidate
#include "qarn/match/match_state.h"
#include "qarn/match/price_model.h"

namespace qarn::match {

// The nodes and the traced path of one stretch of at most Span bytes.
template <uint32_t Span>
struct PriceGraph {
  static constexpr uint32_t kSpan = Span;
  struct Node {
    uint32_t price;        // cheapest known cost of reaching this position
    uint32_t matchLength;  // 0: reached by a literal
    uint32_t offsetValue;  // of that match, relative to the repeats before it
    uint32_t litLength;    // literals since the last match on that path
    uint32_t reps[3];      // repeat offsets after this position's last match
  };
  struct Step {
    uint32_t start, length, offsetValue;
  };
  PriceModel prices;
  Node nodes[Span + 2];
  Step path[Span + 1];
  uint32_t lengthPrices[Span + 1];  // of each match length, while the statistics hold
};

// How a block is crossed where no match starts.
enum class LiteralSkip { kByByte, kGrowing };

// Parses [ctx.blockStart, ctx.blockEnd) with `finder`. minMatch: the
// shortest searched match (repeats go down to kMinMatch); sufficient: the
// length from which a match is taken without pricing, below Span.
template <uint32_t Span, class Finder>
class PricedParse {
  using Graph = PriceGraph<Span>;
  using Node = typename Graph::Node;
  static constexpr uint32_t kInfinite = 1u << 30;
  // A growing skip steps 1 + (literals since the last match) / 2^8.
  static constexpr unsigned kSkipStrength = 8;

 public:
  // thorough: search every position that the next one does not strictly
  // undercut (slower, a little better on text).
  PricedParse(Graph& graph, Finder& finder, const BlockContext& ctx, uint32_t minMatch,
              uint32_t sufficient, bool thorough = false)
      : g_(graph),
        finder_(finder),
        ctx_(ctx),
        base_(ctx.base),
        iend_(ctx.base + ctx.blockEnd),
        minMatch_(minMatch),
        sufficient_(sufficient),
        thorough_(thorough ? 1 : 0) {}

  template <LiteralSkip Skip>
  void run() {
    const uint8_t* const istart = base_ + ctx_.blockStart;
    g_.prices.beginBlock(istart, ctx_.blockEnd - ctx_.blockStart);
    lengthsPriced_ = kMinMatch;
    const uint8_t* ip = istart;
    const uint8_t* anchor = ip;
    uint32_t* const reps = ctx_.reps;
    if (ctx_.blockEnd - ctx_.blockStart > 8) {
      const uint8_t* const ilimit = iend_ - 8;
      if (ip == base_ + ctx_.lowLimit) ++ip;
      while (ip < ilimit) {
        const uint32_t litLength0 = static_cast<uint32_t>(ip - anchor);
        uint32_t count = finder_.collect(ip, reps);
        if (count == 0) {
          // A growing step crosses incompressible data without pricing
          // it byte by byte.
          if constexpr (Skip == LiteralSkip::kGrowing) {
            ip += ((ip - anchor) >> kSkipStrength) + 1;
          } else {
            ++ip;
          }
          continue;
        }
        // A long match is taken as it is.
        const MatchCandidate& longest = finder_.candidates()[count - 1];
        if (longest.length >= sufficient_) {
          commit(anchor, ip, finder_.offsetValues()[count - 1], longest.length);
          ip += longest.length;
          anchor = ip;
          continue;
        }
        Node* const nodes = g_.nodes;
        nodes[0] = Node{0, 0, 0, litLength0, {reps[0], reps[1], reps[2]}};
        uint32_t last = 0;
        typename Graph::Step tail{0, 0, 0};  // a long match that ends the stretch
        relax(0, count, last);
        for (uint32_t cur = 1; cur <= last; ++cur) {
          arriveByLiteral(ip, cur);
          if (cur == last || ip + cur >= ilimit) continue;
          // The next position already costs no more than this one (inside
          // a match, where one more byte is free): a match from here would
          // be nearly as cheap from there, one byte shorter. A thorough
          // parse passes over a position only when the next one is
          // strictly cheaper.
          if (nodes[cur + 1].price + thorough_ <= nodes[cur].price) continue;
          count = finder_.collect(ip + cur, nodes[cur].reps);
          if (count == 0) continue;
          const MatchCandidate& best = finder_.candidates()[count - 1];
          if (best.length >= sufficient_ || cur + best.length >= Span) {
            // Take it: the path ends with this match.
            tail = {cur, best.length, finder_.offsetValues()[count - 1]};
            last = cur;
            break;
          }
          relax(cur, count, last);
        }
        anchor = commitPath(ip, anchor, last, tail);
        ip += last + tail.length;
      }
    }
    g_.prices.add(anchor, static_cast<uint32_t>(iend_ - anchor), 0, 0);
    ctx_.writer->finish(anchor, static_cast<size_t>(iend_ - anchor));
  }

 private:
  // Node cur reached by one more literal, unless a match reached it more
  // cheaply; either way its repeats are set.
  void arriveByLiteral(const uint8_t* ip, uint32_t cur) {
    Node* const nodes = g_.nodes;
    const Node& prev = nodes[cur - 1];
    const uint32_t litLength = prev.matchLength == 0 ? prev.litLength + 1 : 1;
    // The literal-length price may fall as the run grows, and the start
    // node's price leaves out its pending run: the difference must not
    // wrap around, or a huge price would refuse the only arrival there is.
    const uint32_t gain =
        prev.price + g_.prices.literal(ip[cur - 1]) + g_.prices.litLength(litLength);
    const uint32_t loss = g_.prices.litLength(litLength - 1);
    const uint32_t price = gain > loss ? gain - loss : 0;
    Node& node = nodes[cur];
    // A node no match reached holds stale match fields: it can only be
    // arrived at by a literal.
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

  // Prices every match of the finder's candidates from position `from`
  // and lowers the nodes they end at.
  void relax(uint32_t from, uint32_t count, uint32_t& last) {
    Node* const nodes = g_.nodes;
    const MatchCandidate* const candidates = finder_.candidates();
    const uint32_t* const offsetValues = finder_.offsetValues();
    const uint32_t repCount = finder_.repCount();
    const uint32_t basePrice = nodes[from].price + g_.prices.litLength(0);
    uint32_t searchStart = minMatch_;
    for (uint32_t i = 0; i < count; ++i) {
      const MatchCandidate c = candidates[i];
      const uint32_t offsetValue = offsetValues[i];
      // Repeats are cheap at every length; a searched match only matters
      // for lengths a closer one could not reach.
      uint32_t length = i < repCount ? kMinMatch : searchStart;
      if (i >= repCount) searchStart = c.length + 1;
      const uint32_t end = std::min(from + c.length, Span);
      while (last < end) {
        ++last;
        nodes[last].price = kInfinite;
        nodes[last].matchLength = 0;
      }
      // A match's price is its offset's plus its length's: the lengths
      // are priced once while the statistics hold, and each candidate
      // adds its offset's price.
      const uint32_t longest = end - from;
      for (; lengthsPriced_ <= longest; ++lengthsPriced_) {
        g_.lengthPrices[lengthsPriced_] = g_.prices.matchLength(lengthsPriced_);
      }
      const uint32_t offsetPrice = basePrice + g_.prices.offset(offsetValue);
      for (; from + length <= end; ++length) {
        const uint32_t price = offsetPrice + g_.lengthPrices[length];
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

  // Traces the cheapest path to `last` back, then commits it (and the
  // tail match, if any). Returns the new anchor.
  const uint8_t* commitPath(const uint8_t* ip, const uint8_t* anchor, uint32_t last,
                            const typename Graph::Step& tail) {
    const Node* const nodes = g_.nodes;
    uint32_t steps = 0;
    if (tail.length != 0) g_.path[steps++] = tail;
    uint32_t pos = last;
    while (pos > 0) {
      const Node& node = nodes[pos];
      if (node.matchLength == 0) {
        --pos;
        continue;
      }
      pos -= node.matchLength;
      g_.path[steps++] = {pos, node.matchLength, node.offsetValue};
    }
    while (steps > 0) {
      const auto& step = g_.path[--steps];
      commit(anchor, ip + step.start, step.offsetValue, step.length);
      anchor = ip + step.start + step.length;
    }
    return anchor;
  }

  void commit(const uint8_t* anchor, const uint8_t* start, uint32_t offsetValue, uint32_t length) {
    const uint32_t litLength = static_cast<uint32_t>(start - anchor);
    ctx_.writer->add(anchor, litLength, offsetValue, length);
    g_.prices.add(anchor, litLength, offsetValue, length);
    applyOffsetValue(ctx_.reps, offsetValue);
    lengthsPriced_ = kMinMatch;  // the statistics changed
  }

  Graph& g_;
  Finder& finder_;
  const BlockContext& ctx_;
  const uint8_t* base_;
  const uint8_t* iend_;
  uint32_t minMatch_;
  uint32_t sufficient_;
  uint32_t thorough_;  // 1: only a strictly cheaper next position is passed over
  uint32_t lengthsPriced_ = kMinMatch;  // g_.lengthPrices holds [kMinMatch, this)
};

}  // namespace qarn::match

#endif
