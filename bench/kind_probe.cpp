// kind_probe.cpp - qarn_kind_probe: what a level's parse makes of each file,
// to see where the coded bytes go on each kind of data.
//
// For each file and setting, every block is parsed as the whole-buffer
// compressor does (one frame per file) and coded by the block encoder. It
// prints the coded size, the parse speed (one run, rough), the shape of the
// parse (sequences per KiB, literal share, match lengths, repeat offsets,
// distances) and what the literals would cost under a few models, each as
// order-0 entropy per 128 KiB block without table costs:
//   lit0   the literals as they are (what one Huffman table per block gets
//          near);
//   delta  each literal minus the byte at the last match distance before it;
//   ctx4   four tables chosen by the top two bits of the previous byte;
//   pos4   four tables chosen by the position modulo 4;
//   ctx16  sixteen tables chosen by the top four bits of the previous byte
//          (table costs matter more here: read it as an upper bound);
//   pos2   two tables chosen by the position modulo 2;
//   lctx4  four tables chosen by the top two bits of the previous literal
//          of the section (what a decoder of the literal section alone
//          knows); lopt4 the same with four classes of that byte fitted to
//          the block; lo4+t lopt4 with the cost of its tables and class map
//          beyond the one table of lit0;
//   dk1-4  each literal minus the byte 1, 2, 3 or 4 back; dbest the
//          cheapest of lit0, delta and dk1-4 in each block;
//   l0/32K the literals as they are, one table per 32 KiB of them (what
//          shorter blocks would gain).
// The sequence section is given as bits per sequence: the order-0 cost of
// the literal-length, match-length and offset codes and the raw extra bits.
// One thread; nothing here is timed closely (see qarn_bench for speeds).
//
//   qarn_kind_probe [--data DIR | FILE...] SETTING...
//     SETTING  a level, optionally with overrides: 3 or 3:minMatch=4,hashLog=17
//              (windowLog chainLog hashLog searchLog minMatch targetLength strategy)
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qarn/frame/block_encoder.h"
#include "qarn/frame/format.h"
#include "qarn/match/match_finder.h"
#include "qarn/qarn.h"

namespace {

using qarn::Sequence;

double now() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

struct Setting {
  std::string label;
  int level = 1;
  QARN_compressionParameters params{};
};

bool setField(QARN_compressionParameters& p, const std::string& name, unsigned value) {
  if (name == "windowLog") {
    p.windowLog = value;
  } else if (name == "chainLog") {
    p.chainLog = value;
  } else if (name == "hashLog") {
    p.hashLog = value;
  } else if (name == "searchLog") {
    p.searchLog = value;
  } else if (name == "minMatch") {
    p.minMatch = value;
  } else if (name == "targetLength") {
    p.targetLength = value;
  } else if (name == "strategy") {
    p.strategy = static_cast<QARN_strategy>(value);
  } else {
    return false;
  }
  return true;
}

Setting parseSetting(const std::string& text) {
  Setting s;
  s.label = text;
  const size_t colon = text.find(':');
  s.level = std::atoi(text.substr(0, colon).c_str());
  s.params = QARN_getParams(s.level, 0, 0).cParams;
  if (colon == std::string::npos) return s;
  size_t start = colon + 1;
  while (start < text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    const size_t eq = item.find('=');
    if (eq == std::string::npos ||
        !setField(s.params, item.substr(0, eq),
                  static_cast<unsigned>(std::atoi(item.c_str() + eq + 1)))) {
      std::fprintf(stderr, "qarn_kind_probe: bad override %s\n", item.c_str());
      std::exit(2);
    }
    start = comma + 1;
  }
  return s;
}

// Order-0 entropy in bits of the counts, times their sum.
double entropyBits(const uint32_t* counts, size_t n) {
  double total = 0;
  for (size_t i = 0; i < n; ++i) total += counts[i];
  if (total == 0) return 0;
  double bits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] != 0) bits -= counts[i] * std::log2(counts[i] / total);
  }
  return bits;
}

