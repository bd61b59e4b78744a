// frame_scan.cpp - walking the frames of a Qarn input.
//
// A frame's compressed length comes from its size frame when it has one,
// otherwise from walking its block headers (3 bytes each, every 128 KiB of
// content at most), whose sizes say how far the next one lies. Its
// uncompressed size comes from its header's content-size field; only
// without one is the frame decoded, into a scratch buffer that is thrown
// away. A regular file is read with pread at the places where headers lie,
// so listing a large file reads a few bytes per 128 KiB of it.
#include "driver/frame_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "qarn/qarn.h"

namespace mulvex {
namespace {

constexpr uint32_t kQarnMagic = 0xB54E5251;
constexpr uint32_t kSkippableFirst = 0x184D2A50;
constexpr uint32_t kSkippableLast = 0x184D2A5F;
constexpr uint32_t kSizeFrameMagic = 0x184D2A50;
constexpr size_t kSizeFrameBytes = 12;
constexpr uint32_t kMaxBlock = 131072;
constexpr size_t kChunk = size_t{128} << 10;

// The library's texts, so that the listing reports what -t reports.
constexpr const char* kNotQarn = "not Qarn data";
constexpr const char* kIncomplete = "Incomplete block";
constexpr const char* kDamaged = "damaged data";
constexpr const char* kUnsupported = "unsupported frame feature";

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t load64(const uint8_t* p) { return uint64_t{load32(p)} | uint64_t{load32(p + 4)} << 32; }

// The input seen through a small window at the current position: peek at
// the next bytes, advance past any number of them.
class InputWindow {
 public:
  // At the descriptor's position, or at `start` of a regular file (read
  // with pread only, so several windows may share the descriptor).
  explicit InputWindow(int fd, std::optional<uint64_t> start = std::nullopt)
      : fd_(fd), buffer_(2 * kChunk) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      const off_t here = start ? static_cast<off_t>(*start) : ::lseek(fd, 0, SEEK_CUR);
      if (here >= 0) {
        seekable_ = true;
        fileEnd_ = static_cast<uint64_t>(status.st_size);
        offset_ = static_cast<uint64_t>(here);
      }
    }
  }

  bool seekable() const { return seekable_; }
  uint64_t offset() const { return offset_; }
  int error() const { return error_; }

  // Up to n (at most 2 x 128 KiB) bytes at the current position; fewer only
  // at the end of the input or after a read error. `ahead` reads a whole
  // chunk where only n are needed now.
  std::pair<const uint8_t*, size_t> peek(size_t n, bool ahead = false) {
    n = std::min(n, buffer_.size());
    if (end_ - begin_ < n && error_ == 0) fill(ahead ? std::max(n, kChunk) : n);
    return {buffer_.data() + begin_, std::min(n, end_ - begin_)};
  }

  // Moves n bytes on; false when the input ends first (or a read fails).
  bool advance(uint64_t n) {
    const size_t buffered = end_ - begin_;
    if (n <= buffered) {
      begin_ += static_cast<size_t>(n);
      offset_ += n;
      return true;
    }
    n -= buffered;
    offset_ += buffered;
    begin_ = end_ = 0;
    if (seekable_) {
      if (n > fileEnd_ - std::min(fileEnd_, offset_)) {
        offset_ = std::max(offset_, fileEnd_);
        return false;
      }
      offset_ += n;
      return true;
    }
    while (n > 0) {
      const ssize_t got =
          readSome(buffer_.data(), static_cast<size_t>(std::min<uint64_t>(n, buffer_.size())));
      if (got <= 0) return false;
      n -= static_cast<uint64_t>(got);
      offset_ += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  void fill(size_t want) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    want = std::min(want, buffer_.size());
    while (end_ < want) {
      const ssize_t got = seekable_ ? ::pread(fd_, buffer_.data() + end_, want - end_,
                                              static_cast<off_t>(offset_ + end_))
                                    : readSome(buffer_.data() + end_, want - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error_ = errno;
      if (got <= 0) return;
      end_ += static_cast<size_t>(got);
    }
  }

  ssize_t readSome(uint8_t* to, size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd_, to, n);
      if (got >= 0 || errno != EINTR) {
        if (got < 0) error_ = errno;
        return got;
      }
    }
  }

  const int fd_;
  bool seekable_ = false;
  uint64_t fileEnd_ = 0;
  uint64_t offset_ = 0;  // of buffer_[begin_]
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  int error_ = 0;
};

