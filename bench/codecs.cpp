// codecs.cpp - the adapters behind Coder, one small class per library.
#include "bench/codecs.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <libdeflate.h>
#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>

#include <climits>

#include "qarn/qarn.h"

namespace mulvex::bench {
namespace {

// Adapts Qarn's one-shot calls to Coder. Like the other adapters here, it turns its library's own
// way of reporting failure into a return of 0 with `error` filled in, which compressOnce and
// decompressOnce in the benchmark rely on.
class QarnCoder final : public Coder {
 public:
  explicit QarnCoder(int level) : level_(level) {}
  size_t bound(size_t size) const override { return QARN_compressBound(size); }
  size_t compress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                  std::string& error) override {
    const size_t r = QARN_compress(dst, capacity, src, size, level_);
    // Qarn reports errors inside the returned size_t itself, so the value must pass QARN_isError
    // before it may be used as a length.
    if (QARN_isError(r)) {
      error = QARN_getErrorName(r);
      return 0;
    }
    return r;
  }
  size_t decompress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                    std::string& error) override {
    const size_t r = QARN_decompress(dst, capacity, src, size);
    if (QARN_isError(r)) {
      error = QARN_getErrorName(r);
      return 0;
    }
    return r;
  }

 private:
  int level_;
};

// Produces and reads gzip framing through libdeflate. Both handles are allocated once per coder
// and reused by each call, so their setup stays outside the timed region, and one coder must not
// be used by two threads at once.
class DeflateCoder final : public Coder {
 public:
  explicit DeflateCoder(int level)
      : compressor_(libdeflate_alloc_compressor(level)),
        decompressor_(libdeflate_alloc_decompressor()) {}
  // Also runs for a coder that makeCoder discards because one allocation failed; libdeflate's free
  // functions ignore a null handle.
  ~DeflateCoder() override {
    libdeflate_free_compressor(compressor_);
    libdeflate_free_decompressor(decompressor_);
  }
  // The handles are owned raw pointers, so a copy would free them twice.
  DeflateCoder(const DeflateCoder&) = delete;
  DeflateCoder& operator=(const DeflateCoder&) = delete;
  // The constructor cannot report a failed allocation, so this has to be checked before the first
  // compress or decompress.
  bool ready() const { return compressor_ != nullptr && decompressor_ != nullptr; }

  size_t bound(size_t size) const override {
    return libdeflate_gzip_compress_bound(compressor_, size);
  }
  size_t compress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                  std::string& error) override {
    const size_t r = libdeflate_gzip_compress(compressor_, src, size, dst, capacity);
    // libdeflate's compressors return 0 only when the result exceeds the capacity, so 0 already
    // matches the Coder convention and is passed on.
    if (r == 0) error = "output does not fit";
    return r;
  }
  size_t decompress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                    std::string& error) override {
    // Passing &produced lets libdeflate succeed with fewer bytes than `capacity`; with a null
    // pointer it would demand an exact fill. The caller compares the count with the original size.
    size_t produced = 0;
    const libdeflate_result r =
        libdeflate_gzip_decompress(decompressor_, src, size, dst, capacity, &produced);
    if (r != LIBDEFLATE_SUCCESS) {
      error = "libdeflate result " + std::to_string(static_cast<int>(r));
      return 0;
    }
    return produced;
  }

 private:
  libdeflate_compressor* compressor_;
  libdeflate_decompressor* decompressor_;
};

class XzCoder final : public Coder {
 public:
  explicit XzCoder(int preset) : preset_(static_cast<uint32_t>(preset)) {}
  size_t bound(size_t size) const override { return lzma_stream_buffer_bound(size); }
  size_t compress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                  std::string& error) override {
    // liblzma appends at dst + pos and advances pos, so starting from 0 makes the final value the
    // compressed length.
    size_t pos = 0;
    const lzma_ret r =
        lzma_easy_buffer_encode(preset_, LZMA_CHECK_CRC64, nullptr, src, size, dst, &pos, capacity);
    if (r != LZMA_OK) {
      error = "lzma result " + std::to_string(static_cast<int>(r));
      return 0;
    }
    return pos;
  }
  size_t decompress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                    std::string& error) override {
    // UINT64_MAX switches the decoder's memory limit off, so high presets with large dictionaries
    // are not refused.
    uint64_t memlimit = UINT64_MAX;
    size_t inPos = 0;
    size_t outPos = 0;
    const lzma_ret r =
        lzma_stream_buffer_decode(&memlimit, 0, nullptr, src, &inPos, size, dst, &outPos, capacity);
    // The single-call buffer decoder returns LZMA_OK for a complete stream, unlike lzma_code,
    // which ends with LZMA_STREAM_END.
    if (r != LZMA_OK) {
      error = "lzma result " + std::to_string(static_cast<int>(r));
      return 0;
    }
    return outPos;
  }

 private:
  uint32_t preset_;
};