struct Probe {
  size_t input = 0;
  size_t coded = 0;
  double parseSeconds = 0;
  size_t sequences = 0;
  size_t literals = 0;
  size_t matchBytes = 0;
  size_t repeats = 0;
  std::array<size_t, 6> lengths{};    // 3, 4, 5, 6, 7, 8 and more
  std::array<size_t, 4> distances{};  // < 2^8, < 2^12, < 2^16, more (new distances only)
  double lit0 = 0, delta = 0, ctx4 = 0, pos4 = 0, ctx16 = 0, pos2 = 0;  // bits
  double lctx4 = 0, lopt4 = 0, lopt4t = 0;  // bits, by the previous literal of the section
  double dk[4] = {0, 0, 0, 0};              // bits, delta against 1, 2, 3, 4 bytes back
  double dbest = 0;                         // bits, the best of lit0, delta and dk per block
  double lit0Split = 0;                     // bits, order 0 per 32 KiB piece of the literals
  double llBits = 0, mlBits = 0, ofBits = 0, extraBits = 0;  // the sequence section
};

// Adds the order-0 cost of each sequence alphabet and the raw extra bits.
void sequenceCosts(const std::vector<Sequence>& seqs, Probe& p) {
  std::vector<uint32_t> ll(qarn::kLitLengthCodes), ml(qarn::kMatchLengthCodes),
      of(qarn::kOffsetCodes);
  for (const Sequence& s : seqs) {
    const qarn::SymbolAndExtra a = qarn::litLengthSymbol(s.litLength);
    const qarn::SymbolAndExtra b = qarn::matchLengthSymbol(s.matchLength);
    const qarn::SymbolAndExtra c = qarn::offsetSymbol(s.offsetValue);
    ++ll[a.code];
    ++ml[b.code];
    ++of[c.code];
    p.extraBits += a.extraBits + b.extraBits + c.extraBits;
  }
  p.llBits += entropyBits(ll.data(), ll.size());
  p.mlBits += entropyBits(ml.data(), ml.size());
  p.ofBits += entropyBits(of.data(), of.size());
}

// Adds one block's literal costs under the four models.
void literalCosts(const uint8_t* data, uint32_t blockStart, const std::vector<Sequence>& seqs,
                  const uint8_t* lits, size_t litCount, uint32_t reps[3], Probe& p) {
  std::vector<uint32_t> c0(256), cd(256), cc(4 * 256), cp(4 * 256), c16(16 * 256), cp2(2 * 256);
  std::vector<uint32_t> ck(4 * 256);
  uint32_t pos = blockStart;
  size_t li = 0;
  auto literal = [&](uint8_t b) {
    ++c0[b];
    const uint8_t predicted = pos >= reps[0] ? data[pos - reps[0]] : 0;
    ++cd[static_cast<uint8_t>(b - predicted)];
    const uint8_t prev = pos > 0 ? data[pos - 1] : 0;
    ++cc[(prev >> 6) * 256 + b];
    ++cp[(pos & 3) * 256 + b];
    ++c16[(prev >> 4) * 256 + b];
    ++cp2[(pos & 1) * 256 + b];
    for (uint32_t k = 1; k <= 4; ++k) {
      ++ck[(k - 1) * 256 + static_cast<uint8_t>(b - (pos >= k ? data[pos - k] : 0))];
    }
    ++pos;
  };
  for (const Sequence& s : seqs) {
    for (uint32_t i = 0; i < s.litLength; ++i) literal(lits[li++]);
    qarn::applyOffsetValue(reps, s.offsetValue);
    pos += s.matchLength;
  }
  while (li < litCount) literal(lits[li++]);
  p.lit0 += entropyBits(c0.data(), 256);
  for (size_t at = 0; at < litCount; at += 32 * 1024) {
    std::vector<uint32_t> piece(256);
    for (size_t i = at; i < std::min(litCount, at + 32 * 1024); ++i) ++piece[lits[i]];
    p.lit0Split += entropyBits(piece.data(), 256);
  }
  p.delta += entropyBits(cd.data(), 256);
  double best = std::min(entropyBits(c0.data(), 256), entropyBits(cd.data(), 256));
  for (int k = 0; k < 4; ++k) {
    const double b = entropyBits(ck.data() + k * 256, 256);
    p.dk[k] += b;
    best = std::min(best, b);
  }
  p.dbest += best;
  for (int k = 0; k < 4; ++k) {
    p.ctx4 += entropyBits(cc.data() + k * 256, 256);
    p.pos4 += entropyBits(cp.data() + k * 256, 256);
  }
  for (int k = 0; k < 16; ++k) p.ctx16 += entropyBits(c16.data() + k * 256, 256);
  for (int k = 0; k < 2; ++k) p.pos2 += entropyBits(cp2.data() + k * 256, 256);
  // By the previous literal of the section (what a decoder of the literal
  // section alone knows): its top two bits, and four classes of it fitted
  // to the block (a few rounds of assigning each previous byte to the class
  // whose distribution codes its followers cheapest).
  std::vector<uint32_t> pair(256 * 256);
  for (size_t i = 0; i < litCount; ++i) ++pair[(i ? lits[i - 1] : 0) * 256 + lits[i]];
  std::vector<uint32_t> cl(4 * 256);
  std::vector<int> cls(256);
  for (int v = 0; v < 256; ++v) cls[v] = v >> 6;
  auto classBits = [&](bool addTables) {
    std::fill(cl.begin(), cl.end(), 0);
    for (int v = 0; v < 256; ++v)
      for (int b = 0; b < 256; ++b) cl[cls[v] * 256 + b] += pair[v * 256 + b];
    double bits = 0;
    for (int k = 0; k < 4; ++k) {
      bits += entropyBits(cl.data() + k * 256, 256);
      uint32_t n = 0;
      for (int b = 0; b < 256; ++b) n += cl[k * 256 + b];
      if (addTables && n) bits += 8 * 128;
    }
    return bits;
  };
  p.lctx4 += classBits(false);
  for (int round = 0; round < 6; ++round) {
    classBits(false);
    double cost[4][256];
    for (int k = 0; k < 4; ++k) {
      uint32_t n = 0;
      for (int b = 0; b < 256; ++b) n += cl[k * 256 + b];
      for (int b = 0; b < 256; ++b) cost[k][b] = std::log2((n + 256.0) / (cl[k * 256 + b] + 1.0));
    }
    for (int v = 0; v < 256; ++v) {
      double best = 1e300;
      for (int k = 0; k < 4; ++k) {
        double c = 0;
        for (int b = 0; b < 256; ++b) c += pair[v * 256 + b] * cost[k][b];
        if (c < best) best = c, cls[v] = k;
      }
    }
  }
  p.lopt4 += classBits(false);
  p.lopt4t += classBits(true) + 8 * 64 - 8 * 128;
}

