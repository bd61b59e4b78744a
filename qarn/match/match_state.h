// match_state.h - the tables of one MatchFinder and the parsers that use
// them. Each parser turns one block into sequences; the finder picks the
// parser of the configured strategy once per block.
//
// Table layout by strategy:
//   fast            hashTable: the latest position per hash of minMatch bytes
//                   and the four bytes found there, as pairs of words
//   dfast           hashTable: per hash of 8 bytes; chainTable: per hash of
//                   minMatch bytes (the short table); both as pairs of words
//                   like the fast table
//   greedy..lazy2   with searchLog <= 4: hashTable: rows of 16 positions;
//                   chainTable: their tags and row heads (row_hash.h)
//   greedy..lazy2   otherwise: hashTable: chain heads; chainTable: the previous
//                   position with the same hash, per position mod 2^chainLog
//   btlazy2..btultra hashTable: tree roots; chainTable: two children per
//                   position mod 2^(chainLog-1)
// Every value in the tables is a position, 0 meaning empty.
#ifndef QARN_MATCH_MATCH_STATE_H
#define QARN_MATCH_MATCH_STATE_H

#include <cstddef>
#include <cstdint>

#include "qarn/match/match_util.h"
#include "qarn/qarn.h"

namespace qarn::match {

struct OptimalState;     // optimal_parser.cpp
struct RowOptimalState;  // row_optimal_parser.cpp

struct MatchState {
  QARN_compressionParameters params{};
  uint32_t* hashTable = nullptr;
  size_t hashSize = 0;  // entries
  uint32_t* chainTable = nullptr;
  size_t chainSize = 0;  // entries
  // First position not yet inserted into the chain or tree tables.
  uint32_t nextToUpdate = 0;
  // True until the first block of the frame has been parsed.
  bool firstBlock = true;
  OptimalState* opt = nullptr;        // only for btopt and btultra
  RowOptimalState* rowOpt = nullptr;  // only for the priced row parse
};

// The parsers. Each reads ctx.base[ctx.lowLimit, ctx.blockEnd), updates the
// tables and ctx.reps, and writes the sequences and literals of
// [blockStart, blockEnd) through ctx.writer. Every position of that range
// may reach back to ctx.lowLimit without leaving the window.
void parseFast(MatchState& ms, const BlockContext& ctx);
void parseDoubleFast(MatchState& ms, const BlockContext& ctx);
void parseLazyChain(MatchState& ms, const BlockContext& ctx);  // greedy, lazy, lazy2
void parseLazyTree(MatchState& ms, const BlockContext& ctx);   // btlazy2
void parseOptimal(MatchState& ms, const BlockContext& ctx);    // btopt, btultra
// lazy2 over hash rows with a targetLength: priced parse (row_optimal_parser.cpp)
void parseRowOptimal(MatchState& ms, const BlockContext& ctx);

// Optimal-parser state: created by configure, freed with the finder.
OptimalState* createOptimalState() noexcept;
void destroyOptimalState(OptimalState* state) noexcept;
size_t optimalStateSize() noexcept;
// Forgets the statistics and positions of the previous frame.
void resetOptimalState(OptimalState* state) noexcept;
// Lowers the positions the state holds by delta (see shiftIndices).
void shiftOptimalState(OptimalState* state, uint32_t delta) noexcept;

// The same for the priced row parse.
RowOptimalState* createRowOptimalState() noexcept;
void destroyRowOptimalState(RowOptimalState* state) noexcept;
size_t rowOptimalStateSize() noexcept;
void resetRowOptimalState(RowOptimalState* state) noexcept;

}  // namespace qarn::match

#endif
