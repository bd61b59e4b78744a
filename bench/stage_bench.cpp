// stage_bench.cpp - qarn_stage_bench: how a level's compression time splits
// between the parse (match finder) and the entropy stage (block encoder).
//
// For each file and level, every block is parsed once, as the whole-buffer
// compressor does (in place, window history included), and the parse is
// timed. The parsed blocks are kept; then the block encoder codes each of
// them `--runs` times (best run counts), each block copied into the
// encoder's usual buffers first, so its input is as warm as right after a
// parse. Checksums, framing and copies are not timed. One thread.
//
//   qarn_stage_bench [--runs N] [--data DIR | FILE...] [levels, e.g. 1,3,9]
//
// Prints per level: parse and entropy milliseconds per MB (10^6 bytes), the
// entropy share of the two, and the size of the coded blocks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qarn/frame/block_encoder.h"
#include "qarn/match/match_finder.h"
#include "qarn/qarn.h"

namespace {

using qarn::Sequence;

double now() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

struct ParsedBlock {
  std::vector<Sequence> sequences;
  std::vector<uint8_t> literals;
  size_t rawSize;
  bool firstOfFrame;
};

struct StageTimes {
  double parseSeconds = 0;
  double entropySeconds = 0;
  size_t inputBytes = 0;
  size_t codedBytes = 0;  // block contents plus headers, raw where coding lost
};

// Parses every block of every file at `level`, as one frame per file.
std::vector<ParsedBlock> parseAll(const std::vector<std::vector<uint8_t>>& files, int level,
                                  StageTimes& t) {
  std::vector<ParsedBlock> blocks;
  std::vector<Sequence> seqs(qarn::kMaxSequences);
  std::vector<uint8_t> lits(qarn::kBlockSizeMax + 64);
  for (const std::vector<uint8_t>& data : files) {
    const size_t size = data.size() - 64;  // the files carry 64 bytes of slack
    QARN_parameters p = QARN_getParams(level, size, 0);
    qarn::MatchFinder finder;
    if (!finder.configure(p.cParams)) std::exit(1);
    finder.resetFrame();
    uint32_t reps[3] = {qarn::kInitialRepeats[0], qarn::kInitialRepeats[1],
                        qarn::kInitialRepeats[2]};
    const uint32_t window = 1u << p.cParams.windowLog;
    for (size_t start = 0; start < size; start += qarn::kBlockSizeMax) {
      const size_t end = std::min(size, start + qarn::kBlockSizeMax);
      qarn::SequenceStore store;
      store.sequences = seqs.data();
      store.sequenceCapacity = qarn::kMaxSequences;
      store.literals = lits.data();
      store.literalCapacity = qarn::kBlockSizeMax;
      const uint32_t history = start > window ? static_cast<uint32_t>(start - window) : 0;
      const double t0 = now();
      finder.parseBlock(data.data(), history, static_cast<uint32_t>(start),
                        static_cast<uint32_t>(end), reps, store);
      t.parseSeconds += now() - t0;
      blocks.push_back({std::vector<Sequence>(seqs.begin(), seqs.begin() + store.sequenceCount),
                        std::vector<uint8_t>(lits.begin(), lits.begin() + store.literalCount),
                        end - start, start == 0});
    }
    t.inputBytes += size;
  }
  return blocks;
}

// Codes every block `runs` times; keeps the best total.
void encodeAll(const std::vector<ParsedBlock>& blocks, int runs, StageTimes& t) {
  qarn::BlockEncoder encoder;
  if (!encoder.init()) std::exit(1);
  std::vector<Sequence> seqs(qarn::kMaxSequences);
  std::vector<uint8_t> lits(qarn::kBlockSizeMax + 64);
  std::vector<uint8_t> out(qarn::kBlockEncodeBound);
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    double seconds = 0;
    size_t coded = 0;
    for (const ParsedBlock& b : blocks) {
      if (b.firstOfFrame) encoder.resetFrame();
      std::copy(b.sequences.begin(), b.sequences.end(), seqs.begin());
      std::copy(b.literals.begin(), b.literals.end(), lits.begin());
      qarn::SequenceStore store;
      store.sequences = seqs.data();
      store.sequenceCount = b.sequences.size();
      store.literals = lits.data();
      store.literalCount = b.literals.size();
      const double t0 = now();
      const size_t n = encoder.encode(store, b.rawSize, out.data());
      seconds += now() - t0;
      coded += qarn::kBlockHeaderSize + (n ? n : b.rawSize);
    }
    if (run == 0 || seconds < best) best = seconds;
    t.codedBytes = coded;
  }
  t.entropySeconds = best;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
  data.resize(data.size() + 64);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<std::string> paths;
  std::vector<int> levels;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--data" && i + 1 < argc) {
      std::vector<std::string> found;
      for (const auto& e : std::filesystem::directory_iterator(argv[++i])) {
        if (e.is_regular_file()) found.push_back(e.path().string());
      }
      std::sort(found.begin(), found.end());
      paths.insert(paths.end(), found.begin(), found.end());
    } else if (!arg.empty() && arg[0] >= '0' && arg[0] <= '9' && !std::filesystem::exists(arg)) {
      for (size_t pos = 0; pos < arg.size();) {
        levels.push_back(std::atoi(arg.c_str() + pos));
        pos = arg.find(',', pos);
        if (pos == std::string::npos) break;
        ++pos;
      }
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: qarn_stage_bench [--runs N] [--data DIR | FILE...] [1,3,...]\n");
    return 2;
  }
  if (levels.empty()) levels = {1, 3};
  std::vector<std::vector<uint8_t>> files;
  for (const std::string& p : paths) files.push_back(readFile(p));

  std::printf("level  parse ms/MB  entropy ms/MB  entropy share  coded bytes\n");
  for (int level : levels) {
    StageTimes t;
    const std::vector<ParsedBlock> blocks = parseAll(files, level, t);
    encodeAll(blocks, runs, t);
    const double mb = static_cast<double>(t.inputBytes) / 1e6;
    const double parse = t.parseSeconds * 1e3 / mb, entropy = t.entropySeconds * 1e3 / mb;
    std::printf("%5d  %11.3f  %13.3f  %12.1f%%  %11zu\n", level, parse, entropy,
                100.0 * entropy / (parse + entropy), t.codedBytes);
  }
  return 0;
}
