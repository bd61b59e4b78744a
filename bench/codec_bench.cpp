// codec_bench.cpp - in-memory benchmark of Qarn against the peers' libraries.
//
// Every codec runs on the same buffers in one process, on one thread. For
// each row (a codec at a level) and each file, compression runs `--runs`
// times and the best time counts; decompression likewise, and after every
// decompression the output is compared with the original byte for byte. A
// mismatch or a library error ends that row loudly (and makes the exit
// status 1); the other rows still run.
//
//   qarn_bench [options] [ROW...]
//     ROW            codec[:levels], levels as 1-19 or 1,6,9 or 1-3,9;
//                    codecs: qarn libdeflate xz brotli lz4 lz4hc
//                    (default: every codec at its default levels)
//     --data DIR     every regular file in DIR, by name (default bench/data/codec)
//     --file PATH    one input file (repeatable; replaces --data)
//     --max-mib N    use only the first N MiB of each file
//     --runs N       best of N runs per direction (default 3)
//     --max-seconds S  stop repeating a direction once its runs took S seconds
//     --csv PATH     also write every figure as CSV (written as rows finish)
//     --per-file     print each file's figures, not only the totals
//     --by-file      measure every row on one file before going on to the next,
//                    run k of every row before run k + 1 of any, so that a row
//                    and the peer row it is judged against meet the same load
//                    on a shared machine (default: row by row, runs in a row)
//     --quick        a short row set, one run: a smoke test
//     --no-goals     skip the goal check at the end
//     --goals-only   measure nothing: the goal check over --reference rows
//     --reference CSV  rows of an earlier run on the same files (a CSV of this
//                    program) that the goal check uses for rows not measured
//                    now, so Qarn can be re-measured without the slow peers
//     --small KIB    small-buffer mode (small_bench.h): pieces of these
//                    sizes in KiB, e.g. 1,4,16,64, each compressed and
//                    decompressed by one whole-buffer call, with the
//                    allocations per call; rows qarn and libdeflate only
//                    (default qarn:1,3,9,19 libdeflate:1,6,9), no goal check
//     --small-mib N  bytes of each file cut into pieces (default 4 MiB)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/codecs.h"
#include "bench/goals.h"
#include "bench/results.h"
#include "bench/small_bench.h"

#ifndef BENCH_DEFAULT_DATA
#define BENCH_DEFAULT_DATA "bench/data/codec"
#endif

namespace mulvex::bench {
namespace {

struct InputFile {
  std::string name;
  std::vector<uint8_t> bytes;
};

struct RowSpec {
  std::string codec;
  int level;
};

struct Settings {
  std::vector<RowSpec> rows;
  std::vector<std::string> files;
  std::string dataDir = BENCH_DEFAULT_DATA;
  size_t maxBytes = 0;  // 0: whole files
  int runs = 3;
  double maxSeconds = 0;  // 0: always `runs` runs
  std::string csvPath;
  bool perFile = false;
  bool byFile = false;
  bool goals = true;
  bool goalsOnly = false;
  std::vector<std::string> references;
  std::vector<size_t> smallPieces;  // bytes; empty: the usual benchmark
  size_t smallBytes = size_t{4} << 20;
};

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "qarn_bench: %s (see the comment atop bench/codec_bench.cpp)\n",
               message.c_str());
  std::exit(2);
}

int parseInt(const std::string& text, const std::string& what) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 1 << 30) {
    usageError("bad " + what + ": " + text);
  }
  return static_cast<int>(value);
}

// "codec", "codec:1-19", "codec:1,6,9", "codec:1-3,9".
void addRows(const std::string& spec, std::vector<RowSpec>& rows) {
  const size_t colon = spec.find(':');
  const std::string name = spec.substr(0, colon);
  const CodecInfo* info = findCodec(name);
  if (info == nullptr) usageError("unknown codec " + name);
  if (colon == std::string::npos) {
    for (int level : info->defaultLevels) rows.push_back({name, level});
    return;
  }
  std::string list = spec.substr(colon + 1);
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, comma - start);
    const size_t dash = item.find('-');
    const int from = parseInt(item.substr(0, dash), "level");
    const int to = dash == std::string::npos ? from : parseInt(item.substr(dash + 1), "level");
    if (from > to || from < info->minLevel || to > info->maxLevel) {
      usageError("levels " + item + " outside " + std::to_string(info->minLevel) + ".." +
                 std::to_string(info->maxLevel) + " for " + name);
    }
    for (int level = from; level <= to; ++level) rows.push_back({name, level});
    start = comma + 1;
  }
}