Probe probeFile(const std::vector<uint8_t>& data, const Setting& setting) {
  Probe p;
  const size_t size = data.size() - 64;  // the buffer carries 64 bytes of slack
  const QARN_compressionParameters params = QARN_adjustCParams(setting.params, size, 0);
  qarn::MatchFinder finder;
  qarn::BlockEncoder encoder;
  if (!finder.configure(params) || !encoder.init()) std::exit(1);
  finder.resetFrame();
  encoder.resetFrame();
  std::vector<Sequence> seqs(qarn::kMaxSequences);
  std::vector<uint8_t> lits(qarn::kBlockSizeMax + 64);
  std::vector<uint8_t> out(qarn::kBlockEncodeBound);
  uint32_t reps[3] = {qarn::kInitialRepeats[0], qarn::kInitialRepeats[1], qarn::kInitialRepeats[2]};
  const uint32_t window = 1u << params.windowLog;
  for (size_t start = 0; start < size; start += qarn::kBlockSizeMax) {
    const size_t end = std::min(size, start + qarn::kBlockSizeMax);
    qarn::SequenceStore store;
    store.sequences = seqs.data();
    store.sequenceCapacity = qarn::kMaxSequences;
    store.literals = lits.data();
    store.literalCapacity = qarn::kBlockSizeMax;
    const uint32_t history = start > window ? static_cast<uint32_t>(start - window) : 0;
    uint32_t before[3] = {reps[0], reps[1], reps[2]};
    const double t0 = now();
    finder.parseBlock(data.data(), history, static_cast<uint32_t>(start),
                      static_cast<uint32_t>(end), reps, store);
    p.parseSeconds += now() - t0;
    const std::vector<Sequence> block(seqs.begin(), seqs.begin() + store.sequenceCount);
    for (const Sequence& s : block) {
      p.matchBytes += s.matchLength;
      p.lengths[std::min<uint32_t>(s.matchLength, 8) - 3]++;
      if (s.offsetValue <= qarn::kRepeatCodes) {
        ++p.repeats;
      } else {
        const uint32_t d = s.offsetValue - qarn::kRepeatCodes;
        p.distances[d < 256 ? 0 : d < 4096 ? 1 : d < 65536 ? 2 : 3]++;
      }
    }
    p.sequences += block.size();
    p.literals += store.literalCount;
    sequenceCosts(block, p);
    literalCosts(data.data(), static_cast<uint32_t>(start), block, lits.data(), store.literalCount,
                 before, p);
    const size_t n = encoder.encode(store, end - start, out.data());
    p.coded += qarn::kBlockHeaderSize + (n != 0 ? n : end - start);
  }
  p.input = size;
  return p;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "qarn_kind_probe: cannot open %s\n", path.c_str());
    std::exit(2);
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
  data.resize(data.size() + 64);
  return data;
}

