// size_frame.h - the 12-byte record written in front of every compressed
// frame of a mulvex file.
//
// A size frame is a skippable frame of the Qarn format (magic 0x184D2A50,
// payload length 4) whose payload is the byte length of the compressed frame
// that follows it. Every decoder passes over it; the decompression producer
// reads it to cut the file into whole frames without decoding anything.
// All three fields are 32-bit little-endian.
#ifndef MULVEX_PIPELINE_SIZE_FRAME_H
#define MULVEX_PIPELINE_SIZE_FRAME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mulvex {

struct SizeFrame {
  static constexpr size_t kSize = 12;
  static constexpr uint32_t kMagic = 0x184D2A50;
  static constexpr uint32_t kPayloadLength = 4;

  // The record announcing a compressed frame of recordedSize bytes (the
  // record's own 12 bytes not counted). Pure; any thread.
  static std::array<uint8_t, kSize> encode(uint32_t recordedSize);

  // Reads the first `count` bytes at `bytes` (count may be anything, bytes
  // may be null when count is 0) as a record read at a frame boundary.
  // Returns the recorded size when they are exactly one size frame: 12 bytes,
  // the magic, payload length 4, and a recorded size other than 0. Anything
  // else (short, other magic, other length, a regular frame, size 0) gives
  // no result. Never fails; pure; any thread.
  static std::optional<uint32_t> recognize(const uint8_t* bytes, size_t count);
};

}  // namespace mulvex

#endif
