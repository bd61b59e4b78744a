// match_finder.cpp - owns the tables of one compression stream and hands
// each block to the parser of the configured strategy.
#include "qarn/match/match_finder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qarn/match/match_state.h"
#include "qarn/match/row_hash.h"

namespace qarn {

class MatchFinderImpl {
 public:
  match::MatchState state;
  bool ready = false;
  // Whether the tables hold anything: fresh ones come zeroed from calloc,
  // and clearing hundreds of megabytes for nothing is not free.
  bool dirty = false;
  // One past the highest index parsed since the tables were last cleared,
  // and whether indices were shifted since: a ring addressed by position
  // then holds entries only in the slots of positions below touchedEnd.
  uint32_t touchedEnd = 0;
  bool shifted = false;
  // Entries allocated per table (at least hashSize, chainSize): a context
  // reused for smaller inputs keeps its tables, whose unused tails stay
  // zero. Likewise the states of the priced parsers are kept while other
  // strategies run.
  size_t hashCap = 0, chainCap = 0;
  match::OptimalState* spareOpt = nullptr;
  match::RowOptimalState* spareRowOpt = nullptr;

  ~MatchFinderImpl() { release(); }

  void release() noexcept {
    std::free(state.hashTable);
    std::free(state.chainTable);
    match::destroyOptimalState(state.opt);
    match::destroyRowOptimalState(state.rowOpt);
    match::destroyOptimalState(spareOpt);
    match::destroyRowOptimalState(spareRowOpt);
    spareOpt = nullptr;
    spareRowOpt = nullptr;
    hashCap = chainCap = 0;
    state.hashTable = nullptr;
    state.chainTable = nullptr;
    state.opt = nullptr;
    state.rowOpt = nullptr;
    state.hashSize = state.chainSize = 0;
    ready = false;
    dirty = false;
  }

  void clearTables() noexcept {
    if (dirty) {
      if (state.hashTable) std::memset(state.hashTable, 0, state.hashSize * sizeof(uint32_t));
      if (state.chainTable) {
        std::memset(state.chainTable, 0, usedChainEntries() * sizeof(uint32_t));
      }
      dirty = false;
    }
    touchedEnd = 0;
    shifted = false;
    state.nextToUpdate = 0;
    state.firstBlock = true;
    if (state.opt) match::resetOptimalState(state.opt);
    if (state.rowOpt) match::resetRowOptimalState(state.rowOpt);
  }

