// frames_bench.cpp - the library's whole-buffer decode of the frames of a
// mulvex file, the yardstick of the program's own decoding: the file is read
// into memory, cut at its size frames, and every frame is decoded by
// QARN_decompressDCtx on one reused context into one reused, warm output
// array, best of --runs passes over the whole file, one thread.
//
//   qarn_frames_bench [--runs N] FILE.qrn...
//   qarn_frames_bench [--runs N] --compress LEVEL [--ultra] FILE...
//
// Prints, per file: frames, decoded bytes, best milliseconds, MB/s (10^6).
// A file that is not a sequence of size frames and frames, or a frame that
// does not decode, is an error (exit status 1).
//
// With --compress, the yardstick of the program's compression instead: each
// FILE cut into the frames mulvex cuts at LEVEL (every 4 windows, a last one
// with the rest) and each compressed by QARN_compressCCtx_advanced with the
// parameters mulvex uses (the level's, its window capped at 2^23 unless
// --ultra, no content size, a checksum) on one reused context into one
// reused, warm array. Prints frames, input bytes, best milliseconds, MB/s.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qarn/qarn.h"

namespace {

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Frame {
  size_t at;
  size_t size;
};

std::vector<uint8_t> readAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

int compressFrames(const std::vector<std::string>& files, int level, bool ultra, int runs) {
  QARN_parameters parameters = QARN_getParams(level, 0, 0);
  parameters.fParams.contentSizeFlag = 0;
  parameters.fParams.checksumFlag = 1;
  if (!ultra && parameters.cParams.windowLog > 23) {
    parameters.cParams.windowLog = 23;
    parameters.cParams = QARN_adjustCParams(parameters.cParams, 0, 0);
  }
  const size_t frameSize = size_t{1} << (parameters.cParams.windowLog + 2);
  QARN_CCtx* context = QARN_createCCtx();
  std::vector<uint8_t> out(QARN_compressBound(frameSize), 1);  // warm
  int status = 0;
  for (const std::string& name : files) {
    const std::vector<uint8_t> bytes = readAll(name);
    double best = 1e30;
    size_t frames = 0;
    for (int run = 0; run < runs; ++run) {
      frames = 0;
      const auto start = std::chrono::steady_clock::now();
      for (size_t at = 0;; at += frameSize) {
        const size_t size = std::min(frameSize, bytes.size() - at);
        const size_t r = QARN_compressCCtx_advanced(context, out.data(), out.size(),
                                                    bytes.data() + at, size, parameters);
        ++frames;
        if (QARN_isError(r)) {
          std::fprintf(stderr, "%s: %s\n", name.c_str(), QARN_getErrorName(r));
          status = 1;
          break;
        }
        if (size < frameSize) break;
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      best = std::min(best, ms);
    }
    std::printf("%s %zu %zu %.3f %.1f\n", name.c_str(), frames, bytes.size(), best,
                bytes.size() / best / 1000.0);
  }
  QARN_freeCCtx(context);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int compressLevel = 0;
  bool ultra = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--compress") == 0 && i + 1 < argc) {
      compressLevel = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--ultra") == 0) {
      ultra = true;
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (compressLevel != 0) return compressFrames(files, compressLevel, ultra, runs);
  int status = 0;
  QARN_DCtx* context = QARN_createDCtx();
  std::vector<uint8_t> out;
  for (const std::string& name : files) {
    std::ifstream in(name, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::vector<Frame> frames;
    size_t at = 0;
    bool ok = true;
    while (at < bytes.size()) {
      if (bytes.size() - at < 12 || load32(&bytes[at]) != 0x184D2A50u ||
          load32(&bytes[at + 4]) != 4) {
        ok = false;
        break;
      }
      const size_t size = load32(&bytes[at + 8]);
      if (bytes.size() - at - 12 < size) {
        ok = false;
        break;
      }
      frames.push_back({at + 12, size});
      at += 12 + size;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: not a sequence of size frames and frames\n", name.c_str());
      status = 1;
      continue;
    }
    if (out.size() < (size_t{1} << 28)) out.assign(size_t{1} << 28, 1);  // warm
    double best = 1e30;
    uint64_t decoded = 0;
    for (int run = 0; run < runs && ok; ++run) {
      decoded = 0;
      const auto start = std::chrono::steady_clock::now();
      for (const Frame& f : frames) {
        const size_t r = QARN_decompressDCtx(context, out.data(), out.size(), &bytes[f.at], f.size);
        if (QARN_isError(r)) {
          std::fprintf(stderr, "%s: %s\n", name.c_str(), QARN_getErrorName(r));
          ok = false;
          status = 1;
          break;
        }
        decoded += r;
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      best = std::min(best, ms);
    }
    if (!ok) continue;
    std::printf("%s %zu %llu %.3f %.1f\n", name.c_str(), frames.size(),
                static_cast<unsigned long long>(decoded), best, decoded / best / 1000.0);
  }
  QARN_freeDCtx(context);
  return status;
}
