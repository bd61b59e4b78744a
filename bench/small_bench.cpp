// small_bench.cpp - the small-buffer mode of qarn_bench (small_bench.h).
#include "bench/small_bench.h"

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "bench/alloc_counter.h"
#include "qarn/qarn.h"

namespace mulvex::bench {
namespace {

// Measures codecs on small independent buffers, going through piece sizes, rows, variants and
// files in that nesting. variantsOf turns a row into callables with one signature, so measure
// needs no knowledge of the codec behind them. measure compresses every piece of a file in timed
// passes, then decompresses the kept output in timed passes and compares it with the input. The
// per-file figures are printed as they come and summed into the ALL line.
double now() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// One way of making whole-buffer calls: each returns the output size, or 0
// on failure.
struct Variant {
  std::string name;
  // Output room to reserve for an input of the given length. measure asks once, for a full piece,
  // and gives a shorter last piece the same room.
  std::function<size_t(size_t)> bound;
  // Takes source, source length, destination and destination capacity; the Qarn lambdas reorder
  // these, since its calls take the destination first.
  std::function<size_t(const uint8_t*, size_t, uint8_t*, size_t)> compress;
  std::function<size_t(const uint8_t*, size_t, uint8_t*, size_t)> decompress;
};

// Owns the codec objects that the variants capture as raw pointers, so it must outlive them. Pass
// it by reference: a copy would free the same objects twice.
struct Resources {
  QARN_CCtx* cctx = nullptr;
  QARN_DCtx* dctx = nullptr;
  libdeflate_compressor* dc = nullptr;
  libdeflate_decompressor* dd = nullptr;
  ~Resources() {
    QARN_freeCCtx(cctx);
    QARN_freeDCtx(dctx);
    if (dc) libdeflate_free_compressor(dc);
    if (dd) libdeflate_free_decompressor(dd);
  }
};

// Folds error codes into 0, the failure value of every variant. This is unambiguous in measure
// because its pieces hold at least one byte, so 0 is not a valid decoded size there.
size_t qarnResult(size_t r) { return QARN_isError(r) ? 0 : r; }

// Creates the row's codec objects in res and returns two variants for Qarn or one for libdeflate.
// An empty result means an unknown codec or a failed libdeflate allocation, and the caller skips
// such a row without counting a failure.
std::vector<Variant> variantsOf(const SmallRow& row, Resources& res) {
  std::vector<Variant> v;
  const int level = row.level;
  if (row.codec == "qarn") {
    auto bound = [](size_t n) { return QARN_compressBound(n); };
    v.push_back({"qarn", bound,
                 [level](const uint8_t* s, size_t n, uint8_t* d, size_t cap) {
                   return qarnResult(QARN_compress(d, cap, s, n, level));
                 },
                 [](const uint8_t* s, size_t n, uint8_t* d, size_t cap) {
                   return qarnResult(QARN_decompress(d, cap, s, n));
                 }});
    // Created here, before measure reads the allocation counter, so creating the contexts is not
    // charged to the calls.
    res.cctx = QARN_createCCtx();
    res.dctx = QARN_createDCtx();
    QARN_CCtx* c = res.cctx;
    QARN_DCtx* dx = res.dctx;
    v.push_back({"qarn-ctx", bound,
                 [c, level](const uint8_t* s, size_t n, uint8_t* d, size_t cap) {
                   return qarnResult(QARN_compressCCtx(c, d, cap, s, n, level));
                 },
                 [dx](const uint8_t* s, size_t n, uint8_t* d, size_t cap) {
                   return qarnResult(QARN_decompressDCtx(dx, d, cap, s, n));
                 }});
  } else if (row.codec == "libdeflate") {
    res.dc = libdeflate_alloc_compressor(level);
    res.dd = libdeflate_alloc_decompressor();
    libdeflate_compressor* c = res.dc;
    libdeflate_decompressor* dx = res.dd;
    if (c == nullptr || dx == nullptr) return v;
    v.push_back({"libdeflate",
                 [c](size_t n) { return libdeflate_gzip_compress_bound(c, n); },
                 [c](const uint8_t* s, size_t n, uint8_t* d, size_t cap) {
                   return libdeflate_gzip_compress(c, s, n, d, cap);
                 },
                 [dx](const uint8_t* s, size_t n, uint8_t* d, size_t cap) {
                   // With a place to store the actual size, libdeflate accepts output shorter than
                   // the capacity as success; measure then catches it by comparing the size with
                   // the piece length.
                   size_t out = 0;
                   const libdeflate_result r = libdeflate_gzip_decompress(dx, s, n, d, cap, &out);
                   return r == LIBDEFLATE_SUCCESS ? out : size_t{0};
                 }});
  }
  return v;
}

struct Figures {
  size_t bytes = 0, compressed = 0, pieces = 0;
  double compressSeconds = 0, decompressSeconds = 0;
  AllocCount compressAllocs, decompressAllocs;  // over one pass
};

AllocCount since(const AllocCount& before) {
  const AllocCount after = allocationsSoFar();
  return {after.calls - before.calls, after.bytes - before.bytes};
}

// One variant on the pieces of one buffer. False with `error` set on failure.
bool measure(const Variant& v, const uint8_t* data, size_t size, size_t piece, int runs,
             Figures& f, std::string& error) {
  // Rounds up so the tail becomes a piece of its own: 10000 bytes in pieces of 4096 give 14095 /
  // 4096 = 3 pieces, the last of 1808 bytes. piece must not be 0; a size of 0 gives no pieces.
  const size_t count = (size + piece - 1) / piece;
  const size_t slot = v.bound(piece);
  // Fixed-width slots let piece i start at i * slot whatever its packed size, and keep all output
  // for the decompression passes. Allocated up front, the buffers stay out of the figures.
  std::vector<uint8_t> packed(count * slot);
  std::vector<size_t> packedSize(count);
  std::vector<uint8_t> unpacked(size);
  f.bytes = size;
  f.pieces = count;
  for (int run = 0; run < runs; ++run) {
    // The counter is read before the clock starts and again after it stops, so reading it is not
    // timed.
    const AllocCount before = allocationsSoFar();
    const double start = now();
    for (size_t i = 0; i < count; ++i) {
      const size_t n = std::min(piece, size - i * piece);
      packedSize[i] = v.compress(data + i * piece, n, packed.data() + i * slot, slot);
      if (packedSize[i] == 0) {
        error = "compression of piece " + std::to_string(i) + " failed";
        return false;
      }
    }
    const double seconds = now() - start;
    // Overwritten by each run, so the last pass counts; allocations made only on first use drop
    // out when runs is above 1.
    f.compressAllocs = since(before);
    // The first run must set the value, as the initial 0 would beat any real time.
    if (run == 0 || seconds < f.compressSeconds) f.compressSeconds = seconds;
  }
  f.compressed = 0;
  for (size_t n : packedSize) f.compressed += n;
  for (int run = 0; run < runs; ++run) {
    // Wipes the previous run's correct output, which could otherwise hide bytes the decoder failed
    // to write.
    std::memset(unpacked.data(), 0xA5, size);
    const AllocCount before = allocationsSoFar();
    const double start = now();
    for (size_t i = 0; i < count; ++i) {
      const size_t n = std::min(piece, size - i * piece);
      const size_t got =
          v.decompress(packed.data() + i * slot, packedSize[i], unpacked.data() + i * piece, n);
      // The capacity passed is exactly n, so a correct decode fills it; an error (0) or short
      // output ends the measurement.
      if (got != n) {
        error = "decompression of piece " + std::to_string(i) + " failed";
        return false;
      }
    }
    const double seconds = now() - start;
    f.decompressAllocs = since(before);
    if (run == 0 || seconds < f.decompressSeconds) f.decompressSeconds = seconds;
    if (std::memcmp(unpacked.data(), data, size) != 0) {
      error = "ROUND TRIP MISMATCH";
      return false;
    }
  }
  return true;
}

// For example, 5000000 bytes in 0.02 seconds give 250 MB/s.
double mbps(size_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

void print(std::FILE* out, const std::string& variant, int level, size_t piece,
           const std::string& file, const Figures& f) {
  // Dividing by 1 when there are no pieces makes an empty file print zeros.
  const double pieces = f.pieces ? static_cast<double>(f.pieces) : 1;
  std::fprintf(out, "%-10s %5d %6zu  %-24s %10zu %8.3f %9.1f %9.1f %7.2f %9.0f %7.2f %9.0f\n",
               variant.c_str(), level, piece / 1024, file.c_str(), f.bytes,
               f.compressed ? static_cast<double>(f.bytes) / f.compressed : 0,
               mbps(f.bytes, f.compressSeconds), mbps(f.bytes, f.decompressSeconds),
               f.compressAllocs.calls / pieces, f.compressAllocs.bytes / pieces,
               f.decompressAllocs.calls / pieces, f.decompressAllocs.bytes / pieces);
}

}  // namespace

int runSmallBench(const std::vector<SmallFile>& files, const std::vector<size_t>& pieceSizes,
                  const std::vector<SmallRow>& rows, int runs, size_t bytesPerFile,
                  std::FILE* csv) {
  std::printf("Small buffers: the first %zu bytes of each file in pieces, one whole-buffer call "
              "per piece and direction, best of %d runs; allocations per call (count, bytes)\n\n",
              bytesPerFile, runs);
  std::printf("%-10s %5s %6s  %-24s %10s %8s %9s %9s %7s %9s %7s %9s\n", "codec", "level", "KiB",
              "file", "bytes", "ratio", "comp MB/s", "dec MB/s", "c alloc", "c bytes", "d alloc",
              "d bytes");
  if (csv) {
    std::fprintf(csv,
                 "codec,level,piece_bytes,file,bytes,compressed,ratio,compress_MBps,"
                 "decompress_MBps,compress_allocs_per_call,compress_alloc_bytes_per_call,"
                 "decompress_allocs_per_call,decompress_alloc_bytes_per_call,status\n");
  }
  int failures = 0;
  for (size_t piece : pieceSizes) {
    for (const SmallRow& row : rows) {
      Resources res;
      const std::vector<Variant> variants = variantsOf(row, res);
      if (variants.empty()) {
        std::printf("%-10s %5d  not measured in small-buffer mode\n", row.codec.c_str(), row.level);
        continue;
      }
      for (const Variant& v : variants) {
        Figures total;
        bool failed = false;
        for (const SmallFile& file : files) {
          const size_t size = std::min(bytesPerFile, file.bytes->size());
          Figures f;
          std::string error;
          if (!measure(v, file.bytes->data(), size, piece, runs, f, error)) {
            std::printf("%-10s %5d  %s: FAILED: %s\n", v.name.c_str(), row.level,
                        file.name.c_str(), error.c_str());
            // The remaining files are skipped and no ALL line is printed, since the sums would
            // cover only part of the data.
            failed = true;
            break;
          }
          print(stdout, v.name, row.level, piece, file.name, f);
          if (csv) {
            std::fprintf(csv, "%s,%d,%zu,%s,%zu,%zu,%.4f,%.2f,%.2f,%.3f,%.0f,%.3f,%.0f,ok\n",
                         v.name.c_str(), row.level, piece, file.name.c_str(), f.bytes,
                         f.compressed, static_cast<double>(f.bytes) / f.compressed,
                         mbps(f.bytes, f.compressSeconds), mbps(f.bytes, f.decompressSeconds),
                         static_cast<double>(f.compressAllocs.calls) / f.pieces,
                         static_cast<double>(f.compressAllocs.bytes) / f.pieces,
                         static_cast<double>(f.decompressAllocs.calls) / f.pieces,
                         static_cast<double>(f.decompressAllocs.bytes) / f.pieces);
          }
          total.bytes += f.bytes;
          total.compressed += f.compressed;
          total.pieces += f.pieces;
          total.compressSeconds += f.compressSeconds;
          total.decompressSeconds += f.decompressSeconds;
          total.compressAllocs.calls += f.compressAllocs.calls;
          total.compressAllocs.bytes += f.compressAllocs.bytes;
          total.decompressAllocs.calls += f.decompressAllocs.calls;
          total.decompressAllocs.bytes += f.decompressAllocs.bytes;
        }
        if (failed) {
          // Counts once per variant and piece size, so one Qarn row can add two for each piece
          // size.
          ++failures;
          continue;
        }
        // Allocations are averaged over all calls, not over files: 30 allocations in 10 pieces and
        // 10 in 30 pieces print as 40 / 40 = 1.00. This line goes to the table only, not to the
        // CSV.
        print(stdout, v.name, row.level, piece, "ALL", total);
        std::fflush(stdout);
      }
    }
  }
  return failures;
}

}  // namespace mulvex::bench
