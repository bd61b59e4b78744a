// decompress_inline.cpp - recorded frames decoded on the calling thread.
//
// The pipeline hands a frame from the reader to a worker to the writer, in
// pieces, so that many frames decode at once. When one thread decodes them
// all anyway (one worker, or a file of one frame), those hand-overs, the
// copy of the input into the reader's arrays and the wake-ups are all the
// program adds to the library's own time. Here the file is mapped instead,
// and each frame is decoded by one whole-buffer call from the mapping into
// one output array, which is written and reused for the next frame: the
// library's whole speed on one thread.
//
// Same bytes as the pipeline: a frame that the whole-buffer call does not
// decode (damaged, cut, or larger than the array) is streamed from the
// mapping in the pieces the pipeline's reader would have made (the record,
// then pieces of QARN_DStreamInSize() bytes from the frame's start), with
// the same calls and output room per call as the pipeline's job, so it
// writes exactly what the pipeline writes before the same failure. Frames
// are done in order, so every frame before a bad one is written, and
// nothing after it.
//
// A mapped file that shrinks while it is read makes a read of a vanished
// page raise SIGBUS. Every access to the mapping (the library's calls
// included) runs under readMapping, which turns that signal into "Error
// reading input" for this input instead of the end of the process. The
// library call it interrupts is abandoned midway, so its context is kept
// aside for good (abandonContext), neither reused nor freed.
#include "pipeline/decompress_inline.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "concurrency/buffer.h"
#include "pipeline/input_size.h"
#include "pipeline/mapped_input.h"
#include "pipeline/size_frame.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

constexpr const char* kIncomplete = "Incomplete block";
constexpr const char* kShrunk = "Error reading input";

// The largest output array of a whole-buffer decode here: the whole frame
// mulvex writes for a window of 2^25 (--ultra). Larger frames are streamed.
constexpr size_t kWholeMax = size_t{128} << 20;
// The whole frame mulvex writes at the default window limit (2^23).
constexpr size_t kKeptRoom = size_t{32} << 20;
// Window logs beyond this decode with a stream of their own when streamed,
// so that no pooled stream keeps a larger history (as in the pipeline).
constexpr unsigned kPooledWindowLogMax = 23;
constexpr uint32_t kFrameMagic = 0xB54E5251u;
// From this compressed size on, the output array is backed by large pages:
// the frame then decodes to hundreds of KiB at least, and faulting in small
// pages one by one costs more than clearing a large one.
constexpr size_t kLargeFrame = size_t{32} << 10;

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t load64(const uint8_t* p) { return uint64_t{load32(p)} | uint64_t{load32(p + 4)} << 32; }

// ---- Decoding one recorded frame.

class InlineDecoder {
 public:
  InlineDecoder(SharedState& state, const InlineWrite& write) : state(state), write(write) {}
  InlineDecoder(const InlineDecoder&) = delete;
  InlineDecoder& operator=(const InlineDecoder&) = delete;
  ~InlineDecoder() {
    if (poisoned) abandonContext(context.detach());
  }

  // Decodes the frame of `size` bytes at `frame`, whose size frame is at
  // `record`, and writes it. False once a failure is recorded.
  bool decode(const uint8_t* record, const uint8_t* frame, size_t size) {
    if (!context) context = state.dStreams->acquire();
    if (!context) return fail("Failed to allocate QARN_DStream");
    uint8_t head[13] = {};
    if (!readMapping([&] { std::memcpy(head, frame, std::min(size, sizeof head)); })) {
      return fault();
    }
    const size_t room = wholeRoom(head, std::min(size, sizeof head));
    if (room != 0 && ensureRoom(room, size)) {
      size_t result = 0;
      if (!readMapping([&] {
            result = QARN_decompressDCtx(context.get(), out.begin(), room, frame, size);
          })) {
        return fault();
      }
      if (!QARN_isError(result)) return emit(out.begin(), result);
    }
    // A frame that did not fit is streamed; the room it was tried in goes
    // first when it is larger than a frame at the default window needs, so
    // the two are never held at once.
    if (out.size() > kKeptRoom) out = Buffer();
    return stream(record, frame, size, windowLogOf(head, std::min(size, sizeof head)));
  }