// One pass over one input, or over one recorded span of a regular file.
class Scanner {
 public:
  // With deferUnsized, a recorded span whose frame does not record its size
  // is passed over and decoded afterwards, by the spans' own scanners on up
  // to `threads` threads (regular files only).
  Scanner(int fd, bool deferUnsized, unsigned threads = 1,
          std::optional<uint64_t> start = std::nullopt)
      : fd_(fd),
        input_(fd, start),
        deferUnsized_(deferUnsized && input_.seekable()),
        threads_(threads == 0 ? 1 : threads) {}

  // The frames of the one recorded span of `length` bytes at the start.
  ScanResult runSpan(uint64_t length) {
    scanSpan(length, true);
    return finish();
  }

  ScanResult run() {
    ScanResult result = runStream();
    if (!deferred_.empty()) decodeDeferred(result);
    return result;
  }

 private:
  // A recorded span left for later, and what its scanner found.
  struct Deferred {
    size_t frameIndex;  // of its stand-in in the frames found so far
    uint64_t start;
    uint64_t length;
    ScanResult found;
  };

  // Whether the span at the current position, `length` bytes recorded,
  // starts with a frame that does not record its size: then it is left for
  // later with a stand-in, and true returned.
  bool deferSpan(uint64_t length) {
    if (!deferUnsized_) return false;
    const auto [head, got] = input_.peek(5);
    if (got < 5 || load32(head) != kQarnMagic || (head[4] & 0x40) != 0 || (head[4] & 0x80) != 0) {
      return false;
    }
    const uint64_t start = input_.offset();
    if (!input_.advance(length)) return false;  // cut short: found by scanning it now
    deferred_.push_back(Deferred{result_.frames.size(), start, length, {}});
    ScannedFrame standIn;
    standIn.offset = start;
    result_.frames.push_back(standIn);
    return true;
  }

