// Inputs that end at awkward places: every size up to 70 bytes and the sizes
// around one and two blocks, at every level, with the source in a buffer
// of exactly its size that an inaccessible page follows (or precedes). A
// compressor that reads a byte past the caller's input, or before it,
// faults here, with or without a sanitizer; so does a decoder that reads
// past the frame or writes past the output room.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "codec_helpers.h"

namespace qarn_test {
namespace {

constexpr size_t kBlock = QARN_BLOCKSIZE_MAX;

// `size` bytes between two inaccessible pages: flush against the page
// after them (guardAfter) or against the page before them.
class GuardedBuffer {
 public:
  GuardedBuffer(size_t size, bool guardAfter) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t inner = (size + page_ - 1) / page_ * page_;
    total_ = inner + 2 * page_;
    void* m = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    map_ = static_cast<uint8_t*>(m);
    if (inner && mprotect(map_ + page_, inner, PROT_READ | PROT_WRITE) != 0) return;
    data_ = guardAfter ? map_ + page_ + inner - size : map_ + page_;
  }
  ~GuardedBuffer() {
    if (map_) munmap(map_, total_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  bool ok() const { return data_ != nullptr; }

 private:
  size_t page_ = 0;
  size_t total_ = 0;
  uint8_t* map_ = nullptr;
  uint8_t* data_ = nullptr;
};

// The data of one case: text with a few random bytes, so that both matches
// and literals occur even in the smallest inputs; long inputs get runs and
// repeats from far back too.
Bytes caseData(size_t size) {
  Bytes out = makeData(size > 4096 ? Kind::kMixed : Kind::kText, size, 3);
  for (size_t i = 5; i < size; i += 23) out[i] = static_cast<uint8_t>(i * 131);
  return out;
}

// Compresses src through the streaming calls from its buffer as given, in
// pieces of inPiece bytes, with the size pledged or not. The settings are
// those the level has for this size either way: the largest levels' full
// tables would take most of the run time to clear. Empty on error.
Bytes streamFrom(const uint8_t* src, size_t size, int level, size_t inPiece, bool pledge,
                 size_t* error) {
  QARN_parameters p = QARN_getParams(level, size, 0);
  p.fParams.checksumFlag = 1;
  p.fParams.contentSizeFlag = pledge ? 1 : 0;
  Bytes out(QARN_compressBound(size));
  QARN_CStream* c = QARN_createCStream();
  size_t r = QARN_initCStream_advanced(c, nullptr, 0, p, pledge ? size : 0);
  size_t produced = 0;
  for (size_t pos = 0; !QARN_isError(r) && pos < size;) {
    StreamInput in{src + pos, std::min(inPiece, size - pos), 0};
    StreamOutput o{out.data() + produced, out.size() - produced, 0};
    r = QARN_compressStream(c, &o, &in);
    produced += o.pos;
    pos += in.pos;
  }
  while (!QARN_isError(r)) {
    StreamOutput o{out.data() + produced, out.size() - produced, 0};
    r = QARN_endStream(c, &o);
    produced += o.pos;
    if (r == 0) break;
    if (o.pos == 0) r = static_cast<size_t>(-1);  // no progress: a fault
  }
  QARN_freeCStream(c);
  *error = QARN_isError(r) ? r : 0;
  if (*error) return Bytes();
  out.resize(produced);
  return out;
}

// Decodes a frame that ends at an inaccessible page into output room of
// exactly the expected size that ends at one too.
void expectDecodesTo(const Bytes& frame, const Bytes& src, const std::string& what) {
  GuardedBuffer in(frame.size(), true);
  GuardedBuffer out(src.size(), true);
  ASSERT_TRUE(in.ok() && out.ok());
  if (!frame.empty()) std::memcpy(in.data(), frame.data(), frame.size());
  size_t r = QARN_decompress(out.data(), src.size(), in.data(), frame.size());
  ASSERT_FALSE(QARN_isError(r)) << what << ": " << QARN_getErrorName(r);
  ASSERT_EQ(r, src.size()) << what;
  EXPECT_TRUE(src.empty() || std::memcmp(out.data(), src.data(), src.size()) == 0)
      << what << ": output differs";
}

// Compresses `size` bytes from a buffer that ends at an inaccessible page
// (and, with guardBefore, once more from one that starts at one) at each
// level, through QARN_compress and, with streamToo, the streaming calls.
void checkSize(size_t size, const std::vector<int>& levels, bool guardBefore, bool streamToo) {
  const Bytes src = caseData(size);
  for (bool guardAfter : {true, false}) {
    if (!guardAfter && !guardBefore) continue;
    GuardedBuffer buffer(size, guardAfter);
    ASSERT_TRUE(buffer.ok());
    if (size) std::memcpy(buffer.data(), src.data(), size);
    for (int level : levels) {
      const std::string what = "size " + std::to_string(size) + " level " + std::to_string(level) +
                               (guardAfter ? " guard after" : " guard before");
      Bytes frame(QARN_compressBound(size));
      size_t n = QARN_compress(frame.data(), frame.size(), buffer.data(), size, level);
      ASSERT_FALSE(QARN_isError(n)) << what << ": " << QARN_getErrorName(n);
      frame.resize(n);
      expectDecodesTo(frame, src, what + " whole");
      if (!streamToo) continue;
      for (bool pledge : {true, false}) {
        size_t error = 0;
        const size_t piece = size > 64 ? size / 3 + 1 : 7;
        Bytes streamed = streamFrom(buffer.data(), size, level, piece, pledge, &error);
        ASSERT_EQ(error, 0u) << what << " streamed: " << QARN_getErrorName(error);
        expectDecodesTo(streamed, src, what + (pledge ? " streamed, pledged" : " streamed"));
      }
    }
  }
}

std::vector<int> levelRange(int from, int to) {
  std::vector<int> levels;
  for (int level = from; level <= to; ++level) levels.push_back(level);
  return levels;
}

TEST(QarnBufferEdges, TinyInputsAtEveryLevel) {
  const auto levels = levelRange(QARN_minCLevel(), QARN_maxCLevel());
  for (size_t size = 0; size <= 70; ++size) checkSize(size, levels, true, true);
}

TEST(QarnBufferEdges, BlockMultiplesAtEveryLevel) {
  // The parsers up to level 12 at every size; the optimal parsers, slow
  // enough to dominate the run time, at an exact block and one byte more.
  const auto fast = levelRange(QARN_minCLevel(), 12);
  for (size_t size : {kBlock - 1, kBlock, kBlock + 1, 2 * kBlock - 1, 2 * kBlock, 2 * kBlock + 1}) {
    checkSize(size, fast, size == kBlock + 1, size <= kBlock + 1);
  }
  const auto slow = levelRange(13, QARN_maxCLevel());
  for (size_t size : {kBlock, kBlock + 1}) checkSize(size, slow, false, false);
}

TEST(QarnBufferEdges, SmallWindowsOverSeveralBlocks) {
  // Windows far below a block: each block is parsed in pieces, and the
  // whole-buffer call keeps only a window's worth of history for the last.
  const size_t size = 3 * kBlock + 5;
  const Bytes src = caseData(size);
  for (bool guardAfter : {true, false}) {
    GuardedBuffer buffer(size, guardAfter);
    ASSERT_TRUE(buffer.ok());
    std::memcpy(buffer.data(), src.data(), size);
    for (int level : {1, 2, 3, 5, 9, 10, 12, 13, 16, 19}) {
      for (unsigned windowLog : {10u, 13u}) {
        QARN_parameters p = QARN_getParams(level, size, 0);
        p.cParams.windowLog = windowLog;
        p.cParams = QARN_adjustCParams(p.cParams, 0, 0);
        const std::string what = "level " + std::to_string(level) + " window " +
                                 std::to_string(windowLog) +
                                 (guardAfter ? " guard after" : " guard before");
        Bytes frame(QARN_compressBound(size));
        size_t n = QARN_compress_advanced(frame.data(), frame.size(), buffer.data(), size, p);
        ASSERT_FALSE(QARN_isError(n)) << what << ": " << QARN_getErrorName(n);
        frame.resize(n);
        expectDecodesTo(frame, src, what);
      }
    }
  }
}

}  // namespace
}  // namespace qarn_test
