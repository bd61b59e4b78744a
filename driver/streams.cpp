// streams.cpp - opening and finishing the streams of one input.
//
// The output is opened with open(2) and then wrapped by fdopen, so that a
// new file gets the source's permission bits atomically at creation and is
// never, even for a moment, readable by more users than the source is.
#include "driver/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mulvex {
namespace {

bool sameRegularFile(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creates or truncates the output; a new file gets `mode` (less the umask).
FILE* createOutput(const std::string& outputName, mode_t mode) {
  const int fd = ::open(outputName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  FILE* output = ::fdopen(fd, "wb");
  if (output == nullptr) ::close(fd);
  return output;
}

// Flushes the output of a successful input and, for a regular file, copies
// the source's modification time through the open file and, when the
// source is about to be removed, syncs it. The flush comes first so that no
// later write changes the time again.
void completeOutput(const Options& options, FILE* input, FILE* output, ErrorSlot& errors) {
  if (std::fflush(output) != 0) {
    errors.record("Failed to close output file");
    return;
  }
  struct stat target {};
  if (::fstat(::fileno(output), &target) != 0 || !S_ISREG(target.st_mode)) return;
  struct stat source {};
  if (input != stdin && output != stdout && ::fstat(::fileno(input), &source) == 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
    // Best effort, as for any copy of metadata: the data is what matters.
    (void)::futimens(::fileno(output), times);
  }
  if (!options.keepInputs && ::fsync(::fileno(output)) != 0) {
    errors.record("Failed to close output file");
  }
}

}  // namespace

bool closeStream(FILE* stream) { return std::fclose(stream) == 0; }

FILE* openInputStream(const std::string& inputName, SharedState& state) {
  if (inputName == "-") return stdin;
  struct stat status {};
  if (::stat(inputName.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    state.errors.record("Input file is a directory");
    return nullptr;
  }
  FILE* input = std::fopen(inputName.c_str(), "rb");
  if (!state.errors.require(input != nullptr, "Failed to open input file")) return nullptr;
  return input;
}

FILE* openOutputStream(const Options& options, const std::string& outputName, FILE* input,
                       bool inputIsStdin, SharedState& state) {
  if (outputName == "-") return stdout;
  ErrorSlot& errors = state.errors;

  struct stat source {};
  const bool sourceKnown = ::fstat(::fileno(input), &source) == 0;
  struct stat target {};
  if (sourceKnown && ::stat(outputName.c_str(), &target) == 0 && sameRegularFile(source, target)) {
    errors.record("Output file is the input file");
    return nullptr;
  }

  if (!options.forceOverwrite && outputName != discardPath) {
    if (FILE* existing = std::fopen(outputName.c_str(), "rb")) {
      std::fclose(existing);
      if (state.logWriter.threshold() <= 1 || inputIsStdin) {
        errors.record("Output file exists");
        return nullptr;
      }
      state.logWriter.write(2, "mulvex: %s already exists; do you wish to overwrite (y/n) ? ",
                            outputName.c_str());
      const int answer = std::getchar();
      if (answer != 'y' && answer != 'Y') {
        errors.record("Not overwritten");
        return nullptr;
      }
    }
  }

  const mode_t mode = (inputIsStdin || !sourceKnown) ? 0666 : (source.st_mode & 0777);
  FILE* output = createOutput(outputName, mode);
  if (!errors.require(output != nullptr, "Failed to open output file")) return nullptr;
  return output;
}

void finishInput(const Options& options, const std::string& inputName,
                 const std::string& outputName, FILE* input, FILE* output, SharedState& state) {
  ErrorSlot& errors = state.errors;
  if (!errors.failed()) completeOutput(options, input, output, errors);

  // A file this run created under a name it derived holds, after a failed
  // write or close, only part of the result: it would pass for a whole one,
  // and on a full disk it would starve the inputs that follow.
  const auto dropPartialOutput = [&] {
    if (options.outputPath.empty() && outputName != "-") std::remove(outputName.c_str());
  };
  if (errors.failed()) {
    closeStream(output);
    closeStream(input);
    dropPartialOutput();
    return;
  }
  if (options.keepInputs) {
    const bool outputClosed = closeStream(output);
    closeStream(input);
    if (!errors.require(outputClosed, "Failed to close output file")) dropPartialOutput();
    return;
  }
  // The source goes only after both closes succeeded, so its output has been
  // written, synced and closed first.
  if (!errors.require(closeStream(input), "Failed to close input file")) {
    closeStream(output);
    return;
  }
  if (!errors.require(closeStream(output), "Failed to close output file")) {
    dropPartialOutput();
    return;
  }
  if (!errors.require(inputName != "-", "Failed to remove input file")) return;
  errors.require(std::remove(inputName.c_str()) == 0, "Failed to remove input file");
}

}  // namespace mulvex
