// block_encoder.cpp - writes the content of compressed blocks.
//
// Layout (docs/format.md): literal section, then sequence section.
//   literals:  mode byte, varint count, then by mode: the bytes / one byte /
//              [table] varint coded size, coded streams.
//   sequences: varint count; when non-zero a byte of three table modes, the
//              tables (literal lengths, offsets, match lengths), the 3-byte
//              size of the first bit stream, then two bit streams (even and
//              odd sequences) to the end of the block holding, per sequence,
//              the three codes and then their extra bits.
// Every choice is priced first in bits, so nothing is written that would not
// make the block smaller than its raw form.
#include "qarn/frame/block_encoder.h"

#include <cstring>
#include <new>

#include "qarn/common/bit_writer.h"
#include "qarn/common/mem.h"

namespace qarn {

bool BlockEncoder::init() noexcept {
  if (!symbols_) symbols_.reset(new (std::nothrow) uint8_t[3 * kMaxSequences]);
  return symbols_ != nullptr;
}

void BlockEncoder::resetFrame() noexcept {
  lit_.reusable = false;
  for (Table& t : seq_) t.reusable = false;
}

namespace {

unsigned countDistinct(const uint32_t* counts, unsigned n, unsigned* only) {
  unsigned distinct = 0;
  for (unsigned s = 0; s < n; ++s) {
    if (counts[s]) {
      ++distinct;
      *only = s;
    }
  }
  return distinct;
}

bool covers(const HuffmanEncoder& code, const uint32_t* counts, unsigned n) {
  for (unsigned s = 0; s < n; ++s) {
    if (counts[s] && (s >= code.symbolCount || code.length[s] == 0)) return false;
  }
  return true;
}

void histogram(const uint8_t* src, size_t n, uint32_t counts[256]) {
  // Four tables break the store-to-load chain on runs of equal bytes.
  uint32_t c[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    c[0][src[i]]++;
    c[1][src[i + 1]]++;
    c[2][src[i + 2]]++;
    c[3][src[i + 3]]++;
  }
  for (; i < n; ++i) c[0][src[i]]++;
  for (int s = 0; s < 256; ++s) counts[s] = c[0][s] + c[1][s] + c[2][s] + c[3][s];
}

}  // namespace

unsigned BlockEncoder::chooseTable(const uint32_t* counts, unsigned alphabet, Table& prev,
                                   Table& next, uint64_t* bits) noexcept {
  unsigned only = 0;
  if (countDistinct(counts, alphabet, &only) == 1) {
    next.code.symbolCount = only + 1;
    next.code.length[0] = static_cast<uint8_t>(only);  // the symbol, for writing
    next.reusable = false;
    *bits = 8;
    return kTableSingle;
  }
  uint8_t lengths[kHuffmanMaxSymbols];
  buildHuffmanLengths(counts, alphabet, kHuffmanMaxBits, lengths);
  buildHuffmanEncoder(lengths, alphabet, next.code);
  uint64_t fresh =
      huffmanCost(next.code, counts, alphabet) + 8 * huffmanDescriptionSize(next.code.symbolCount);
  if (prev.reusable && covers(prev.code, counts, alphabet)) {
    uint64_t reused = huffmanCost(prev.code, counts, alphabet);
    if (reused <= fresh) {
      next = prev;
      *bits = reused;
      return kTableRepeat;
    }
  }
  next.reusable = true;
  *bits = fresh;
  return kTableHuffman;
}

size_t BlockEncoder::encode(const SequenceStore& store, size_t rawSize, uint8_t* out) noexcept {
  const size_t litCount = store.literalCount;
  const size_t nbSeq = store.sequenceCount;
  if (nbSeq > kMaxSequences || litCount > kBlockSizeMax) return 0;
  uint8_t* p = out;

  // ---- Literals.
  Table newLit = lit_;
  bool litChanged = false;
  {
    uint32_t counts[256];
    unsigned only = 0;
    histogram(store.literals, litCount, counts);
    unsigned distinct = litCount ? countDistinct(counts, 256, &only) : 0;
    unsigned mode = kLitRaw;
    uint64_t bits = 8 * uint64_t{litCount};
    HuffmanEncoder* code = nullptr;
    if (distinct == 1 && litCount > 1) {
      mode = kLitRun;
    } else if (distinct > 1 && litCount >= 32) {
      uint8_t lengths[256];
      buildHuffmanLengths(counts, 256, kHuffmanMaxBits, lengths);
      buildHuffmanEncoder(lengths, 256, newLit.code);
      uint64_t fresh = huffmanCost(newLit.code, counts, 256) +
                       8 * (huffmanDescriptionSize(newLit.code.symbolCount) + 12);
      uint64_t reused = ~uint64_t{0};
      if (lit_.reusable && covers(lit_.code, counts, 256)) {
        reused = huffmanCost(lit_.code, counts, 256) + 8 * 12;
      }
      if (reused <= fresh && reused < bits) {
        mode = kLitRepeat;
        code = &lit_.code;
      } else if (fresh < bits) {
        mode = kLitHuffman;
        code = &newLit.code;
        litChanged = true;
      }
    }
    *p++ = static_cast<uint8_t>(mode);
    p += writeVarint(p, static_cast<uint32_t>(litCount));
    if (mode == kLitRaw) {
      if (litCount) std::memcpy(p, store.literals, litCount);
      p += litCount;
    } else if (mode == kLitRun) {
      *p++ = store.literals[0];
    } else {
      if (mode == kLitHuffman) p += writeHuffmanDescription(*code, p);
      // The coded size is written in front as a 3-byte varint slot.
      uint8_t* sizeAt = p;
      p += 3;
      size_t coded = huffmanEncodeLiterals(*code, store.literals, litCount, p);
      sizeAt[0] = static_cast<uint8_t>(coded | 0x80);
      sizeAt[1] = static_cast<uint8_t>((coded >> 7) | 0x80);
      sizeAt[2] = static_cast<uint8_t>(coded >> 14);
      p += coded;
    }
    if (static_cast<size_t>(p - out) >= rawSize) return 0;
  }

  // ---- Sequences.
  p += writeVarint(p, static_cast<uint32_t>(nbSeq));
  Table newSeq[3];
  if (nbSeq > 0) {
    uint8_t* llSym = symbols_.get();
    uint8_t* ofSym = llSym + kMaxSequences;
    uint8_t* mlSym = ofSym + kMaxSequences;
    uint32_t llCounts[kLitLengthCodes] = {};
    uint32_t ofCounts[kOffsetCodes] = {};
    uint32_t mlCounts[kMatchLengthCodes] = {};
    uint64_t extraBits = 0;
    for (size_t i = 0; i < nbSeq; ++i) {
      const Sequence& s = store.sequences[i];
      SymbolAndExtra ll = litLengthSymbol(s.litLength);
      SymbolAndExtra of = offsetSymbol(s.offsetValue);
      SymbolAndExtra ml = matchLengthSymbol(s.matchLength);
      llSym[i] = static_cast<uint8_t>(ll.code);
      ofSym[i] = static_cast<uint8_t>(of.code);
      mlSym[i] = static_cast<uint8_t>(ml.code);
      llCounts[ll.code]++;
      ofCounts[of.code]++;
      mlCounts[ml.code]++;
      extraBits += ll.extraBits + of.extraBits + ml.extraBits;
    }
    uint64_t bits[3];
    unsigned modes[3];
    modes[0] = chooseTable(llCounts, kLitLengthCodes, seq_[0], newSeq[0], &bits[0]);
    modes[1] = chooseTable(ofCounts, kOffsetCodes, seq_[1], newSeq[1], &bits[1]);
    modes[2] = chooseTable(mlCounts, kMatchLengthCodes, seq_[2], newSeq[2], &bits[2]);
    uint64_t total =
        8 * static_cast<uint64_t>(p - out) + 8 + bits[0] + bits[1] + bits[2] + extraBits + 8;
    if (total >= 8 * uint64_t{rawSize}) return 0;

    *p++ = static_cast<uint8_t>(modes[0] | (modes[1] << 2) | (modes[2] << 4));
    for (int t = 0; t < 3; ++t) {
      if (modes[t] == kTableSingle) {
        *p++ = newSeq[t].code.length[0];
        // Single tables code every symbol in zero bits.
        unsigned only = newSeq[t].code.symbolCount - 1;
        std::memset(newSeq[t].code.length, 0, sizeof newSeq[t].code.length);
        newSeq[t].code.code[only] = 0;
      } else if (modes[t] == kTableHuffman) {
        p += writeHuffmanDescription(newSeq[t].code, p);
      }
    }
    const HuffmanEncoder& llc = newSeq[0].code;
    const HuffmanEncoder& ofc = newSeq[1].code;
    const HuffmanEncoder& mlc = newSeq[2].code;
    // Two interleaved streams: even sequences in the first, odd ones in the
    // second, so the decoder runs two independent chains of lookups.
    uint8_t* sizeAt = p;
    p += 3;
    for (size_t first = 0; first < 2; ++first) {
      BitWriter w(p);
      for (size_t i = first; i < nbSeq; i += 2) {
        const Sequence& s = store.sequences[i];
        unsigned l = llSym[i], o = ofSym[i], m = mlSym[i];
        // The three codes (at most 33 bits), then the extra bits: in the
        // usual case (at most 50 of them) as one value, one flush.
        w.add(llc.code[l] | (uint64_t{mlc.code[m]} << llc.length[l]) |
                  (uint64_t{ofc.code[o]} << (llc.length[l] + mlc.length[m])),
              llc.length[l] + mlc.length[m] + ofc.length[o]);
        w.flush();
        const unsigned llBits = litLengthExtraBits(l);
        const unsigned mlBits = matchLengthExtraBits(m);
        const unsigned ofBits = offsetExtraBits(o);
        const uint64_t llExtra = s.litLength - litLengthBase(l);
        const uint64_t mlExtra = s.matchLength - matchLengthBase(m);
        const uint64_t ofExtra = s.offsetValue - offsetBase(o);
        if (llBits + mlBits + ofBits <= 50) {
          w.add(llExtra | (mlExtra << llBits) | (ofExtra << (llBits + mlBits)),
                llBits + mlBits + ofBits);
        } else {
          w.add(llExtra | (mlExtra << llBits), llBits + mlBits);
          w.flush();
          w.add(ofExtra, ofBits);
        }
        w.flush();
      }
      size_t written = w.finish();
      if (first == 0) store24(sizeAt, static_cast<uint32_t>(written));
      p += written;
    }
  }
  size_t size = static_cast<size_t>(p - out);
  if (size >= rawSize) return 0;
  // Committed: the tables of this block become the previous ones.
  if (litChanged) {
    lit_ = newLit;
    lit_.reusable = true;
  }
  if (nbSeq > 0) {
    for (int t = 0; t < 3; ++t) seq_[t] = newSeq[t];
  }
  return size;
}

}  // namespace qarn