double pct(size_t part, size_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  std::vector<Setting> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      std::vector<std::string> found;
      for (const auto& e : std::filesystem::directory_iterator(argv[++i])) {
        if (e.is_regular_file()) found.push_back(e.path().string());
      }
      std::sort(found.begin(), found.end());
      paths.insert(paths.end(), found.begin(), found.end());
    } else if (!arg.empty() && arg[0] >= '0' && arg[0] <= '9' && !std::filesystem::exists(arg)) {
      settings.push_back(parseSetting(arg));
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty() || settings.empty()) {
    std::fprintf(stderr, "usage: qarn_kind_probe [--data DIR | FILE...] LEVEL[:name=v,...]...\n");
    return 2;
  }
  int width = 7;
  for (const Setting& s : settings) width = std::max(width, static_cast<int>(s.label.size()));
  std::printf(
      "%-24s %-*s %7s %7s %6s %5s %5s | %4s %4s %4s %4s %4s %4s | %4s | %4s %4s %4s %4s |"
      " %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s | %5s %5s %5s %5s %5s\n",
      "file", width, "setting", "ratio", "MB/s", "seq/KB", "lit%", "avgML", "ml3", "ml4", "ml5",
      "ml6", "ml7", "ml8+", "rep%", "d8", "d12", "d16", "d16+", "lit%c", "lit0", "l0/32K", "delta",
      "ctx4", "pos4", "ctx16", "pos2", "lctx4", "lopt4", "lo4+t", "dk1", "dk2", "dk3", "dk4",
      "dbest", "seq%c", "LL", "ML", "OF", "extra");
  for (const std::string& path : paths) {
    const std::vector<uint8_t> data = readFile(path);
    const std::string name = std::filesystem::path(path).filename().string();
    for (const Setting& s : settings) {
      const Probe p = probeFile(data, s);
      const size_t news = p.sequences - p.repeats;
      const double litBytes = p.lit0 / 8;
      // Literal models as bits per literal; lit%c is the order-0 literal
      // cost's share of the coded size.
      auto perLit = [&](double bits) { return p.literals ? bits / p.literals : 0.0; };
      // The sequence section as bits per sequence: each alphabet's order-0
      // cost and the raw extra bits; seq%c is their share of the coded size.
      auto perSeq = [&](double bits) { return p.sequences ? bits / p.sequences : 0.0; };
      const double seqBits = p.llBits + p.mlBits + p.ofBits + p.extraBits;
      std::printf(
          "%-24s %-*s %7.3f %7.1f %6.1f %5.1f %5.1f | %4.0f %4.0f %4.0f %4.0f %4.0f %4.0f | %4.0f |"
          " %4.0f %4.0f %4.0f %4.0f | %5.1f %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f "
          "%5.2f %5.2f %5.2f %5.2f %5.2f %5.2f | %5.1f %5.2f %5.2f %5.2f"
          " %5.2f\n",
          name.c_str(), width, s.label.c_str(), static_cast<double>(p.input) / p.coded,
          p.input / 1e6 / p.parseSeconds, p.sequences * 1024.0 / p.input, pct(p.literals, p.input),
          p.sequences ? double(p.matchBytes) / p.sequences : 0.0, pct(p.lengths[0], p.sequences),
          pct(p.lengths[1], p.sequences), pct(p.lengths[2], p.sequences),
          pct(p.lengths[3], p.sequences), pct(p.lengths[4], p.sequences),
          pct(p.lengths[5], p.sequences), pct(p.repeats, p.sequences), pct(p.distances[0], news),
          pct(p.distances[1], news), pct(p.distances[2], news), pct(p.distances[3], news),
          100.0 * litBytes / p.coded, perLit(p.lit0), perLit(p.lit0Split), perLit(p.delta),
          perLit(p.ctx4), perLit(p.pos4), perLit(p.ctx16), perLit(p.pos2), perLit(p.lctx4),
          perLit(p.lopt4), perLit(p.lopt4t), perLit(p.dk[0]), perLit(p.dk[1]), perLit(p.dk[2]),
          perLit(p.dk[3]), perLit(p.dbest), 100.0 * seqBits / 8 / p.coded, perSeq(p.llBits),
          perSeq(p.mlBits), perSeq(p.ofBits), perSeq(p.extraBits));
      std::fflush(stdout);
    }
  }
  return 0;
}