 private:
  // The output room of a whole-buffer decode of a frame starting with
  // head[0, size): its recorded content size, or the whole frame mulvex
  // writes for its window; 0 when the frame is to be streamed.
  static size_t wholeRoom(const uint8_t* head, size_t size) {
    if (size < 5 || load32(head) != kFrameMagic) return 0;
    const uint8_t descriptor = head[4];
    if ((descriptor & 0x40) != 0) {
      if (size < 13) return 0;
      const uint64_t content = load64(head + 5);
      // An empty frame still gets a byte of room: no null array.
      return content <= kWholeMax ? std::max<size_t>(content, 1) : 0;
    }
    const unsigned windowLog = 10 + (descriptor & 31u);
    if (windowLog + 2 >= 64) return 0;
    const uint64_t frameMax = uint64_t{4} << windowLog;
    return frameMax <= kWholeMax ? static_cast<size_t>(frameMax) : 0;
  }

  static unsigned windowLogOf(const uint8_t* head, size_t size) {
    if (size < 5 || load32(head) != kFrameMagic) return 0;
    return 10 + (head[4] & 31u);
  }

  // The reused output array holds at least `room` bytes; false when it
  // cannot be had (the frame is then streamed). Large pages only for a
  // frame of this much compressed data, which decodes to megabytes: a small
  // frame would pay for clearing a whole large page it does not fill.
  bool ensureRoom(size_t room, size_t compressedSize) {
    if (out.size() >= room) return true;
    out = Buffer();
    try {
      out = compressedSize >= kLargeFrame ? Buffer::forFilling(room) : Buffer(room);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The frame as the pipeline's job streams it: the record, then the
  // frame's pieces, one call per step with one block of output room.
  bool stream(const uint8_t* record, const uint8_t* frame, size_t size, unsigned windowLog) {
    QARN_DCtx_s* streamContext = context.get();
    std::unique_ptr<QARN_DStream, size_t (*)(QARN_DStream*)> own(nullptr, QARN_freeDStream);
    if (windowLog > kPooledWindowLogMax) {
      own.reset(QARN_createDStream());
      if (!own) return fail("Failed to allocate QARN_DStream");
      streamContext = own.get();
    }
    size_t result = QARN_DCtx_reset(streamContext, QARN_reset_session_only);
    if (QARN_isError(result)) return fail(QARN_getErrorName(result));
    const size_t outSize = QARN_DStreamOutSize();
    if (!ensurePieceRoom(outSize)) return fail("Failed to allocate memory");
    const size_t pieceSize = QARN_DStreamInSize();
    size_t lastResult = 0;
    // Returns false once a failure is recorded.
    auto feed = [&](const uint8_t* piece, size_t length) {
      StreamInput inRecord{piece, length, 0};
      while (inRecord.pos < inRecord.size) {
        StreamOutput outRecord{pieceRoom.get(), outSize, 0};
        if (!readMapping([&] {
              lastResult = QARN_decompressStream(streamContext, &outRecord, &inRecord);
            })) {
          if (own) abandonContext(own.release());
          return fault();
        }
        if (QARN_isError(lastResult)) return fail(QARN_getErrorName(lastResult));
        if (!emit(pieceRoom.get(), outRecord.pos)) return false;
        if (lastResult == 0) QARN_initDStream(streamContext);
      }
      return true;
    };
    if (!feed(record, SizeFrame::kSize)) return false;
    for (size_t at = 0; at < size; at += pieceSize) {
      if (!feed(frame + at, std::min(pieceSize, size - at))) return false;
    }
    if (lastResult > 1) return fail(kIncomplete);
    while (lastResult == 1) {
      StreamOutput outRecord{pieceRoom.get(), outSize, 0};
      StreamInput noInput{nullptr, 0, 0};
      lastResult = QARN_decompressStream(streamContext, &outRecord, &noInput);
      if (QARN_isError(lastResult)) return fail(QARN_getErrorName(lastResult));
      if (!emit(pieceRoom.get(), outRecord.pos)) return false;
    }
    return lastResult == 0 || fail(kIncomplete);
  }

  bool ensurePieceRoom(size_t size) {
    if (pieceRoom) return true;
    pieceRoom.reset(new (std::nothrow) uint8_t[size]);
    return pieceRoom != nullptr;
  }

  bool emit(uint8_t* data, size_t size) {
    if (size == 0) return !state.errors.failed();
    return write(data, size) && !state.errors.failed();
  }

  bool fail(const char* message) {
    state.errors.record(message);
    return false;
  }

  bool fault() {
    poisoned = true;
    return fail(kShrunk);
  }

  SharedState& state;
  const InlineWrite& write;
  StreamPool<QARN_DCtx_s>::Handle context;
  bool poisoned = false;                 // the context was abandoned inside a call
  Buffer out;                            // the reused output array of whole-buffer decodes
  std::unique_ptr<uint8_t[]> pieceRoom;  // one block of output room, streaming
};

// Whether the regular file behind `input` holds, from the stream's
// position, exactly one size frame and the frame it records. Reads with
// pread: the stream does not move.
bool holdsOneRecordedFrame(FILE* input) {
  const std::optional<uint64_t> remaining = expectedRemainingBytes(input);
  if (!remaining || *remaining < SizeFrame::kSize) return false;
  const off_t position = ftello(input);
  uint8_t record[SizeFrame::kSize];
  if (position < 0 || pread(fileno(input), record, sizeof record, position) !=
                          static_cast<ssize_t>(sizeof record)) {
    return false;
  }
  const uint32_t size = SizeFrame::recognize(record, sizeof record).value_or(0);
  return size != 0 && SizeFrame::kSize + uint64_t{size} == *remaining;
}

}  // namespace

InlineDecode decompressInline(SharedState& state, FILE* input, uint32_t threadCount,
                              const InlineWrite& write) {
  InlineDecode result;
  // At more threads only a file of one recorded frame is decoded here; known
  // from its first record before the file is mapped.
  if (threadCount > 1 && !holdsOneRecordedFrame(input)) return result;
  const MappedInput mapping(input, SizeFrame::kSize);
  if (mapping.data() == nullptr) return result;
  const uint8_t* const data = mapping.data();
  const size_t length = mapping.size();

  InlineDecoder decoder(state, write);
  size_t at = 0;
  bool failed = false;
  while (length - at >= SizeFrame::kSize && !state.errors.failed()) {
    uint8_t record[SizeFrame::kSize];
    if (!readMapping([&] { std::memcpy(record, data + at, sizeof record); })) {
      state.errors.record(kShrunk);
      failed = true;
      break;
    }
    const uint32_t size = SizeFrame::recognize(record, sizeof record).value_or(0);
    // No record, or a frame the file does not hold whole: the pipeline
    // takes it from this boundary on.
    if (size == 0 || length - at - SizeFrame::kSize < size) break;
    // At more threads only a file of one frame is decoded here.
    if (threadCount > 1 && (at != 0 || SizeFrame::kSize + size != length)) break;
    state.logWriter.write(4, "Decompressing a frame of size %zu", size_t{size});
    const bool decoded = decoder.decode(data + at, data + at + SizeFrame::kSize, size);
    at += SizeFrame::kSize + size;
    if (!decoded) {
      failed = true;
      break;
    }
  }
  result.bytesRead = at;
  // Done unless the file holds more than was decoded here: a serial part, a
  // cut frame, or what it grew by while it was decoded.
  result.complete = failed || state.errors.failed() || (at == length && mapping.sizeUnchanged());
  mapping.consume(at, result.complete);
  return result;
}

}  // namespace mulvex
