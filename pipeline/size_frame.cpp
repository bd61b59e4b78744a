// size_frame.cpp - encoding and recognition of the size frame.
#include "pipeline/size_frame.h"

namespace mulvex {
namespace {

void storeLittleEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t loadLittleEndian32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace

std::array<uint8_t, SizeFrame::kSize> SizeFrame::encode(uint32_t recordedSize) {
  std::array<uint8_t, kSize> record{};
  storeLittleEndian32(record.data(), kMagic);
  storeLittleEndian32(record.data() + 4, kPayloadLength);
  storeLittleEndian32(record.data() + 8, recordedSize);
  return record;
}

std::optional<uint32_t> SizeFrame::recognize(const uint8_t* bytes, size_t count) {
  if (count != kSize) return std::nullopt;
  if (loadLittleEndian32(bytes) != kMagic) return std::nullopt;
  if (loadLittleEndian32(bytes + 4) != kPayloadLength) return std::nullopt;
  const uint32_t recordedSize = loadLittleEndian32(bytes + 8);
  // A record of an empty frame cannot come from the writer (every Qarn frame
  // has a header); it is treated as foreign data.
  if (recordedSize == 0) return std::nullopt;
  return recordedSize;
}

}  // namespace mulvex
