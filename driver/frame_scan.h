// frame_scan.h - what a Qarn input holds, frame by frame, learnt from its
// size frames, frame headers and block headers (docs/format.md) without
// decoding; only a frame whose header does not record its uncompressed size
// is decoded, to count what it decodes to. Used by the listing (-l).
#ifndef MULVEX_DRIVER_FRAME_SCAN_H
#define MULVEX_DRIVER_FRAME_SCAN_H

#include <cstdint>
#include <string>
#include <vector>

namespace mulvex {

struct ScannedFrame {
  uint64_t offset = 0;          // of the frame's first byte in the input
  uint64_t compressedSize = 0;  // the frame's own bytes (a size frame before it excluded)
  uint64_t contentSize = 0;     // the bytes it decodes to
  bool sizeRecorded = false;    // contentSize read from the header, not found by decoding
  bool afterSizeFrame = false;  // preceded by the size frame that records its length
  bool checksum = false;        // the frame carries a content checksum
  unsigned windowLog = 0;
};

struct ScanResult {
  std::vector<ScannedFrame> frames;
  uint64_t inputSize = 0;  // every byte read, size and skippable frames included
  std::string failure;     // empty when the input is whole Qarn data
  int systemError = 0;     // errno of a failed read (failure then set)
};

// Reads the whole of `fd` (a regular file is read with positioned reads and
// only where headers lie; anything else is read through). Failures: "not
// Qarn data" (no frame, or bytes at a frame boundary that start none),
// "Incomplete block" (the input ends inside a frame or a size frame's span,
// or a frame does not end where its size frame says), the library's error
// text of a frame that fails to decode, "damaged data" for an impossible
// block header, "unsupported frame feature" for a reserved descriptor bit,
// "Error reading input" with errno. The frames before a failure are kept.
// In a regular file, the recorded frames that must be decoded are decoded
// on up to `threads` threads (one decoder and 256 KiB of buffers each),
// after the headers of the whole file have been read; the first failure in
// input order wins. The calling thread; the threads are joined on return.
ScanResult scanFrames(int fd, unsigned threads = 1);

}  // namespace mulvex

#endif
