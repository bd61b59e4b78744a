// container_check.h - test helper: checks that bytes are a mulvex file made
// of exactly pairs of a size frame and the frame it announces, and decodes
// each frame on its own through the library.
#ifndef MULVEX_TESTS_PIPELINE_CONTAINER_CHECK_H
#define MULVEX_TESTS_PIPELINE_CONTAINER_CHECK_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/size_frame.h"
#include "qarn/qarn.h"

namespace mulvex::testing {

struct DecodedFrame {
  size_t compressedSize;  // as announced by its size frame
  std::string content;    // the frame decoded alone
};

// The frames of `file` in order, or nothing (with *why set) when the bytes
// are not exactly pairs of a size frame and one decodable frame.
// `maxFrameContent` bounds the room offered to each decode.
inline std::optional<std::vector<DecodedFrame>> splitAndDecode(const std::string& file,
                                                               size_t maxFrameContent,
                                                               std::string* why) {
  std::vector<DecodedFrame> frames;
  size_t at = 0;
  std::vector<uint8_t> room(maxFrameContent + 1);
  while (at < file.size()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data()) + at;
    const size_t left = file.size() - at;
    const auto size =
        SizeFrame::recognize(bytes, left < SizeFrame::kSize ? left : SizeFrame::kSize);
    if (!size) {
      *why = "no size frame at offset " + std::to_string(at);
      return std::nullopt;
    }
    if (*size > left - SizeFrame::kSize) {
      *why = "frame cut at offset " + std::to_string(at);
      return std::nullopt;
    }
    const size_t result =
        QARN_decompress(room.data(), room.size(), bytes + SizeFrame::kSize, *size);
    if (QARN_isError(result)) {
      *why =
          std::string("frame at offset ") + std::to_string(at) + ": " + QARN_getErrorName(result);
      return std::nullopt;
    }
    frames.push_back({*size, std::string(reinterpret_cast<const char*>(room.data()), result)});
    at += SizeFrame::kSize + *size;
  }
  return frames;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Compressible but not trivial data, the same for the same seed.
inline std::string sampleData(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ",
                                      "zeta ",  "eta ",  "theta ", "iota\n",  "kappa "};
  size_t i = 0;
  while (i < size) {
    state = state * 1103515245u + 12345u;
    if ((state >> 16) % 4 == 0) {
      data[i++] = static_cast<char>(state >> 24);  // a little noise
      continue;
    }
    for (const char* w = words[(state >> 16) % 10]; *w != '\0' && i < size; ++w) data[i++] = *w;
  }
  return data;
}

}  // namespace mulvex::testing

#endif