  // Decodes the deferred spans in parallel and puts their frames in place
  // of the stand-ins; the first failing span, in input order, ends the
  // listing there.
  void decodeDeferred(ScanResult& result) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < deferred_.size();) {
        Deferred& span = deferred_[i];
        span.found = Scanner(fd_, false, 1, span.start).runSpan(span.length);
      }
    };
    std::vector<std::thread> helpers;
    const size_t helperCount = std::min<size_t>(threads_, deferred_.size()) - 1;
    try {
      for (size_t i = 0; i < helperCount; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads: the calling thread decodes what is left.
    }
    work();
    for (std::thread& helper : helpers) helper.join();

    std::vector<ScannedFrame> frames;
    size_t at = 0;
    for (const Deferred& span : deferred_) {
      frames.insert(frames.end(), result.frames.begin() + static_cast<std::ptrdiff_t>(at),
                    result.frames.begin() + static_cast<std::ptrdiff_t>(span.frameIndex));
      at = span.frameIndex + 1;
      frames.insert(frames.end(), span.found.frames.begin(), span.found.frames.end());
      if (!span.found.failure.empty()) {
        result.failure = span.found.failure;
        result.systemError = span.found.systemError;
        result.frames = std::move(frames);
        return;
      }
    }
    frames.insert(frames.end(), result.frames.begin() + static_cast<std::ptrdiff_t>(at),
                  result.frames.end());
    result.frames = std::move(frames);
  }

  ScanResult runStream() {
    bool sizeFramed = true;
    for (;;) {
      const auto [head, got] = input_.peek(kSizeFrameBytes);
      if (got == 0) break;
      if (sizeFramed) {
        const uint32_t recorded =
            got == kSizeFrameBytes && load32(head) == kSizeFrameMagic && load32(head + 4) == 4
                ? load32(head + 8)
                : 0;
        if (recorded != 0) {
          input_.advance(kSizeFrameBytes);
          if (deferSpan(recorded)) continue;
          if (!scanSpan(recorded, true)) return finish();
          continue;
        }
        // From here on a plain stream, as the decompressor reads it.
        sizeFramed = false;
      }
      if (!scanSpan(std::nullopt, false)) return finish();
    }
    if (result_.frames.empty() && result_.failure.empty()) fail(kNotQarn);
    return finish();
  }

 private:
  ScanResult finish() {
    if (input_.error() != 0) {
      result_.failure = "Error reading input";
      result_.systemError = input_.error();
    }
    result_.inputSize = input_.offset();
    return std::move(result_);
  }

  bool fail(const char* message) {
    if (result_.failure.empty()) result_.failure = message;
    return false;
  }

  // The frames of a recorded span of `span` bytes, or of the rest of the
  // input when no span is given. False on a failure.
  bool scanSpan(std::optional<uint64_t> span, bool recorded) {
    const uint64_t start = input_.offset();
    const auto left = [&]() -> uint64_t {
      return span ? *span - (input_.offset() - start) : UINT64_MAX;
    };
    bool first = true;
    while (left() > 0) {
      const auto [head, got] = input_.peek(8);
      if (!span && got == 0) return true;
      if (got < 4) return fail(kIncomplete);
      const uint32_t magic = load32(head);
      if (magic >= kSkippableFirst && magic <= kSkippableLast) {
        if (got < 8) return fail(kIncomplete);
        const uint64_t length = 8 + uint64_t{load32(head + 4)};
        if (length > left() || !input_.advance(length)) return fail(kIncomplete);
      } else if (magic == kQarnMagic) {
        if (!scanFrame(left(), recorded && first)) return false;
      } else {
        return fail(kNotQarn);
      }
      first = false;
    }
    return true;
  }

  // One Qarn frame at the current position, within `limit` bytes.
  bool scanFrame(uint64_t limit, bool afterSizeFrame) {
    ScannedFrame frame;
    frame.offset = input_.offset();
    frame.afterSizeFrame = afterSizeFrame;
    const auto [head, got] = input_.peek(13);
    if (got < 5) return fail(kIncomplete);
    const uint8_t descriptor = head[4];
    if (descriptor & 0x80) return fail(kUnsupported);
    frame.windowLog = 10 + (descriptor & 0x1F);
    frame.checksum = (descriptor & 0x20) != 0;
    if (descriptor & 0x40) {
      if (got < 13) return fail(kIncomplete);
      frame.contentSize = load64(head + 5);
      frame.sizeRecorded = true;
    }
    const bool whole = frame.sizeRecorded ? walkBlocks(frame, limit) : decode(frame, limit);
    if (!whole) return false;
    result_.frames.push_back(frame);
    return true;
  }

  // Passes over the frame by its block headers.
  bool walkBlocks(ScannedFrame& frame, uint64_t limit) {
    uint64_t walked = frame.sizeRecorded ? 13 : 5;
    if (walked > limit || !input_.advance(walked)) return fail(kIncomplete);
    for (;;) {
      const auto [head, got] = input_.peek(3);
      if (got < 3 || walked + 3 > limit) return fail(kIncomplete);
      const uint32_t h = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16;
      const uint32_t type = (h >> 1) & 3;
      const uint32_t size = (h >> 3) & 0x3FFFF;
      if (type == 3 || size > kMaxBlock || (type == 2 && size == 0)) return fail(kDamaged);
      const uint64_t body = 3 + uint64_t{type == 1 ? 1u : size};
      if (walked + body > limit || !input_.advance(body)) return fail(kIncomplete);
      walked += body;
      if (h & 1) break;
    }
    if (frame.checksum) {
      if (walked + 4 > limit || !input_.advance(4)) return fail(kIncomplete);
      walked += 4;
    }
    frame.compressedSize = walked;
    return true;
  }

  // Decodes the frame to count its content, throwing the output away.
  bool decode(ScannedFrame& frame, uint64_t limit) {
    if (!decoder_) {
      decoder_.reset(QARN_createDStream());
      if (!decoder_) return fail("Failed to allocate QARN_DStream");
      scratch_ = std::make_unique<uint8_t[]>(QARN_DStreamOutSize());
    }
    size_t result = QARN_initDStream(decoder_.get());
    if (QARN_isError(result)) return fail(QARN_getErrorName(result));
    const size_t room = QARN_DStreamOutSize();
    uint64_t consumed = 0;
    for (;;) {
      const auto [bytes, got] = input_.peek(kChunk, true);
      const size_t usable = static_cast<size_t>(std::min<uint64_t>(got, limit - consumed));
      if (usable == 0) return fail(kIncomplete);
      StreamInput in{bytes, usable, 0};
      // Until the frame ends, or the decoder has taken all it was given and
      // has nothing more to deliver, or it makes no headway at all.
      for (;;) {
        StreamOutput out{scratch_.get(), room, 0};
        const size_t before = in.pos;
        result = QARN_decompressStream(decoder_.get(), &out, &in);
        if (QARN_isError(result)) return fail(QARN_getErrorName(result));
        frame.contentSize += out.pos;
        if (result == 0 || (out.pos < room && in.pos == in.size)) break;
        if (out.pos == 0 && in.pos == before) break;
      }
      input_.advance(in.pos);
      consumed += in.pos;
      if (result == 0) break;
    }
    frame.compressedSize = consumed;
    return true;
  }

  const int fd_;
  InputWindow input_;
  const bool deferUnsized_;
  const unsigned threads_;
  std::vector<Deferred> deferred_;
  ScanResult result_;
  std::unique_ptr<QARN_DStream, size_t (*)(QARN_DStream*)> decoder_{nullptr, QARN_freeDStream};
  std::unique_ptr<uint8_t[]> scratch_;
};

}  // namespace

ScanResult scanFrames(int fd, unsigned threads) { return Scanner(fd, true, threads).run(); }

}  // namespace mulvex
