// row_hash.h - the row-based hash match finder of the lazy strategies with
// short searches (searchLog <= kRowSearchLogMax).
//
// A hash of minMatch bytes picks a row of 16 slots (32 for searchLog 5,
// 64 for searchLog 6)
// and an 8-bit tag. Each row is a small ring holding the most recent positions whose
// hash fell into it, newest at the row's head, with their tags alongside.
// A search compares the tag of the current position against all tags of
// its row at once (16 bytes at a time by SSE2) and checks only the positions whose
// tag agrees, newest first. Compared with hash chains this costs one or two
// cache lines per search instead of a chain of dependent loads, and the
// candidates' bytes can be fetched in parallel.
//
// Tables: hashTable holds the positions (row r at [r * 16, r * 16 + 16)
// for rows of 16);
// chainTable, read as bytes, holds the tags in the same layout followed by
// one head byte per row. Tag and head bytes hold no positions, so
// shiftIndices must leave them alone.
#ifndef QARN_MATCH_ROW_HASH_H
#define QARN_MATCH_ROW_HASH_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qarn/match/binary_tree.h"  // MatchCandidate
#include "qarn/match/match_state.h"

namespace qarn::match {

// Longer searches than the largest row's slots go to the hash chains.
inline constexpr unsigned kRowSearchLogMax = 6;

// Log2 of the row size for these settings: as many slots as attempts, at
// least 16.
inline unsigned rowLogFor(const QARN_compressionParameters& p) {
  return p.searchLog <= 4 ? 4 : p.searchLog == 5 ? 5 : 6;
}

// Whether these settings use the row finder.
inline bool usesRowFinder(const QARN_compressionParameters& p) {
  return p.strategy >= QARN_greedy && p.strategy <= QARN_lazy2 && p.searchLog <= kRowSearchLogMax;
}

// Whether these settings price the parse over the rows instead of the
// lazy rule: lazy2 on rows of at most 32 slots with a targetLength, the
// length from which a match is taken without pricing.
inline bool usesRowOptimal(const QARN_compressionParameters& p) {
  return usesRowFinder(p) && p.strategy == QARN_lazy2 && p.targetLength != 0 && p.searchLog <= 5;
}

// Words of chainTable the row finder needs beside 2^hashLog positions.
inline size_t rowTagWords(unsigned hashLog) {
  const size_t entries = size_t{1} << hashLog;
  return (entries + (entries >> 4) + 3) / 4;
}

template <unsigned RowLog>
class RowFinder {
  static constexpr unsigned kRowLog = RowLog;
  static constexpr uint32_t kRowEntries = uint32_t{1} << RowLog;
  using Mask = std::conditional_t<(RowLog > 4), uint64_t, uint32_t>;

 public:
  RowFinder(MatchState& ms, const BlockContext& ctx)
      : ms_(ms),
        base_(ctx.base),
        positions_(ms.hashTable),
        tags_(reinterpret_cast<uint8_t*>(ms.chainTable)),
        heads_(reinterpret_cast<uint8_t*>(ms.chainTable) + (size_t{1} << ms.params.hashLog)),
        rowBits_(ms.params.hashLog - kRowLog + 8),
        mls_(ms.params.minMatch < 4 ? 4 : ms.params.minMatch),
        attempts_(uint32_t{1} << ms.params.searchLog),
        target_(ms.params.targetLength == 0 ? ~uint32_t{0} : ms.params.targetLength),
        skipAfter_(ms.params.searchLog <= kSparseSearchLog ? 8 : 384),
        keepEdge_(ms.params.searchLog <= kSparseSearchLog ? 4 : 64),
        lowLimit_(ctx.lowLimit),
        hashLimit_(ctx.blockEnd >= 8 ? ctx.blockEnd - 8 : 0),
        iend_(ctx.base + ctx.blockEnd) {}

  // Inserts the positions from nextToUpdate up to cur, returns the longest
  // match at cur (length 0 if none of at least 4 bytes) and inserts cur
  // too. cur must be below blockEnd - 8.
  MatchCandidate findBest(uint32_t cur) {
    insertUpTo(cur);
    const uint8_t* const ip = base_ + cur;
    const uint32_t h = hashAt(cur);
    uint32_t cands[kRowEntries];
    const uint32_t count = gather(cur, h, cands, 0);
    MatchCandidate best{3, 0};
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* const match = base_ + cands[i];
      if (match[best.length] == ip[best.length] && read32(match) == read32(ip)) {
        const uint32_t length = 4 + countMatch(ip + 4, match + 4, iend_);
        if (length > best.length) {
          best = {length, cur - cands[i]};
          if (length >= target_ || ip + length == iend_) break;
        }
      }
    }
    insertSearched(cur, h);
    if (best.distance == 0) best.length = 0;
    return best;
  }