  // How many leading chainTable entries can be non-zero. Chains and trees
  // keep one or two entries per position, in the slot of the position
  // modulo the ring; the other layouts are addressed by hash. A small
  // frame on a large level thus clears little of its ring.
  size_t usedChainEntries() const noexcept {
    const QARN_strategy s = state.params.strategy;
    if (shifted || s < QARN_greedy || match::usesRowFinder(state.params)) return state.chainSize;
    const size_t perPosition = s >= QARN_btlazy2 ? 2 : 1;
    return std::min(state.chainSize, perPosition * (size_t{touchedEnd} + 1));
  }
};

namespace {

// Makes `table` a zeroed table of `entries` words: the one allocated
// (`capacity` words, all zero) when large enough, else a new one. False
// when memory is short.
bool ensureTable(uint32_t*& table, size_t& size, size_t& capacity, size_t entries) noexcept {
  if (entries == 0 || (table && capacity >= entries)) {
    size = entries;
    return true;
  }
  std::free(table);
  size = capacity = 0;
  table = static_cast<uint32_t*>(std::calloc(entries, sizeof(uint32_t)));
  if (!table) return false;
  size = capacity = entries;
  return true;
}

bool usesOptimalParser(QARN_strategy s) { return s == QARN_btopt || s == QARN_btultra; }

void parsePiece(match::MatchState& ms, const match::BlockContext& ctx) noexcept {
  switch (ms.params.strategy) {
    case QARN_fast:
      match::parseFast(ms, ctx);
      break;
    case QARN_dfast:
      match::parseDoubleFast(ms, ctx);
      break;
    case QARN_greedy:
    case QARN_lazy:
    case QARN_lazy2:
      match::parseLazyChain(ms, ctx);
      break;
    case QARN_btlazy2:
      match::parseLazyTree(ms, ctx);
      break;
    case QARN_btopt:
    case QARN_btultra:
      match::parseOptimal(ms, ctx);
      break;
  }
}

}  // namespace

MatchFinder::MatchFinder() noexcept : impl_(new (std::nothrow) MatchFinderImpl) {}

MatchFinder::~MatchFinder() = default;

bool MatchFinder::configure(const QARN_compressionParameters& params) noexcept {
  if (!impl_) {
    impl_.reset(new (std::nothrow) MatchFinderImpl);
    if (!impl_) return false;
  }
  MatchFinderImpl& im = *impl_;
  // Clamping again costs nothing and keeps every shift below in range.
  const QARN_compressionParameters p = QARN_adjustCParams(params, 0, 0);
  // Old entries are cleared in the layout they were written in.
  if (im.ready) im.clearTables();
  im.ready = false;
  im.state.params = p;
  const size_t hashEntries = size_t{1} << p.hashLog;
  const size_t chainEntries = p.strategy == QARN_fast   ? 0
                              : match::usesRowFinder(p) ? match::rowTagWords(p.hashLog)
                                                        : size_t{1} << p.chainLog;
  // A table large enough is kept: it was cleared above.
  if (!ensureTable(im.state.hashTable, im.state.hashSize, im.hashCap, hashEntries) ||
      !ensureTable(im.state.chainTable, im.state.chainSize, im.chainCap, chainEntries)) {
    im.release();
    return false;
  }
  if (usesOptimalParser(p.strategy)) {
    if (!im.state.opt) std::swap(im.state.opt, im.spareOpt);
    if (!im.state.opt) im.state.opt = match::createOptimalState();
    if (!im.state.opt) {
      im.release();
      return false;
    }
  } else if (im.state.opt) {
    std::swap(im.state.opt, im.spareOpt);
  }
  if (match::usesRowOptimal(p)) {
    if (!im.state.rowOpt) std::swap(im.state.rowOpt, im.spareRowOpt);
    if (!im.state.rowOpt) im.state.rowOpt = match::createRowOptimalState();
    if (!im.state.rowOpt) {
      im.release();
      return false;
    }
  } else if (im.state.rowOpt) {
    std::swap(im.state.rowOpt, im.spareRowOpt);
  }
  im.clearTables();
  im.ready = true;
  return true;
}

void MatchFinder::resetFrame() noexcept {
  if (impl_ && impl_->ready) impl_->clearTables();
}

void MatchFinder::parseBlock(const uint8_t* base, uint32_t historyStart, uint32_t blockStart,
                             uint32_t blockEnd, uint32_t reps[3], SequenceStore& out) noexcept {
  match::SequenceWriter writer(out, base + blockEnd);  // empties the store
  if (!impl_ || !impl_->ready || blockEnd <= blockStart) {
    if (blockEnd > blockStart) writer.finish(base + blockStart, blockEnd - blockStart);
    return;
  }
  match::MatchState& ms = impl_->state;
  impl_->dirty = true;
  impl_->touchedEnd = std::max(impl_->touchedEnd, blockEnd);
  // Every position of a piece may reach back to the piece's lowLimit
  // without leaving the window; a block larger than half the window is
  // parsed in pieces so that this still leaves room for matches.
  const uint32_t windowSize = uint32_t{1} << ms.params.windowLog;
  const uint32_t pieceMax = std::max<uint32_t>(windowSize / 2, 1);
  for (uint32_t pieceStart = blockStart; pieceStart < blockEnd;) {
    const uint32_t pieceEnd = blockEnd - pieceStart > pieceMax ? pieceStart + pieceMax : blockEnd;
    uint32_t lowLimit = std::max<uint32_t>(historyStart, 1);
    if (pieceEnd > windowSize - 1) lowLimit = std::max(lowLimit, pieceEnd - (windowSize - 1));
    lowLimit = std::min(lowLimit, pieceStart);
    if (ms.nextToUpdate < lowLimit || ms.nextToUpdate > pieceStart) {
      ms.nextToUpdate = ms.nextToUpdate > pieceStart ? pieceStart : lowLimit;
    }
    const match::BlockContext ctx{base, lowLimit, pieceStart, pieceEnd, reps, &writer};
    parsePiece(ms, ctx);
    pieceStart = pieceEnd;
  }
  ms.firstBlock = false;
}

void MatchFinder::skipBlock(uint32_t blockEnd) noexcept {
  if (!impl_ || !impl_->ready) return;
  match::MatchState& ms = impl_->state;
  if (ms.nextToUpdate < blockEnd) ms.nextToUpdate = blockEnd;
}

bool MatchFinder::learnsPrices() const noexcept {
  return impl_ && (usesOptimalParser(impl_->state.params.strategy) ||
                   match::usesRowOptimal(impl_->state.params));
}

void MatchFinder::shiftIndices(uint32_t delta) noexcept {
  if (!impl_ || delta == 0) return;
  impl_->shifted = true;
  match::MatchState& ms = impl_->state;
  auto shift = [delta](uint32_t* table, size_t n) {
    for (size_t i = 0; i < n; ++i) table[i] = table[i] > delta ? table[i] - delta : 0;
  };
  // The one-probe strategies pair each position with the bytes found there:
  // only the positions move.
  const bool pairs = ms.params.strategy <= QARN_dfast;
  auto shiftPairs = [delta](uint32_t* table, size_t n) {
    for (size_t i = 0; i < n; i += 2) table[i] = table[i] > delta ? table[i] - delta : 0;
  };
  if (ms.hashTable) {
    if (pairs) {
      shiftPairs(ms.hashTable, ms.hashSize);
    } else {
      shift(ms.hashTable, ms.hashSize);
    }
  }
  if (ms.chainTable && pairs) shiftPairs(ms.chainTable, ms.chainSize);
  // The row finder's chainTable holds tags, not positions.
  if (ms.chainTable && !pairs && !match::usesRowFinder(ms.params)) {
    shift(ms.chainTable, ms.chainSize);
    // Chains and trees are rings addressed by position: the entry of
    // position p must move to the slot of p - delta.
    const QARN_strategy s = ms.params.strategy;
    if (s >= QARN_greedy) {
      const size_t perPosition = s >= QARN_btlazy2 ? 2 : 1;
      const size_t slots = ms.chainSize / perPosition;
      const size_t turn = (delta & (slots - 1)) * perPosition;
      std::rotate(ms.chainTable, ms.chainTable + turn, ms.chainTable + ms.chainSize);
    }
  }
  if (ms.opt) match::shiftOptimalState(ms.opt, delta);
  ms.nextToUpdate = ms.nextToUpdate > delta ? ms.nextToUpdate - delta : 0;
}

size_t MatchFinder::memoryUsage() const noexcept {
  if (!impl_) return 0;
  const match::MatchState& ms = impl_->state;
  return sizeof(MatchFinderImpl) + (ms.hashSize + ms.chainSize) * sizeof(uint32_t) +
         (ms.opt ? match::optimalStateSize() : 0) +
         (ms.rowOpt ? match::rowOptimalStateSize() : 0);
}

}  // namespace qarn
