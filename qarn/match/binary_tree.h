// binary_tree.h - the binary-tree match finder shared by btlazy2, btopt and
// btultra.
//
// Positions with the same hash of minMatch bytes form a binary search tree
// ordered by the bytes that follow them; the tree is rooted at the newest
// position and each node's subtrees hold only older positions. Inserting a
// position walks down from the root, re-hanging the nodes it passes to the
// left or right of the new root (so the tree stays sorted) and notes every
// match longer than the best so far: that yields, in one walk, the longest
// match at each distance class. The common prefix with the nearest smaller
// and larger node bounds where comparing must resume, so a walk rarely
// compares a byte twice.
//
// The tree table is a ring of 2^(chainLog-1) nodes, two children each;
// nodes older than the ring reaches are cut off. When a match runs into
// the end of the block the walk stops (the order beyond is unknown), and a
// very long match lets the caller skip inserting most positions inside it,
// which keeps runs of one byte linear.
#ifndef QARN_MATCH_BINARY_TREE_H
#define QARN_MATCH_BINARY_TREE_H

#include <cstdint>

#include "qarn/match/match_state.h"

namespace qarn::match {

// A candidate match: its length and its distance back.
struct MatchCandidate {
  uint32_t length;
  uint32_t distance;
};

// Positions inside a match longer than this are not all inserted.
inline constexpr uint32_t kTreeSkipLength = 384;

class BinaryTree {
 public:
  // A walk that meets a match of niceLength bytes stops there: the new
  // node takes the matched one's place (and its subtrees), since the two
  // agree as far as the search looks.
  BinaryTree(MatchState& ms, const BlockContext& ctx, uint32_t niceLength = ~uint32_t{0})
      : ms_(ms),
        base_(ctx.base),
        roots_(ms.hashTable),
        nodes_(ms.chainTable),
        mask_((uint32_t{1} << (ms.params.chainLog - 1)) - 1),
        hashLog_(ms.params.hashLog),
        mls_(ms.params.minMatch),
        depth_(uint32_t{1} << ms.params.searchLog),
        lowLimit_(ctx.lowLimit),
        insertLimit_(ctx.blockEnd >= 8 ? ctx.blockEnd - 8 : 0),
        iend_(ctx.base + ctx.blockEnd),
        nice_(niceLength) {}

  // Inserts every position from nextToUpdate up to (not including) cur.
  void update(uint32_t cur) {
    uint32_t p = ms_.nextToUpdate;
    const uint32_t end = cur < insertLimit_ ? cur : insertLimit_;
    while (p < end) {
      NoSink sink;
      p += insert(p, 0, sink);
    }
    advance(p);
  }

  // Inserts cur (which must be >= nextToUpdate and below blockEnd - 8) and
  // writes each match at least minLength long that beats the previous one,
  // in increasing length, to `out` (room for kMaxCandidates). Returns the
  // number written.
  static constexpr uint32_t kMaxCandidates = 64;
  uint32_t findAll(uint32_t cur, uint32_t minLength, MatchCandidate* out) {
    update(cur);
    ListSink sink{out, 0};
    advance(cur + insert(cur, minLength, sink));
    return sink.count;
  }

  // Inserts cur and returns its longest match (length 0 if none of at least
  // 4 bytes).
  MatchCandidate findBest(uint32_t cur) {
    update(cur);
    BestSink sink{{0, 0}};
    advance(cur + insert(cur, 4, sink));
    return sink.best;
  }

 private:
  // A position must never be inserted twice, so nextToUpdate only grows.
  void advance(uint32_t next) {
    if (next > ms_.nextToUpdate) ms_.nextToUpdate = next;
  }

  struct NoSink {
    void operator()(uint32_t, uint32_t) {}
  };
  struct ListSink {
    MatchCandidate* out;
    uint32_t count;
    void operator()(uint32_t length, uint32_t distance) {
      if (count < kMaxCandidates)
        out[count++] = {length, distance};
      else
        out[count - 1] = {length, distance};
    }
  };
  struct BestSink {
    MatchCandidate best;
    void operator()(uint32_t length, uint32_t distance) { best = {length, distance}; }
  };

  // One walk: inserts cur as the new root of its hash's tree and reports
  // each match longer than the best so far (and at least minLength).
  // Returns how many positions from cur on need no insertion.
  template <class Sink>
  uint32_t insert(uint32_t cur, uint32_t minLength, Sink& sink) {
    const uint8_t* const ip = base_ + cur;
    const uint32_t h = hashBytes(ip, mls_, hashLog_);
    // Positions are inserted in increasing order: the root a few positions
    // on is fetched now, so that its miss overlaps this walk.
    if (cur + kPrefetchAhead < insertLimit_) {
      __builtin_prefetch(roots_ + hashBytes(ip + kPrefetchAhead, mls_, hashLog_));
    }
    uint32_t matchIndex = roots_[h];
    roots_[h] = cur;
    // Ring slots at or below treeLow belong to newer positions now.
    const uint32_t treeLow = cur > mask_ ? cur - mask_ : 0;
    const uint32_t low = lowLimit_ > treeLow ? lowLimit_ : treeLow + 1;
    uint32_t* smaller = nodes_ + 2 * (cur & mask_);
    uint32_t* larger = smaller + 1;
    uint32_t commonSmaller = 0;
    uint32_t commonLarger = 0;
    uint32_t best = minLength > 0 ? minLength - 1 : 0;
    uint32_t longest = 0;
    const uint32_t maxLength = static_cast<uint32_t>(iend_ - ip);
    for (uint32_t compares = depth_; compares > 0 && matchIndex >= low && matchIndex < cur;
         --compares) {
      uint32_t* const next = nodes_ + 2 * (matchIndex & mask_);
      const uint8_t* const match = base_ + matchIndex;
      uint32_t length = commonSmaller < commonLarger ? commonSmaller : commonLarger;
      length += countMatch(ip + length, match + length, iend_);
      if (length > longest) longest = length;
      if (length > best) {
        best = length;
        sink(length, cur - matchIndex);
      }
      // The tree orders positions by their first niceLength bytes only,
      // so every walk of a frame must use the same niceLength.
      if (length >= nice_) {
        *smaller = next[0];
        *larger = next[1];
        return longest > kTreeSkipLength ? longest - kTreeSkipLength : 1;
      }
      if (length == maxLength) break;  // the order beyond the block is unknown
      if (match[length] < ip[length]) {
        *smaller = matchIndex;
        commonSmaller = length;
        smaller = next + 1;
        matchIndex = next[1];
      } else {
        *larger = matchIndex;
        commonLarger = length;
        larger = next;
        matchIndex = next[0];
      }
    }
    *smaller = 0;
    *larger = 0;
    return longest > kTreeSkipLength ? longest - kTreeSkipLength : 1;
  }

  static constexpr uint32_t kPrefetchAhead = 8;

  MatchState& ms_;
  const uint8_t* base_;
  uint32_t* roots_;
  uint32_t* nodes_;
  uint32_t mask_;
  unsigned hashLog_;
  unsigned mls_;
  uint32_t depth_;
  uint32_t lowLimit_;
  uint32_t insertLimit_;  // positions from here on are not inserted (hash reads 8 bytes)
  const uint8_t* iend_;
  uint32_t nice_;
};

}  // namespace qarn::match

#endif