Settings parseArguments(int argc, char** argv) {
  Settings s;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--data") {
      s.dataDir = value();
    } else if (arg == "--file") {
      s.files.push_back(value());
    } else if (arg == "--max-mib") {
      s.maxBytes = static_cast<size_t>(parseInt(value(), "size")) << 20;
    } else if (arg == "--runs") {
      s.runs = std::max(1, parseInt(value(), "run count"));
    } else if (arg == "--max-seconds") {
      s.maxSeconds = parseInt(value(), "time");
    } else if (arg == "--csv") {
      s.csvPath = value();
    } else if (arg == "--per-file") {
      s.perFile = true;
    } else if (arg == "--by-file") {
      s.byFile = true;
    } else if (arg == "--quick") {
      quick = true;
    } else if (arg == "--reference") {
      s.references.push_back(value());
    } else if (arg == "--goals-only") {
      s.goalsOnly = true;
    } else if (arg == "--no-goals") {
      s.goals = false;
    } else if (arg == "--small") {
      const std::string list = value();
      for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const int kib = parseInt(list.substr(start, comma - start), "piece size");
        if (kib < 1 || kib > 1 << 20) usageError("bad piece size in " + list);
        s.smallPieces.push_back(static_cast<size_t>(kib) << 10);
        start = comma + 1;
      }
    } else if (arg == "--small-mib") {
      s.smallBytes = static_cast<size_t>(std::max(1, parseInt(value(), "size"))) << 20;
    } else if (!arg.empty() && arg[0] == '-') {
      usageError("unknown option " + arg);
    } else {
      addRows(arg, s.rows);
    }
  }
  if (quick && s.rows.empty()) {
    for (const char* spec :
         {"qarn:1,3,9,19", "libdeflate:1,6,9", "xz:6", "brotli:6", "lz4", "lz4hc:9"}) {
      addRows(spec, s.rows);
    }
  }
  if (quick) s.runs = 1;
  if (!s.smallPieces.empty() && s.rows.empty()) {
    for (const char* spec : {"qarn:1,3,9,19", "libdeflate:1,6,9"}) addRows(spec, s.rows);
  }
  if (s.goalsOnly) {
    if (s.references.empty()) usageError("--goals-only needs --reference");
    s.rows.clear();
    return s;
  }
  if (s.rows.empty()) {
    for (const CodecInfo& info : codecFamilies()) addRows(info.name, s.rows);
  }
  return s;
}

std::vector<InputFile> loadFiles(const Settings& s) {
  std::vector<std::string> paths = s.files;
  if (paths.empty()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(s.dataDir, ec)) {
      if (entry.is_regular_file()) paths.push_back(entry.path().string());
    }
    if (ec) usageError("cannot list " + s.dataDir + ": " + ec.message());
    std::sort(paths.begin(), paths.end());
  }
  if (paths.empty()) usageError("no input files (run bench/prepare-data.sh)");
  std::vector<InputFile> files;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usageError("cannot open " + path);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (s.maxBytes != 0 && bytes.size() > s.maxBytes) bytes.resize(s.maxBytes);
    if (bytes.empty()) usageError("empty input " + path);
    files.push_back({std::filesystem::path(path).filename().string(), std::move(bytes)});
  }
  return files;
}

