// match_finder.h - the interface between the streaming compressor and the
// match finders: one MatchFinder per compression stream parses each block
// into sequences (qarn/format/sequences.h), using the earlier bytes of the
// frame that are still inside the window.
//
// Indices: the compressor keeps the frame's recent input in one contiguous
// buffer and hands the finder a `base` pointer; index i names base[i].
// Indices only grow during a frame. When the compressor slides its buffer
// it lowers every index by the same amount and calls shiftIndices() first.
//
// The strategy of the settings picks the parser (qarn/match/*_parser.cpp):
// one hash probe (fast), two hash tables (dfast), hash chains with greedy
// or lazy evaluation (greedy, lazy, lazy2), a binary tree with lazy
// evaluation (btlazy2) or with price-based optimal parsing (btopt,
// btultra). A finder belongs to one compression stream and is called only
// by the thread using that stream; it never allocates outside configure().
#ifndef QARN_MATCH_MATCH_FINDER_H
#define QARN_MATCH_MATCH_FINDER_H

#include <cstdint>
#include <memory>

#include "qarn/format/sequences.h"
#include "qarn/qarn.h"

namespace qarn {

class MatchFinderImpl;

class MatchFinder {
 public:
  MatchFinder() noexcept;
  ~MatchFinder();
  MatchFinder(const MatchFinder&) = delete;
  MatchFinder& operator=(const MatchFinder&) = delete;

  // Allocates the tables for these settings (already made consistent by
  // QARN_adjustCParams). Returns false when memory is short; the finder is
  // then unusable until a later configure() succeeds. Never throws.
  bool configure(const QARN_compressionParameters& params) noexcept;

  // Forgets all history: the next block is the first of a new frame.
  void resetFrame() noexcept;

  // Parses base[blockStart, blockEnd) into `out` (which it first empties).
  // `out` must have room for blockSize / kMinMatch + 1 sequences and
  // blockSize literals. Indices are below 2^32 - 2^17. Before a successful
  // configure() the whole block comes back as literals.
  // Matches may reach back to historyStart (history bytes lie in
  // base[historyStart, blockStart) and were all passed to earlier calls of
  // this frame, in order) and never further than 2^windowLog bytes back.
  // A match never reads at or beyond blockEnd. reps are the repeat offsets
  // in force at the start of the block; they are left as they stand after
  // the block's last sequence. blockEnd - blockStart <= QARN_BLOCKSIZE_MAX.
  void parseBlock(const uint8_t* base, uint32_t historyStart, uint32_t blockStart,
                  uint32_t blockEnd, uint32_t reps[3], SequenceStore& out) noexcept;

  // The block ending before blockEnd (after those passed to earlier calls)
  // goes out without a parse, stored raw: the finder indexes none of it and
  // will not catch up on it later, so the next parse costs what it would
  // have cost without this block. Later matches never start in it.
  void skipBlock(uint32_t blockEnd) noexcept;

  // Whether the configured parser prices its choices with statistics it
  // learns from the blocks it parses (btopt, btultra, the priced row parse).
  bool learnsPrices() const noexcept;

  // Every index the compressor uses was lowered by delta; entries of the
  // finder's tables below delta become unusable.
  void shiftIndices(uint32_t delta) noexcept;

  // Bytes of memory held by the tables.
  size_t memoryUsage() const noexcept;

 private:
  std::unique_ptr<MatchFinderImpl> impl_;
};

}  // namespace qarn

#endif
