// list_inputs.cpp - the listing.
#include "driver/list_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "driver/amounts.h"
#include "driver/frame_scan.h"
#include "state/log_writer.h"

namespace mulvex {
namespace {

// What one row of the listing says.
struct Totals {
  uint64_t frames = 0;
  // The input's whole size, so size and skippable frames count here although no frame's own
  // compressedSize includes them.
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t decoded = 0;  // frames whose size was found by decoding
  uint64_t withChecksum = 0;
};

// Compressed over uncompressed with three decimals: 50 bytes holding 200 give "0.250", and a value
// above 1 means the data grew. Without the zero test, an input that decodes to nothing would
// divide by zero.
std::string ratio(uint64_t compressed, uint64_t uncompressed) {
  if (uncompressed == 0) return "---";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f",
                static_cast<double>(compressed) / static_cast<double>(uncompressed));
  return text;
}

// The zero test has to come first: with no frames at all both counts are 0, and the equality below
// would answer "XXH3". Two checksums in three frames give "Mixed".
const char* checkName(const Totals& totals) {
  if (totals.withChecksum == 0) return "None";
  return totals.withChecksum == totals.frames ? "XXH3" : "Mixed";
}

void writeRow(FILE* out, const Totals& totals, const char* name) {
  // These widths repeat those of the heading in listInputs; change both together or the columns
  // drift apart.
  std::fprintf(out, "%7" PRIu64 "  %12s  %12s  %5s  %-5s  %s\n", totals.frames,
               formatAmount(static_cast<double>(totals.compressed)).c_str(),
               formatAmount(static_cast<double>(totals.uncompressed)).c_str(),
               ratio(totals.compressed, totals.uncompressed).c_str(), checkName(totals), name);
}

void writeDecodedNote(FILE* out, const Totals& totals) {
  if (totals.decoded == 0) return;
  std::fprintf(out,
               "         (%" PRIu64 " of %" PRIu64
               " frames decoded to count their uncompressed size, which they do not record)\n",
               totals.decoded, totals.frames);
}

void writeFrames(FILE* out, const ScanResult& scan) {
  std::fprintf(out, "  %7s  %14s  %12s  %14s  %5s  %-5s  %s\n", "Frame", "Offset", "Compressed",
               "Uncompressed", "Ratio", "Check", "Size");
  uint64_t number = 0;
  for (const ScannedFrame& frame : scan.frames) {
    std::fprintf(out,
                 "  %7" PRIu64 "  %14" PRIu64 "  %12" PRIu64 "  %14" PRIu64 "  %5s  %-5s  %s\n",
                 ++number, frame.offset, frame.compressedSize, frame.contentSize,
                 ratio(frame.compressedSize, frame.contentSize).c_str(),
                 frame.checksum ? "XXH3" : "None", frame.sizeRecorded ? "recorded" : "decoded");
  }
  // The two totals differ in kind: the compressed one is the whole input and can exceed the sum of
  // the column above, while the uncompressed one is exactly that column's sum.
  uint64_t uncompressed = 0;
  for (const ScannedFrame& frame : scan.frames) uncompressed += frame.contentSize;
  std::fprintf(out, "  Total: %" PRIu64 " bytes compressed, %" PRIu64 " bytes uncompressed\n",
               scan.inputSize, uncompressed);
}

// Opens one input for reading; -1 with errno on failure.
int openInput(const std::string& name) {
  // Not opened here, so the caller must leave this descriptor open.
  if (name == "-") return STDIN_FILENO;
  return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

int listInputs(const Options& options, FILE* out) {
  LogWriter log(options.logLevel, stderr);
  const bool verbose = options.logLevel >= 3;
  int status = 0;
  Totals all;
  uint64_t listed = 0;
  bool headed = false;
  for (const std::string& name : options.inputPaths) {
    const char* shown = name == "-" ? "stdin" : name.c_str();
    const int fd = openInput(name);
    ScanResult scan;
    if (fd < 0) {
      scan.failure = "Failed to open input file";
      scan.systemError = errno;
    } else {
      struct stat status {};
      // Opening a directory read-only succeeds, so it has to be caught here. If fstat itself
      // fails, the scan goes ahead and reports what it finds.
      if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        scan.failure = "Input file is a directory";
      } else {
        scan = scanFrames(fd, options.threadCount);
      }
      if (fd != STDIN_FILENO) ::close(fd);
    }
    if (!scan.failure.empty()) {
      // Pushes out the rows buffered so far, so that the message on standard error follows them
      // when both streams share a terminal.
      std::fflush(out);
      log.write(1, "mulvex: %s: %s.\n", name.c_str(), scan.failure.c_str());
      if (scan.systemError != 0) {
        log.write(3, "mulvex: %s: %s\n", name.c_str(), std::strerror(scan.systemError));
      }
      status = 1;
      // Skips the row, the totals and the count; frames scanned before the failure are dropped
      // with it.
      continue;
    }
    Totals totals;
    totals.compressed = scan.inputSize;
    for (const ScannedFrame& frame : scan.frames) {
      ++totals.frames;
      totals.uncompressed += frame.contentSize;
      if (!frame.sizeRecorded) ++totals.decoded;
      if (frame.checksum) ++totals.withChecksum;
    }
    // Held back until an input has scanned well, so a run of failures prints no heading. In
    // verbose mode it is repeated, as the previous input's frame table lies in between.
    if (!headed || verbose) {
      std::fprintf(out, "%7s  %12s  %12s  %5s  %-5s  %s\n", "Frames", "Compressed", "Uncompressed",
                   "Ratio", "Check", "Filename");
      headed = true;
    }
    writeRow(out, totals, shown);
    writeDecodedNote(out, totals);
    if (verbose) writeFrames(out, scan);
    all.frames += totals.frames;
    all.compressed += totals.compressed;
    all.uncompressed += totals.uncompressed;
    all.decoded += totals.decoded;
    // Summed over frames, not files: an input with 2 of 2 checksums and one with 0 of 3 make 2 of
    // 5, so the totals row says "Mixed".
    all.withChecksum += totals.withChecksum;
    ++listed;
  }
  // Counts listed inputs, not named ones: two names of which one failed get no totals row.
  if (listed > 1) {
    std::fprintf(out, "%s\n", std::string(72, '-').c_str());
    const std::string label = std::to_string(listed) + " files";
    writeRow(out, all, label.c_str());
  }
  // A listing that did not reach its reader is a failure (a full disk, a
  // closed standard output).
  if (std::fflush(out) != 0 || std::ferror(out)) {
    // Saved before the first message, whose own writing may change errno.
    const int error = errno;
    log.write(1, "mulvex: %s: %s.\n", "stdout", "Failed to write output");
    if (error != 0) log.write(3, "mulvex: %s: %s\n", "stdout", std::strerror(error));
    status = 1;
  }
  return status;
}

}  // namespace mulvex