double now() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// A buffer whose pages are all mapped before anything is timed.
class Scratch {
 public:
  uint8_t* reserve(size_t size) {
    if (size > size_) {
      data_ = std::make_unique<uint8_t[]>(size);
      size_ = size;
      std::memset(data_.get(), 0, size_);
    }
    return data_.get();
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// One timed compression of `file` into dst; keeps the best time in result.
bool compressOnce(Coder& coder, const InputFile& file, uint8_t* dst, size_t capacity,
                  bool first, FileResult& result, double& spent, std::string& error) {
  const size_t size = file.bytes.size();
  const double start = now();
  const size_t n = coder.compress(file.bytes.data(), size, dst, capacity, error);
  const double seconds = now() - start;
  if (n == 0) {
    error = "compression of " + file.name + " failed: " + error;
    return false;
  }
  if (first || seconds < result.compressSeconds) result.compressSeconds = seconds;
  result.compressed = n;
  spent += seconds;
  return true;
}

// One timed decompression of result.compressed bytes at src into out, then
// the comparison with the original; keeps the best time in result.
bool decompressOnce(Coder& coder, const InputFile& file, const uint8_t* src, uint8_t* out,
                    bool first, FileResult& result, double& spent, std::string& error) {
  const size_t size = file.bytes.size();
  // Poisoned first, so that a decoder that writes nothing cannot pass on
  // the bytes an earlier row left behind.
  std::memset(out, 0xA5, size);
  const double start = now();
  const size_t n = coder.decompress(src, result.compressed, out, size, error);
  const double seconds = now() - start;
  if (n == 0 && size != 0) {
    error = "decompression of " + file.name + " failed: " + error;
    return false;
  }
  if (n != size || std::memcmp(out, file.bytes.data(), size) != 0) {
    const size_t at = static_cast<size_t>(
        std::mismatch(out, out + std::min(n, size), file.bytes.data()).first - out);
    error = "ROUND TRIP MISMATCH on " + file.name + ": " + std::to_string(n) + " bytes of " +
            std::to_string(size) + " back, first difference at byte " + std::to_string(at);
    return false;
  }
  if (first || seconds < result.decompressSeconds) result.decompressSeconds = seconds;
  spent += seconds;
  return true;
}

// Measures `coder` on one file, all its runs in a row; returns false with
// `error` set on failure.
bool measureFile(Coder& coder, const InputFile& file, const Settings& s, Scratch& packed,
                 Scratch& unpacked, FileResult& result, std::string& error) {
  const size_t size = file.bytes.size();
  const size_t capacity = coder.bound(size);
  if (capacity == 0) {
    error = "no output bound for " + file.name;
    return false;
  }
  uint8_t* dst = packed.reserve(capacity);
  uint8_t* out = unpacked.reserve(size);
  result.file = file.name;
  result.size = size;
  double spent = 0;
  for (int run = 0; run < s.runs && (s.maxSeconds <= 0 || spent < s.maxSeconds); ++run) {
    if (!compressOnce(coder, file, dst, capacity, run == 0, result, spent, error)) return false;
  }
  spent = 0;
  for (int run = 0; run < s.runs && (s.maxSeconds <= 0 || spent < s.maxSeconds); ++run) {
    if (!decompressOnce(coder, file, dst, out, run == 0, result, spent, error)) return false;
  }
  return true;
}

void printLine(const std::string& codec, int level, const FileResult& r, std::FILE* out) {
  std::fprintf(out, "%-10s %5d  %-24s %12zu %12zu %8.3f %10.1f %10.1f\n", codec.c_str(), level,
               r.file.c_str(), r.size, r.compressed, ratio(r),
               megabytesPerSecond(r.size, r.compressSeconds),
               megabytesPerSecond(r.size, r.decompressSeconds));
}

void csvLine(std::FILE* csv, const std::string& codec, int level, const FileResult& r,
             const char* status) {
  std::fprintf(csv, "%s,%d,%s,%zu,%zu,%.4f,%.2f,%.2f,%s\n", codec.c_str(), level, r.file.c_str(),
               r.size, r.compressed, ratio(r), megabytesPerSecond(r.size, r.compressSeconds),
               megabytesPerSecond(r.size, r.decompressSeconds), status);
}

// Appends the rows of an earlier CSV that `rows` lacks: every row that
// finished ("ok" on its ALL line) and measured exactly the files of this data
// set (same names and sizes), with its per-file figures in the data set's
// order. The times are rebuilt from the recorded speeds, which is all the
// goal check reads.
void addReferenceRows(const std::string& path, const std::vector<InputFile>& files,
                      std::vector<RowResult>& rows) {
  std::ifstream in(path);
  if (!in) usageError("cannot open " + path);
  struct Pending {
    RowResult row;
    bool complete = false;
  };
  std::vector<Pending> pending;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
      f.push_back(line.substr(start, comma - start));
    }
    f.push_back(line.substr(start));
    if (f.size() != 9 || f[8] != "ok") continue;
    const int level = std::atoi(f[1].c_str());
    auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) {
      return p.row.codec == f[0] && p.row.level == level;
    });
    if (it == pending.end()) {
      pending.push_back({});
      it = pending.end() - 1;
      it->row.codec = f[0];
      it->row.level = level;
    }
    if (f[2] == "ALL") {
      it->complete = true;
      continue;
    }
    FileResult t;
    t.file = f[2];
    t.size = std::strtoull(f[3].c_str(), nullptr, 10);
    t.compressed = std::strtoull(f[4].c_str(), nullptr, 10);
    const double cs = std::atof(f[6].c_str());
    const double ds = std::atof(f[7].c_str());
    t.compressSeconds = cs > 0 ? static_cast<double>(t.size) / 1e6 / cs : 0;
    t.decompressSeconds = ds > 0 ? static_cast<double>(t.size) / 1e6 / ds : 0;
    it->row.files.push_back(t);
  }
  int foreign = 0;
  for (Pending& p : pending) {
    if (!p.complete) continue;
    const bool known = std::any_of(rows.begin(), rows.end(), [&](const RowResult& r) {
      return r.codec == p.row.codec && r.level == p.row.level && !r.failed;
    });
    if (known) continue;
    RowResult row;
    row.codec = p.row.codec;
    row.level = p.row.level;
    for (const InputFile& input : files) {
      for (const FileResult& r : p.row.files) {
        if (r.file == input.name && r.size == input.bytes.size()) {
          row.files.push_back(r);
          break;
        }
      }
    }
    if (row.files.size() != files.size() || p.row.files.size() != files.size()) {
      ++foreign;
      continue;
    }
    rows.push_back(std::move(row));
  }
  if (foreign > 0) {
    std::fprintf(stderr, "qarn_bench: %s: %d rows measured another data set, not used\n",
                 path.c_str(), foreign);
  }
}

}  // namespace
}  // namespace mulvex::bench

