// levels.cpp - the compression levels and their parameters.
//
// Each level names a strategy and the sizes of its tables. The window
// grows with the level (2^19 at level 1, 2^24 at level 19, up to 2^27 at
// 22), except that level 9, the last lazy parse, already takes 2^24: there
// a longer window costs little time. The command-line program caps the
// window at 2^23 unless --ultra is given.
// A tree keeps two entries per position, so it reaches 2^(chainLog - 1)
// positions back: every tree level's tree spans its whole window
// (chainLog = windowLog + 1), as long-range repeats are where these levels
// gain most (a tree of half the window cost level 13 a quarter of its
// ratio on an 8 MiB tar of HTML pages in 26 languages).
// At levels 1-3 (one probe per table) minMatch is the hash length for text:
// the parsers shorten it for blocks that look like machine code or binary
// tables, and parse blocks of short lines (word lists) with a 4-byte hash
// and a loop of their own (lookAtBlock in qarn/match/match_util.h).
// Higher levels search more candidates and parse more carefully, so each
// level is slower than the one below it and compresses at least as well.
// Level 19 hashes into 2^22 tree roots: as many as 2^23 gave the same
// sizes on the data set of many kinds (to the byte per mille) at about the
// same speed, and take 16 MiB more per stream; 2^21 cost a sixth of the
// speed on binary tables.
#include <algorithm>
#include <cstring>

#include "qarn/qarn.h"

namespace {

constexpr int kMaxLevel = 22;

// Ranges of the seven settings.
constexpr unsigned kWindowLogMin = QARN_WINDOWLOG_MIN;
constexpr unsigned kWindowLogMax = QARN_WINDOWLOG_MAX;
constexpr unsigned kTableLogMin = 6;
constexpr unsigned kTableLogMax = 28;
constexpr unsigned kSearchLogMin = 1;
constexpr unsigned kSearchLogMax = 12;
constexpr unsigned kMinMatchMin = 3;
constexpr unsigned kMinMatchMax = 7;
constexpr unsigned kTargetLengthMax = QARN_BLOCKSIZE_MAX;

// wlog, chainLog, hashLog, searchLog, minMatch, targetLength, strategy.
constexpr QARN_compressionParameters kLevels[kMaxLevel + 1] = {
    {19, 12, 15, 1, 7, 0, QARN_fast},       // 0: unused, same as 1
    {19, 12, 15, 1, 7, 0, QARN_fast},       // 1
    {19, 14, 16, 1, 6, 0, QARN_dfast},      // 2
    {21, 15, 17, 1, 5, 0, QARN_dfast},      // 3
    {21, 17, 18, 1, 5, 0, QARN_lazy2},      // 4
    {21, 18, 19, 2, 5, 0, QARN_lazy2},      // 5
    {22, 19, 20, 3, 5, 0, QARN_lazy2},      // 6
    {23, 21, 21, 3, 5, 0, QARN_lazy2},      // 7
    {23, 22, 22, 4, 5, 0, QARN_lazy2},      // 8
    {24, 22, 22, 6, 5, 0, QARN_lazy2},      // 9: rows of 64
    {23, 22, 22, 4, 5, 32, QARN_lazy2},     // 10: priced parse over rows
    {23, 22, 22, 5, 5, 48, QARN_lazy2},     // 11
    {23, 23, 23, 5, 5, 64, QARN_lazy2},     // 12
    {23, 24, 22, 4, 4, 64, QARN_btopt},     // 13
    {23, 24, 22, 5, 4, 96, QARN_btopt},     // 14
    {23, 24, 23, 5, 4, 128, QARN_btopt},    // 15
    {23, 24, 23, 6, 4, 192, QARN_btopt},    // 16
    {23, 24, 23, 6, 4, 256, QARN_btultra},  // 17
    {23, 24, 23, 7, 4, 320, QARN_btultra},  // 18
    {24, 25, 22, 7, 4, 384, QARN_btultra},  // 19
    {25, 25, 23, 8, 4, 512, QARN_btultra},  // 20
    {26, 26, 24, 8, 4, 768, QARN_btultra},  // 21
    {27, 27, 25, 9, 4, 999, QARN_btultra},  // 22
};

unsigned clampU(unsigned v, unsigned lo, unsigned hi) { return std::min(std::max(v, lo), hi); }

bool isTreeStrategy(QARN_strategy s) { return s >= QARN_btlazy2; }

// Smallest log with 2^log >= size, at least kWindowLogMin.
unsigned logForSize(unsigned long long size) {
  unsigned log = kWindowLogMin;
  while (log < kWindowLogMax && (1ull << log) < size) ++log;
  return log;
}

}  // namespace

extern "C" int QARN_maxCLevel(void) { return kMaxLevel; }
extern "C" int QARN_minCLevel(void) { return 1; }

extern "C" QARN_compressionParameters QARN_adjustCParams(QARN_compressionParameters cPar,
                                                         unsigned long long srcSize,
                                                         size_t /*dictSize*/) {
  QARN_compressionParameters p = cPar;
  // A caller in C may pass any number here: read it as one.
  unsigned strategy;
  static_assert(sizeof strategy == sizeof p.strategy);
  std::memcpy(&strategy, &p.strategy, sizeof strategy);
  p.strategy = static_cast<QARN_strategy>(clampU(strategy, QARN_fast, QARN_btultra));
  p.windowLog = clampU(p.windowLog, kWindowLogMin, kWindowLogMax);
  if (srcSize != 0) p.windowLog = std::min(p.windowLog, logForSize(srcSize));
  // A table larger than the window only holds positions that can never be
  // matched: a chain needs one entry per position, a tree two.
  const unsigned tableMax = p.windowLog + (isTreeStrategy(p.strategy) ? 1 : 0);
  p.chainLog = clampU(p.chainLog, kTableLogMin, std::min(kTableLogMax, tableMax));
  p.hashLog = clampU(p.hashLog, kTableLogMin, std::min(kTableLogMax, p.windowLog + 1));
  p.searchLog = clampU(p.searchLog, kSearchLogMin, std::min(kSearchLogMax, p.windowLog - 1));
  p.minMatch = clampU(p.minMatch, kMinMatchMin, kMinMatchMax);
  // The one-probe finders compare four bytes at a time.
  if (p.strategy <= QARN_dfast && p.minMatch < 4) p.minMatch = 4;
  p.targetLength = std::min(p.targetLength, kTargetLengthMax);
  return p;
}

extern "C" QARN_parameters QARN_getParams(int level, unsigned long long estimatedSrcSize,
                                          size_t dictSize) {
  const int clamped = std::min(std::max(level, 1), kMaxLevel);
  QARN_parameters params{};
  params.cParams = kLevels[clamped];
  if (estimatedSrcSize != 0) {
    params.cParams = QARN_adjustCParams(params.cParams, estimatedSrcSize, dictSize);
  }
  params.fParams.contentSizeFlag = 1;
  params.fParams.checksumFlag = 1;
  params.fParams.noDictIDFlag = 1;
  return params;
}
