// block_encoder.h - entropy coding of one parsed block: the literals with a
// Huffman code (or stored, or as a run of one byte), the sequences as
// Huffman-coded length and offset symbols plus raw extra bits.
//
// A block coder belongs to one compression stream and is used by the thread
// that uses the stream. It remembers the tables of the previous block of the
// frame, so a block whose statistics fit them can say "repeat" instead of
// sending new tables.
#ifndef QARN_FRAME_BLOCK_ENCODER_H
#define QARN_FRAME_BLOCK_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qarn/entropy/huffman.h"
#include "qarn/format/sequences.h"
#include "qarn/frame/format.h"

namespace qarn {

struct SeqCodeTables;

// Sequences a block of `blockSize` bytes can hold at most.
inline constexpr size_t maxSequences(size_t blockSize) { return blockSize / kMinMatch + 1; }
inline constexpr size_t kMaxSequences = maxSequences(kBlockSizeMax);
// Room encode() may need for a block of blockSize bytes, whatever the data
// (it is never more than the raw size plus table overhead, because costly
// choices fall back to stored).
inline constexpr size_t blockEncodeBound(size_t blockSize) { return 2 * blockSize + 4096; }
inline constexpr size_t kBlockEncodeBound = blockEncodeBound(kBlockSizeMax);

// Where a block stands in its frame, for the delta form of its literals:
// the block's bytes with the frame's earlier bytes before them, and the
// repeat offsets in force at its start.
struct BlockContext {
  const uint8_t* block;  // the block's first byte
  size_t before;         // bytes of the frame readable before it (block[-before] on)
  uint32_t reps[3];
};

class BlockEncoder {
 public:
  BlockEncoder() noexcept;
  ~BlockEncoder();

  // Allocates the per-block symbol arrays for blocks of up to blockSize
  // bytes (kept when already as large). False when memory is short.
  bool init(size_t blockSize = kBlockSizeMax) noexcept;

  // Forgets the previous block's tables (start of a frame).
  void resetFrame() noexcept;

  // Codes the block parsed into `store` (whose literals and sequences cover
  // rawSize input bytes) as the content of a compressed block into out
  // (kBlockEncodeBound bytes of room). Returns the content size, or 0 when
  // the coded form would not be smaller than rawSize; the caller then stores
  // the block raw, and the remembered tables are left as they were.
  // With a context, the literals are also priced in their delta form
  // (docs/format.md), which is written when it is cheaper; ctx->block must
  // hold the rawSize bytes the store was parsed from, and the bytes before
  // it back to the first repeat offset of every literal (or to the frame's
  // start, ctx->before), and store.literals must have 16 readable bytes
  // beyond literalCount.
  size_t encode(const SequenceStore& store, size_t rawSize, uint8_t* out,
                const BlockContext* ctx = nullptr) noexcept;

 private:
  struct Table {
    HuffmanEncoder code;
    bool reusable = false;
  };

 public:
  // The remembered tables, to go back to when blocks already coded are
  // replaced by a stored one (the decoder then never sees their tables).
  struct Tables {
    Table lit;
    Table seq[3];
  };
  Tables tables() const noexcept { return {lit_, {seq_[0], seq_[1], seq_[2]}}; }
  void restoreTables(const Tables& t) noexcept {
    lit_ = t.lit;
    for (int i = 0; i < 3; ++i) seq_[i] = t.seq[i];
  }

 private:
  // Chooses and writes the table of one sequence alphabet; returns the mode.
  unsigned chooseTable(const uint32_t* counts, unsigned alphabet, Table& prev, Table& next,
                       uint64_t* bits) noexcept;
  struct LiteralPlan;
  // Chooses the cheapest mode for the literals lits[0, count) (histograms
  // of their four streams in streamCounts); fills plan.
  void planLiterals(const uint8_t* lits, size_t count, LiteralPlan& plan) noexcept;

  std::unique_ptr<uint64_t[]> packed_;     // packedCap_ coded sequences, 16 bytes each
  size_t packedCap_ = 0;
  std::unique_ptr<SeqCodeTables> tables_;  // the codes of the block's sequences
  std::unique_ptr<uint8_t[]> delta_;       // two delta forms: kBlockSizeMax + 16 of slack each
  std::unique_ptr<LiteralPlan[]> plans_;   // the plain form's plan, and two delta forms'
  Table lit_;
  Table seq_[3];  // literal lengths, offsets, match lengths
};

}  // namespace qarn

#endif
