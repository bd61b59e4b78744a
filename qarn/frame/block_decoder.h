// block_decoder.h - decoding the content of one compressed block straight
// into the output history.
//
// A block decoder belongs to one decompression stream (or one whole-buffer
// call) and is used by one thread at a time. It keeps the tables of the
// previous block of the frame for blocks that repeat them, the repeat
// offsets, and a literal buffer; it allocates nothing per block.
#ifndef QARN_FRAME_BLOCK_DECODER_H
#define QARN_FRAME_BLOCK_DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qarn/entropy/huffman.h"
#include "qarn/frame/format.h"
#include "qarn/frame/sequence_table.h"

namespace qarn {

// Bytes the fast loop may write beyond the end of a block's output when the
// destination has that much slack (see BlockOutput::slackEnd).
inline constexpr size_t kWildSlack = 64;

struct BlockOutput {
  uint8_t* historyStart;  // the oldest byte a match may copy from
  uint8_t* start;         // where this block's output begins
  uint8_t* end;           // the block's output must end at or before this
  uint8_t* slackEnd;      // writes (of garbage) may reach up to here; >= end
  uint32_t windowSize;    // no match reaches further back than this
};

class BlockDecoder {
 public:
  BlockDecoder() noexcept = default;

  // Allocates the literal buffer for blocks of up to largestBlock bytes
  // (kept when already as large; grown to the largest block size should a
  // block need more). False when memory is short.
  bool init(size_t largestBlock = kBlockSizeMax) noexcept;

  // Forgets the tables and restores the initial repeat offsets (start of a
  // frame).
  void resetFrame() noexcept;

  // Decodes the compressed block content src[0, size) into out. Returns the
  // number of bytes produced, or an error result: QARN_error_corruption for
  // damaged content, QARN_error_dstTooSmall when the block is valid as far
  // as read but does not fit before out.end while a full block would have.
  // Never reads outside src or writes outside [out.start, out.slackEnd).
  size_t decode(const uint8_t* src, size_t size, const BlockOutput& out) noexcept;

 private:
  // deltaDistance: the fixed distance of the delta literals' reference,
  // 0 where they take r0 (or are plain).
  size_t decodeLiterals(const uint8_t* src, size_t size, const uint8_t** lits,
                        const uint8_t** litSafeEnd, size_t* litCount,
                        size_t* deltaDistance) noexcept;

  std::unique_ptr<uint8_t[]> litBuffer_;  // litCap_ + kWildSlack bytes
  size_t litCap_ = 0;
  bool litMemoryShort_ = false;  // the last decodeLiterals could not grow the buffer
  HuffmanDecoder lit_;
  HuffmanPairDecoder litPairs_;  // built from lit_, used to decode literals
  HuffmanDecoder seq_[3];        // literal lengths, offsets, match lengths
  SequencePairTable seqPairs_;   // built from seq_[0] and seq_[2]
  bool litValid_ = false;
  bool seqValid_[3] = {false, false, false};
  uint32_t reps_[3] = {1, 4, 8};
};

}  // namespace qarn

#endif
