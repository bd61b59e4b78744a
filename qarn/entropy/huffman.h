// huffman.h - length-limited canonical Huffman codes: building code lengths
// from symbol counts, the compact table description stored in blocks, the
// encoder table and the table-driven decoder.
//
// Codes are canonical (shorter codes first, ties by symbol value) and are
// written least significant bit first, so each code is stored bit-reversed.
// The decoder looks up the next kHuffmanMaxBits bits in a table of
// 2^kHuffmanMaxBits entries holding the symbol and its length; one lookup
// with a constant mask and one shift per symbol.
#ifndef QARN_ENTROPY_HUFFMAN_H
#define QARN_ENTROPY_HUFFMAN_H

#include <cstddef>
#include <cstdint>

#include "qarn/common/bit_reader.h"

namespace qarn {

inline constexpr unsigned kHuffmanMaxBits = 11;
inline constexpr unsigned kHuffmanMaxSymbols = 256;

// Code lengths (0 = symbol absent) for `symbolCount` symbols with the given
// counts (each below 2^24), none longer than maxBits (<= kHuffmanMaxBits).
// Needs at least two symbols with a non-zero count and symbolCount <=
// kHuffmanMaxSymbols. The
// resulting code is complete (its Kraft sum is exactly 1). Returns the
// longest length.
unsigned buildHuffmanLengths(const uint32_t* counts, unsigned symbolCount, unsigned maxBits,
                             uint8_t* lengths) noexcept;

// Encoder side: the bit-reversed canonical code of every symbol.
struct HuffmanEncoder {
  uint16_t code[kHuffmanMaxSymbols];
  uint8_t length[kHuffmanMaxSymbols];
  unsigned symbolCount;  // symbols described (the last one has a code)
};

// Fills `enc` from code lengths of a complete or incomplete prefix code.
void buildHuffmanEncoder(const uint8_t* lengths, unsigned symbolCount,
                         HuffmanEncoder& enc) noexcept;

// Table description: one byte holding symbolCount - 1, then 4 bits per
// symbol (low nibble first), the code length or 0. Returns the bytes written
// (at most 1 + 128).
size_t writeHuffmanDescription(const HuffmanEncoder& enc, uint8_t* out) noexcept;
inline size_t huffmanDescriptionSize(unsigned symbolCount) { return 1 + (symbolCount + 1) / 2; }

// Bits needed to code the given counts with `enc`.
uint64_t huffmanCost(const HuffmanEncoder& enc, const uint32_t* counts,
                     unsigned symbolCount) noexcept;

// Decoder table, indexed by the next kHuffmanMaxBits bits of the stream.
// Entry = symbol << 4 | length. A table whose codes are all shorter repeats
// each entry; a single-symbol table holds length 0 everywhere.
struct HuffmanDecoder {
  uint16_t entry[1u << kHuffmanMaxBits];
  unsigned tableLog;  // longest code (0 for a single-symbol table)
};

// Makes dec decode every bit pattern as `symbol`, consuming no bits.
inline void setSingleSymbol(HuffmanDecoder& dec, unsigned symbol) {
  for (uint16_t& e : dec.entry) e = static_cast<uint16_t>(symbol << 4);
  dec.tableLog = 0;
}

// Reads a table description from src[0, size) for an alphabet of at most
// maxSymbols symbols and builds `dec`. Returns the bytes read, or 0 when the
// description is damaged or not in its one valid form: truncated, too many
// symbols, lengths over the limit, a last described symbol of length 0, a
// non-zero spare nibble, or a code that is not complete (Kraft sum other
// than 1, which also rules out a table of one symbol).
size_t readHuffmanDescription(const uint8_t* src, size_t size, unsigned maxSymbols,
                              HuffmanDecoder& dec) noexcept;

// Decodes one symbol; the reader must hold at least kHuffmanMaxBits bits.
inline unsigned huffmanDecodeSymbol(const HuffmanDecoder& dec, BitReader& in) noexcept {
  uint32_t e = dec.entry[in.peek(kHuffmanMaxBits)];
  in.skip(e & 15);
  return e >> 4;
}

// Literal coding: `count` bytes as one stream (count < kFourStreamMin) or as
// four streams, each coding a quarter (the first three hold (count+3)/4
// bytes, the fourth the rest). Four-stream output starts with the sizes of
// the first three streams, 3 bytes each, little-endian.
inline constexpr size_t kFourStreamMin = 256;
inline size_t fourStreamSegment(size_t count) { return (count + 3) / 4; }

// Literal decoder table: each entry holds the one or two symbols that the
// next kHuffmanMaxBits bits begin with (two when both codes fit), so one
// lookup usually yields two bytes. Entry bits: 0-7 first symbol, 8-15 second
// symbol (meaningful when the count is 2), 16-19 bits of both codes, 20-23
// bits of the first code, 24-25 symbol count (1 or 2).
struct HuffmanPairDecoder {
  uint32_t entry[1u << kHuffmanMaxBits];
};

// Builds the pair table of a literal table read by readHuffmanDescription
// (every length >= 1).
void buildHuffmanPairDecoder(const HuffmanDecoder& dec, HuffmanPairDecoder& pairs) noexcept;

// Counts the literals per stream of the layout above: counts[k][s] is how
// often s occurs in stream k. With one stream, its counts are spread over
// the four tables (in no meaningful way); the sum is always the histogram.
void literalHistograms(const uint8_t* src, size_t count, uint32_t counts[4][256]) noexcept;

// Encodes into out, which needs room for the coded bits plus 16 bytes of
// slack. streamCounts are literalHistograms() of the same literals: they
// give each stream's exact size, so the streams are written in place, two
// at a time. Returns the bytes written, or 0 if a stream came out of
// another size than counted (a bug, never the data).
size_t huffmanEncodeLiterals(const HuffmanEncoder& enc, const uint8_t* src, size_t count,
                             const uint32_t streamCounts[4][256], uint8_t* out) noexcept;

// Decodes `count` bytes from src[0, size) into dst. Returns false when the
// streams are damaged (sizes inconsistent, bits missing or left over).
bool huffmanDecodeLiterals(const HuffmanPairDecoder& dec, const uint8_t* src, size_t size,
                           uint8_t* dst, size_t count) noexcept;

}  // namespace qarn

#endif