class BrotliCoder final : public Coder {
 public:
  explicit BrotliCoder(int quality) : quality_(quality) {}
  size_t bound(size_t size) const override { return BrotliEncoderMaxCompressedSize(size); }
  size_t compress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                  std::string& error) override {
    // In and out parameter: it holds the room in dst before the call and the bytes written after
    // it.
    size_t out = capacity;
    if (!BrotliEncoderCompress(quality_, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, size, src,
                               &out, dst)) {
      error = "BrotliEncoderCompress failed";
      return 0;
    }
    return out;
  }
  size_t decompress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                    std::string& error) override {
    size_t out = capacity;
    // Anything but SUCCESS counts as failure, including the results that ask for more input or
    // more output, since the whole stream and the whole buffer were given at once.
    if (BrotliDecoderDecompress(size, src, &out, dst) != BROTLI_DECODER_RESULT_SUCCESS) {
      error = "BrotliDecoderDecompress failed";
      return 0;
    }
    return out;
  }

 private:
  int quality_;
};

// LZ4 block calls take int sizes; the benchmark's inputs stay far below 2 GB
// and anything larger is refused rather than truncated.
class Lz4Coder final : public Coder {
 public:
  explicit Lz4Coder(int hcLevel) : hcLevel_(hcLevel) {}
  size_t bound(size_t size) const override {
    // The size is tested before the cast to int. A bound of 0 makes the benchmark fail the row
    // with "no output bound" before compress is called.
    return size > LZ4_MAX_INPUT_SIZE ? 0 : static_cast<size_t>(LZ4_compressBound(int(size)));
  }
  size_t compress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                  std::string& error) override {
    if (size > LZ4_MAX_INPUT_SIZE || capacity > INT_MAX) {
      error = "input too large for LZ4 blocks";
      return 0;
    }
    const char* in = reinterpret_cast<const char*>(src);
    char* out = reinterpret_cast<char*>(dst);
    const int r = hcLevel_ == 0 ? LZ4_compress_default(in, out, int(size), int(capacity))
                                : LZ4_compress_HC(in, out, int(size), int(capacity), hcLevel_);
    if (r <= 0) {
      error = "LZ4 compression failed";
      return 0;
    }
    return static_cast<size_t>(r);
  }
  size_t decompress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                    std::string& error) override {
    // `size` has to be the exact compressed length, because a raw LZ4 block has no end marker or
    // stored length of its own.
    if (size > INT_MAX || capacity > INT_MAX) {
      error = "input too large for LZ4 blocks";
      return 0;
    }
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(src),
                                      reinterpret_cast<char*>(dst), int(size), int(capacity));
    // Only negative values are errors here, whereas compression also rejects 0: a block may
    // validly decode to nothing, but even empty input compresses to at least one byte.
    if (r < 0) {
      error = "LZ4 stream damaged";
      return 0;
    }
    return static_cast<size_t>(r);
  }

 private:
  int hcLevel_;  // 0: the fast compressor
};

// Both ends are included: 1 and 3 give {1, 2, 3}. If from exceeds to, the list is empty.
std::vector<int> levelRange(int from, int to) {
  std::vector<int> levels;
  for (int level = from; level <= to; ++level) levels.push_back(level);
  return levels;
}

}  // namespace

// Built on the first call and kept until exit, so the pointers findCodec returns stay valid. The
// order here is the order rows run in when none are named. Minimum and maximum limit what addRows
// accepts, while the last list is used for a bare name: "xz" runs 1, 3, 6 and 9, yet "xz:0" is
// accepted too. A new codec also needs a branch in makeCoder.
const std::vector<CodecInfo>& codecFamilies() {
  static const std::vector<CodecInfo> families = {
      {"qarn", QARN_minCLevel(), QARN_maxCLevel(), levelRange(QARN_minCLevel(), QARN_maxCLevel())},
      {"libdeflate", 1, 12, {1, 6, 9, 12}},
      {"xz", 0, 9, {1, 3, 6, 9}},
      {"brotli", 0, 11, {1, 3, 5, 6, 9, 11}},
      {"lz4", 1, 1, {1}},
      {"lz4hc", LZ4HC_CLEVEL_MIN, LZ4HC_CLEVEL_MAX, {9}},
  };
  return families;
}

const CodecInfo* findCodec(const std::string& name) {
  for (const CodecInfo& info : codecFamilies()) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// Expects a level already checked against codecFamilies, as addRows does; there is no range check
// here. On failure it returns null with `error` set, and the benchmark marks that row failed while
// the others go on.
std::unique_ptr<Coder> makeCoder(const std::string& name, int level, std::string& error) {
  if (name == "qarn") return std::make_unique<QarnCoder>(level);
  if (name == "libdeflate") {
    auto coder = std::make_unique<DeflateCoder>(level);
    if (coder->ready()) return coder;
    error = "libdeflate cannot set up level " + std::to_string(level);
    return nullptr;
  }
  if (name == "xz") return std::make_unique<XzCoder>(level);
  if (name == "brotli") return std::make_unique<BrotliCoder>(level);
  // The listed level 1 is only a label for the results; the 0 passed instead selects
  // LZ4_compress_default. Levels of lz4hc start at LZ4HC_CLEVEL_MIN, which is above 0, so the two
  // cannot be confused.
  if (name == "lz4") return std::make_unique<Lz4Coder>(0);
  if (name == "lz4hc") return std::make_unique<Lz4Coder>(level);
  error = "unknown codec " + name;
  return nullptr;
}

}  // namespace mulvex::bench