int main(int argc, char** argv) {
  using namespace mulvex::bench;
  const Settings s = parseArguments(argc, argv);
  const std::vector<InputFile> files = loadFiles(s);

  std::FILE* csv = nullptr;
  if (!s.csvPath.empty()) {
    csv = std::fopen(s.csvPath.c_str(), "w");
    if (csv == nullptr) usageError("cannot write " + s.csvPath);
    if (s.smallPieces.empty()) {
      std::fprintf(csv,
                   "codec,level,file,bytes,compressed,ratio,compress_MBps,decompress_MBps,"
                   "status\n");
    }
  }

  if (!s.smallPieces.empty()) {
    std::vector<SmallFile> smallFiles;
    for (const InputFile& f : files) smallFiles.push_back({f.name, &f.bytes});
    std::vector<SmallRow> smallRows;
    for (const RowSpec& r : s.rows) smallRows.push_back({r.codec, r.level});
    const int failed = runSmallBench(smallFiles, s.smallPieces, smallRows, s.runs, s.smallBytes, csv);
    if (csv != nullptr) std::fclose(csv);
    return failed == 0 ? 0 : 1;
  }

  size_t total = 0;
  std::printf("Data set (%zu files, one thread, best of %d runs, MB = 10^6 bytes):\n", files.size(),
              s.runs);
  for (const InputFile& f : files) {
    std::printf("  %-24s %12zu bytes\n", f.name.c_str(), f.bytes.size());
    total += f.bytes.size();
  }
  std::printf("  %-24s %12zu bytes\n\n", "ALL", total);
  if (!s.rows.empty()) {
    std::printf("%-10s %5s  %-24s %12s %12s %8s %10s %10s\n", "codec", "level", "file", "bytes",
                "compressed", "ratio", "comp MB/s", "dec MB/s");
  }
  std::fflush(stdout);

  Scratch packed;
  Scratch unpacked;
  std::vector<RowResult> rows(s.rows.size());
  std::vector<std::unique_ptr<Coder>> coders(s.rows.size());
  for (size_t r = 0; r < s.rows.size(); ++r) {
    rows[r].codec = s.rows[r].codec;
    rows[r].level = s.rows[r].level;
    coders[r] = makeCoder(rows[r].codec, rows[r].level, rows[r].error);
    if (coders[r] == nullptr) rows[r].failed = true;
  }
  // Measures row r on file i unless the row has failed already.
  auto measure = [&](size_t r, size_t i) {
    RowResult& row = rows[r];
    if (row.failed) return;
    FileResult result;
    if (!measureFile(*coders[r], files[i], s, packed, unpacked, result, row.error)) {
      row.failed = true;
      return;
    }
    row.files.push_back(result);
    if (s.perFile) printLine(row.codec, row.level, result, stdout);
    if (csv != nullptr) {
      csvLine(csv, row.codec, row.level, result, "ok");
      std::fflush(csv);
    }
    std::fflush(stdout);
  };
  int failures = 0;
  auto finish = [&](size_t r) {
    RowResult& row = rows[r];
    if (row.failed) {
      ++failures;
      std::fprintf(stderr, "qarn_bench: %s %d: %s\n", row.codec.c_str(), row.level,
                   row.error.c_str());
      std::printf("%-10s %5d  FAILED: %s\n", row.codec.c_str(), row.level, row.error.c_str());
      if (csv != nullptr) csvLine(csv, row.codec, row.level, row.total(), "failed");
    } else {
      printLine(row.codec, row.level, row.total(), stdout);
      if (csv != nullptr) csvLine(csv, row.codec, row.level, row.total(), "ok");
    }
    if (csv != nullptr) std::fflush(csv);
    std::fflush(stdout);
  };
  if (s.byFile) {
    // Run k of every row on a file before run k + 1 of any, so that a burst
    // of load from elsewhere falls on one run of several rows rather than
    // on every run of one row, and the best of the runs stays clean.
    std::vector<Scratch> packs(rows.size());
    std::vector<FileResult> results(rows.size());
    std::vector<double> spent(rows.size());
    auto fail = [&](size_t r) { rows[r].failed = true; };
    auto more = [&](size_t r, int run) {
      return !rows[r].failed && (run == 0 || s.maxSeconds <= 0 || spent[r] < s.maxSeconds);
    };
    for (size_t i = 0; i < files.size(); ++i) {
      const InputFile& file = files[i];
      uint8_t* out = unpacked.reserve(file.bytes.size());
      std::vector<size_t> capacity(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].failed) continue;
        results[r] = FileResult{};
        results[r].file = file.name;
        results[r].size = file.bytes.size();
        capacity[r] = coders[r]->bound(file.bytes.size());
        if (capacity[r] == 0) {
          rows[r].error = "no output bound for " + file.name;
          fail(r);
          continue;
        }
        packs[r].reserve(capacity[r]);
        spent[r] = 0;
      }
      for (int run = 0; run < s.runs; ++run) {
        for (size_t r = 0; r < rows.size(); ++r) {
          if (!more(r, run)) continue;
          if (!compressOnce(*coders[r], file, packs[r].reserve(capacity[r]), capacity[r],
                            run == 0, results[r], spent[r], rows[r].error))
            fail(r);
        }
      }
      for (size_t r = 0; r < rows.size(); ++r) spent[r] = 0;
      for (int run = 0; run < s.runs; ++run) {
        for (size_t r = 0; r < rows.size(); ++r) {
          if (!more(r, run)) continue;
          if (!decompressOnce(*coders[r], file, packs[r].reserve(capacity[r]), out, run == 0,
                              results[r], spent[r], rows[r].error))
            fail(r);
        }
      }
      for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].failed) continue;
        rows[r].files.push_back(results[r]);
        if (s.perFile) printLine(rows[r].codec, rows[r].level, results[r], stdout);
        if (csv != nullptr) csvLine(csv, rows[r].codec, rows[r].level, results[r], "ok");
      }
      if (csv != nullptr) std::fflush(csv);
      std::fflush(stdout);
    }
    for (size_t r = 0; r < rows.size(); ++r) finish(r);
  } else {
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t i = 0; i < files.size(); ++i) measure(r, i);
      finish(r);
      coders[r].reset();
    }
  }
  if (csv != nullptr) std::fclose(csv);
  if (s.goals) {
    for (const std::string& path : s.references) addReferenceRows(path, files, rows);
    if (!s.references.empty())
      std::printf("\n(peer rows not measured now are read from the CSV given)\n");
    printGoalCheck(rows, stdout);
  }
  return failures == 0 ? 0 : 1;
}
