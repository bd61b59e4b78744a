// codec_helpers.h - test data and streaming drivers shared by the codec
// tests: deterministic data of several kinds, and loops that drive the
// streaming API with input and output handed over in pieces of a given size.
#ifndef TESTS_QARN_CODEC_HELPERS_H
#define TESTS_QARN_CODEC_HELPERS_H

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "qarn/qarn.h"

namespace qarn_test {

using Bytes = std::vector<uint8_t>;

enum class Kind { kZeros, kRandom, kText, kBinary, kMixed };

inline const char* kindName(Kind k) {
  switch (k) {
    case Kind::kZeros:
      return "zeros";
    case Kind::kRandom:
      return "random";
    case Kind::kText:
      return "text";
    case Kind::kBinary:
      return "binary";
    case Kind::kMixed:
      return "mixed";
  }
  return "?";
}

// The running test program itself: a real executable of a few MB.
inline const Bytes& selfBinary() {
  static const Bytes data = [] {
    std::ifstream f("/proc/self/exe", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();
  return data;
}

// The machine code of the running test program: its .text section, found
// through the ELF section headers (empty when they cannot be read). Builds
// with sanitizers or debug data put other sections first, so a plain prefix
// of the file is not always code.
inline Bytes selfCode() {
  const Bytes& file = selfBinary();
  Elf64_Ehdr header;
  if (file.size() < sizeof header) return {};
  std::memcpy(&header, file.data(), sizeof header);
  const uint64_t tableEnd = header.e_shoff + uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  if (header.e_shentsize != sizeof(Elf64_Shdr) || tableEnd > file.size() ||
      header.e_shstrndx >= header.e_shnum) {
    return {};
  }
  const auto section = [&](size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, file.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  const Elf64_Shdr names = section(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (names.sh_offset + s.sh_name + 6 > file.size() || s.sh_offset + s.sh_size > file.size()) {
      continue;
    }
    if (std::memcmp(file.data() + names.sh_offset + s.sh_name, ".text", 6) == 0) {
      return Bytes(file.begin() + static_cast<long>(s.sh_offset),
                   file.begin() + static_cast<long>(s.sh_offset + s.sh_size));
    }
  }
  return {};
}

// Deterministic data of `size` bytes (seeded by kind and size).
inline Bytes makeData(Kind kind, size_t size, uint32_t seed = 1) {
  Bytes out(size);
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(size));
  switch (kind) {
    case Kind::kZeros:
      break;
    case Kind::kRandom:
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      break;
    case Kind::kText: {
      static const char* words[] = {"the ",   "quick ",  "brown ", "fox ",     "jumps ",
                                    "over ",  "lazy ",   "dog ",   "qarn ",    "frame ",
                                    "block ", "window ", "match ", "literal ", "offset\n",
                                    "of ",    "and ",    "a ",     "in ",      "to "};
      size_t i = 0;
      while (i < size) {
        const char* w = words[rng() % 20];
        for (size_t j = 0; w[j] && i < size; ++j) out[i++] = static_cast<uint8_t>(w[j]);
      }
      break;
    }
    case Kind::kBinary: {
      const Bytes& self = selfBinary();
      for (size_t i = 0; i < size; ++i) out[i] = self.empty() ? 0 : self[i % self.size()];
      break;
    }
    case Kind::kMixed: {
      // Runs, random stretches, repeats from far back and text.
      size_t i = 0;
      while (i < size) {
        size_t n = std::min<size_t>(size - i, 1 + rng() % 3000);
        switch (rng() % 4) {
          case 0:
            std::memset(out.data() + i, static_cast<int>(rng() & 255), n);
            break;
          case 1:
            for (size_t j = 0; j < n; ++j) out[i + j] = static_cast<uint8_t>(rng());
            break;
          case 2:
            if (i > 0) {
              size_t from = rng() % i;
              for (size_t j = 0; j < n; ++j) out[i + j] = out[from + j];
              break;
            }
            [[fallthrough]];
          default:
            for (size_t j = 0; j < n; ++j) out[i + j] = static_cast<uint8_t>("abcab\n"[rng() % 6]);
        }
        i += n;
      }
      break;
    }
  }
  return out;
}

inline QARN_parameters levelParams(int level, bool checksum = true) {
  QARN_parameters p = QARN_getParams(level, 0, 0);
  p.fParams.checksumFlag = checksum ? 1 : 0;
  p.fParams.contentSizeFlag = 0;
  return p;
}

// Compresses src as one frame through the streaming API, handing input in
// pieces of inPiece bytes and output room in pieces of outPiece bytes, all
// inside one buffer of compressBound bytes. Returns the frame, or an empty
// vector with *error set.
inline Bytes streamCompress(const Bytes& src, QARN_parameters params, size_t inPiece,
                            size_t outPiece, size_t* error = nullptr) {
  Bytes out(QARN_compressBound(src.size()));
  QARN_CStream* c = QARN_createCStream();
  size_t r = QARN_initCStream_advanced(c, nullptr, 0, params, 0);
  size_t produced = 0;
  auto fail = [&](size_t e) {
    if (error) *error = e;
    QARN_freeCStream(c);
    return Bytes();
  };
  if (QARN_isError(r)) return fail(r);
  size_t pos = 0;
  while (pos < src.size()) {
    StreamInput in{src.data() + pos, std::min(inPiece, src.size() - pos), 0};
    while (in.pos < in.size) {
      if (produced == out.size()) return fail(r);
      StreamOutput o{out.data() + produced, std::min(outPiece, out.size() - produced), 0};
      r = QARN_compressStream(c, &o, &in);
      if (QARN_isError(r)) return fail(r);
      produced += o.pos;
    }
    pos += in.size;
  }
  do {
    if (produced == out.size()) return fail(static_cast<size_t>(-1));
    StreamOutput o{out.data() + produced, std::min(outPiece, out.size() - produced), 0};
    r = QARN_endStream(c, &o);
    if (QARN_isError(r)) return fail(r);
    produced += o.pos;
  } while (r != 0);
  QARN_freeCStream(c);
  out.resize(produced);
  return out;
}

struct StreamResult {
  Bytes output;
  size_t lastResult = 0;  // last result of QARN_decompressStream
  size_t error = 0;       // first error result, or 0
};

// Decodes src through the streaming API as the system does: input in
// pieces of inPiece bytes, output room of outPiece bytes per call,
// QARN_initDStream after every 0, then drains pending output.
inline StreamResult streamDecompress(const uint8_t* src, size_t size, size_t inPiece,
                                     size_t outPiece) {
  StreamResult res;
  QARN_DStream* d = QARN_createDStream();
  QARN_initDStream(d);
  Bytes room(outPiece);
  size_t pos = 0;
  size_t r = 0;
  auto call = [&](StreamInput* in) {
    StreamOutput o{room.data(), room.size(), 0};
    r = QARN_decompressStream(d, &o, in);
    if (QARN_isError(r)) {
      res.error = r;
      return false;
    }
    res.output.insert(res.output.end(), room.data(), room.data() + o.pos);
    if (r == 0) QARN_initDStream(d);
    return true;
  };
  while (pos < size) {
    StreamInput in{src + pos, std::min(inPiece, size - pos), 0};
    while (in.pos < in.size) {
      if (!call(&in)) {
        QARN_freeDStream(d);
        return res;
      }
    }
    pos += in.size;
  }
  for (int guard = 0; r == 1 && guard < 1 << 24; ++guard) {
    StreamInput none{nullptr, 0, 0};
    if (!call(&none)) break;
  }
  res.lastResult = r;
  QARN_freeDStream(d);
  return res;
}

inline StreamResult streamDecompress(const Bytes& src, size_t inPiece, size_t outPiece) {
  return streamDecompress(src.data(), src.size(), inPiece, outPiece);
}

// Whole-buffer decode; returns the result code and fills out.
inline size_t wholeDecompress(const Bytes& src, size_t capacity, Bytes* out) {
  out->assign(capacity, 0);
  size_t r = QARN_decompress(out->data(), out->size(), src.data(), src.size());
  if (!QARN_isError(r)) out->resize(r);
  return r;
}

}  // namespace qarn_test

#endif