  // As findBest, but only a match of at least `floor` bytes counts (length
  // 0 if there is none). A caller that cannot use a shorter match passes
  // its length as the floor: in rows of 64, where many candidates agree on
  // the hash and fall short, those are then mostly rejected by one compare
  // of the eight bytes before the floor, without counting their length.
  MatchCandidate findAtLeast(uint32_t cur, uint32_t floor) {
    insertUpTo(cur);
    const uint8_t* const ip = base_ + cur;
    const uint32_t h = hashAt(cur);
    MatchCandidate best{floor > 4 ? floor - 1 : 3, 0};
    // No match can be longer than what is left of the block.
    if (best.length < static_cast<uint32_t>(iend_ - ip)) {
      uint32_t cands[kRowEntries];
      const uint32_t count = gather(cur, h, cands, best.length >= 8 ? best.length - 7 : 0);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* const match = base_ + cands[i];
        // To be longer than best, a candidate must agree up to best.length
        // (which lies before the block's end).
        const uint32_t have = best.length;
        const bool agrees =
            have >= 8 ? read64(match + have - 7) == read64(ip + have - 7) : match[have] == ip[have];
        if (agrees && read32(match) == read32(ip)) {
          const uint32_t length = 4 + countMatch(ip + 4, match + 4, iend_);
          if (length > have) {
            best = {length, cur - cands[i]};
            if (length >= target_ || ip + length == iend_) break;
          }
        }
      }
    }
    insertSearched(cur, h);
    if (best.distance == 0) best.length = 0;
    return best;
  }

  // As findBest, but writes to `out` every match at cur of at least
  // minLength bytes that is longer than all newer ones: lengths strictly
  // increase, so the last is the longest. Returns their number, at most
  // 2^searchLog.
  uint32_t findAll(uint32_t cur, uint32_t minLength, MatchCandidate* out) {
    insertUpTo(cur);
    const uint8_t* const ip = base_ + cur;
    const uint32_t h = hashAt(cur);
    uint32_t bestLength = minLength > 4 ? minLength - 1 : 3;
    uint32_t n = 0;
    // No match can be longer than what is left of the block.
    if (bestLength < static_cast<uint32_t>(iend_ - ip)) {
      uint32_t cands[kRowEntries];
      const uint32_t count = gather(cur, h, cands, 0);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* const match = base_ + cands[i];
        if (match[bestLength] == ip[bestLength] && read32(match) == read32(ip)) {
          const uint32_t length = 4 + countMatch(ip + 4, match + 4, iend_);
          if (length > bestLength) {
            out[n++] = {length, cur - cands[i]};
            bestLength = length;
            if (length >= target_ || ip + length == iend_) break;
          }
        }
      }
    }
    insertSearched(cur, h);
    return n;
  }

  // Inserts the positions from nextToUpdate up to cur (not cur itself),
  // as findBest does before its search, and moves nextToUpdate there.
  void insertUpTo(uint32_t cur) {
    searchFrom_ = cur;
    uint32_t p = ms_.nextToUpdate;
    if (p < cur && cur - p > skipAfter_) {
      for (const uint32_t stop = p + keepEdge_; p < stop; ++p) insert(p, hashAt(p));
      p = cur - keepEdge_;
    }
    for (; p < cur; ++p) insert(p, hashAt(p));
    if (cur > ms_.nextToUpdate) ms_.nextToUpdate = cur;
  }

 private:
  // Writes to cands the positions of cur's row (hash h) whose tag agrees,
  // newest first, at most 2^searchLog of them, all inside the window and
  // before cur; returns their number. Their bytes from `ahead` on (those
  // compared first) are prefetched all at once, so that the misses of the
  // comparisons overlap instead of following one another.
  uint32_t gather(uint32_t cur, uint32_t h, uint32_t* cands, uint32_t ahead) const {
    const size_t row = static_cast<size_t>(h >> 8) << kRowLog;
    const uint32_t head = heads_[row >> kRowLog];
    Mask mask = tagMatches(tags_ + row, static_cast<uint8_t>(h));
    // Rotate so that bit i names the slot i steps older than the head.
    if constexpr (kRowEntries == 64) {
      mask = std::rotr(mask, static_cast<int>(head));
    } else {
      mask = ((mask >> head) | (mask << (kRowEntries - head))) & ((Mask{1} << kRowEntries) - 1);
    }
    const uint32_t* const slots = positions_ + row;
    uint32_t count = 0;
    for (uint32_t n = attempts_; n > 0 && mask != 0; --n, mask &= mask - 1) {
      const uint32_t slot =
          (head + static_cast<uint32_t>(__builtin_ctzll(mask))) & (kRowEntries - 1);
      const uint32_t cand = slots[slot];
      // Slots grow older along the ring: past the window, all are.
      if (cand < lowLimit_) break;
      if (cand >= cur) continue;
      __builtin_prefetch(base_ + cand);
      if (ahead >= 32) __builtin_prefetch(base_ + cand + ahead);
      cands[count++] = cand;
    }
    return count;
  }

  // The shortest searches (the fastest levels) insert only the first and
  // last 4 positions of a match longer than 8: it costs 0.15 % of ratio
  // and saves a tenth of the time. Longer searches gain more from a full
  // table and insert all positions of matches up to 384 bytes.
  static constexpr unsigned kSparseSearchLog = 1;
  // Rows of 64: where findAtLeast() pays, and where a whole row is four
  // cache lines.
  static constexpr bool kWideRows = RowLog >= 6;
  static constexpr uint32_t kLookAhead = 8;  // a power of two

  uint32_t hashOf(const uint8_t* p) const {
    constexpr uint64_t kPrime = 0x9E3779B185EBCA87ull;
    const uint64_t v = read64(p) << (64 - 8 * mls_);
    return static_cast<uint32_t>((v * kPrime) >> (64 - rowBits_));
  }

  // The hash of position p. Positions are asked for in increasing order,
  // so the hashes of the next kLookAhead positions are computed ahead and
  // their rows prefetched: by the time a row is needed it is in cache.
  uint32_t hashAt(uint32_t p) {
    if (p > cacheEnd_ || p + kLookAhead < cacheEnd_) cacheEnd_ = p;  // a jump
    while (cacheEnd_ < p + kLookAhead && cacheEnd_ < hashLimit_) {
      const uint32_t h = hashOf(base_ + cacheEnd_);
      cache_[cacheEnd_ & (kLookAhead - 1)] = h;
      const size_t r = h >> 8;
      const size_t row = r << kRowLog;
      // The slot the insert will write and, for a position that may be
      // searched, the newest ones after it: in a row wider than a cache
      // line, the row's start is not enough. Positions before the one
      // being searched for lie inside a match and are only inserted: with
      // rows of 64, the whole row for each of them would cost the memory
      // bandwidth that the searches wait on.
      const uint32_t head = (heads_[r] - 1u) & (kRowEntries - 1);
      __builtin_prefetch(positions_ + row + head);
      if (!kWideRows || cacheEnd_ >= searchFrom_) {
        if constexpr (kRowEntries > 16) {
          __builtin_prefetch(positions_ + row + ((head + 16) & (kRowEntries - 1)));
        }
        if constexpr (kRowEntries > 32) {
          __builtin_prefetch(positions_ + row + ((head + 32) & (kRowEntries - 1)));
          __builtin_prefetch(positions_ + row + ((head + 48) & (kRowEntries - 1)));
        }
      }
      __builtin_prefetch(tags_ + row);
      ++cacheEnd_;
    }
    return p < cacheEnd_ ? cache_[p & (kLookAhead - 1)] : hashOf(base_ + p);
  }

  // The position just searched joins its row, unless an earlier insert
  // already took it.
  void insertSearched(uint32_t cur, uint32_t h) {
    if (cur >= ms_.nextToUpdate) {
      insert(cur, h);
      ms_.nextToUpdate = cur + 1;
    }
  }

  void insert(uint32_t p, uint32_t h) {
    const size_t r = h >> 8;
    const uint32_t head = (heads_[r] - 1u) & (kRowEntries - 1);
    heads_[r] = static_cast<uint8_t>(head);
    const size_t at = (r << kRowLog) + head;
    tags_[at] = static_cast<uint8_t>(h);
    positions_[at] = p;
  }

  // Bit i set where tags[i] == tag.
  static Mask tagMatches(const uint8_t* tags, uint8_t tag) {
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(tag));
    Mask mask = 0;
    for (uint32_t i = 0; i < kRowEntries; i += 16) {
      const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags + i));
      mask |=
          static_cast<Mask>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(row, wanted))))
          << i;
    }
    return mask;
#else
    Mask mask = 0;
    for (uint32_t i = 0; i < kRowEntries; ++i) mask |= Mask{tags[i] == tag} << i;
    return mask;
#endif
  }

  MatchState& ms_;
  const uint8_t* base_;
  uint32_t* positions_;
  uint8_t* tags_;
  uint8_t* heads_;
  unsigned rowBits_;  // row index bits + 8 tag bits
  unsigned mls_;
  uint32_t attempts_;
  uint32_t target_;
  uint32_t skipAfter_;  // a gap longer than this is inserted only at its edges
  uint32_t keepEdge_;
  uint32_t lowLimit_;
  uint32_t hashLimit_;  // positions from here on are not hashed ahead
  const uint8_t* iend_;
  uint32_t cacheEnd_ = 0;    // hashes of [cacheEnd_ - kLookAhead, cacheEnd_) are cached
  uint32_t searchFrom_ = 0;  // the position searched for next: those before are only inserted
  uint32_t cache_[kLookAhead] = {};
};

}  // namespace qarn::match

#endif
