// streams.cpp - opening and finishing the streams of one input.
//
// Files are opened with open(2) and then wrapped by fdopen, so that the
// flags say exactly what may happen to whatever stands at a name.
//
// An output name derived from the input lies next to the source, where
// anyone who may write the directory can plant a link, a FIFO or a hard
// link to someone else's file. Such a name is therefore never opened while
// an entry stands there: the entry is found with lstat, removed (the entry
// itself, never what it points to) when overwriting is allowed, and the new
// file is created with O_CREAT|O_EXCL|O_NOFOLLOW, which fails rather than
// follow or reuse anything that appeared in between. An explicit -o name is
// the user's own choice and is opened as named, like a shell redirection,
// so devices such as /dev/null and /dev/stdout serve as outputs.
//
// A new file starts with the owner-only part of the source's permission
// bits, then gets the source's owner and group, and only then the full
// bits: it is never, even for a moment, readable by more users than the
// source is.
#include "driver/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mulvex {
namespace {

constexpr int kOutputFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY;

bool sameRegularFile(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The process's umask, read once (on the driving thread, before any
// pipeline thread exists, since it is first needed for the first output).
mode_t processUmask() {
  static const mode_t mask = [] {
    const mode_t current = ::umask(0);
    ::umask(current);
    return current;
  }();
  return mask;
}

// Asks whether an existing output may be replaced. True only on 'y' or 'Y'.
// Standard input is read only when it is a terminal, and then exactly one
// byte, so the rest of the answer line and any data behind it stay unread.
bool mayOverwrite(const std::string& outputName, bool inputIsStdin, SharedState& state) {
  if (state.logWriter.threshold() <= 1 || inputIsStdin || ::isatty(STDIN_FILENO) != 1) {
    state.errors.record("Output file exists");
    return false;
  }
  state.logWriter.write(2, "mulvex: %s already exists; do you wish to overwrite (y/n) ? ",
                        outputName.c_str());
  char answer = 0;
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, &answer, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || (answer != 'y' && answer != 'Y')) {
    state.errors.record("Not overwritten");
    return false;
  }
  return true;
}

// Opens an explicit output as named. `created` tells whether this call made
// the file (only then is it given the source's owner).
int openNamedOutput(const std::string& outputName, mode_t newFileMode, mode_t fullMode,
                    bool& created) {
  created = false;
  if (outputName == discardPath) {
    return ::open(outputName.c_str(), kOutputFlags | O_CREAT | O_TRUNC, fullMode);
  }
  int fd = ::open(outputName.c_str(), kOutputFlags | O_CREAT | O_EXCL, newFileMode);
  if (fd >= 0) {
    created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  // Whatever is there now is opened as a redirection would open it.
  return ::open(outputName.c_str(), kOutputFlags | O_CREAT | O_TRUNC, fullMode);
}

// Gives a file this run created the source's owner and group, then its final
// permission bits. Setting the owner is best effort, as for any copy of
// metadata: an ordinary user may not give files away.
void copyOwnerAndMode(int fd, const struct stat& source, mode_t fullMode) {
  if (::fchown(fd, source.st_uid, source.st_gid) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), source.st_gid);
  }
  (void)::fchmod(fd, fullMode & ~processUmask() & 0777);
}

// Flushes the output of a successful input and, for a regular file, copies
// the source's modification time through the open file and, when the
// source is about to be removed, syncs it. The flush comes first so that no
// later write changes the time again.
void completeOutput(const Options& options, const std::string& outputName, FILE* input,
                    FILE* output, ErrorSlot& errors) {
  if (std::fflush(output) != 0) {
    errors.recordSystemFailure("Failed to close output file", errno, outputName);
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
    errors.recordSystemFailure("Failed to close output file", errno, outputName);
  }
}

}  // namespace

bool closeStream(FILE* stream) { return std::fclose(stream) == 0; }

FILE* openInputStream(const Options& options, const std::string& inputName, SharedState& state) {
  if (inputName == "-") return stdin;
  ErrorSlot& errors = state.errors;
  // Only an output that goes where the user named it may come from a FIFO,
  // a device or a socket; such an input is then opened as named.
  const bool specialAllowed = !options.outputPath.empty();
  struct stat status {};
  if (::stat(inputName.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      errors.record("Input file is a directory");
      return nullptr;
    }
    if (!S_ISREG(status.st_mode) && !specialAllowed) {
      errors.record("Input file is not a regular file");
      return nullptr;
    }
  }
  // Without O_NONBLOCK a FIFO swapped in after the test would block the
  // open until some writer came; the kind is tested again on what opened.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (specialAllowed ? 0 : O_NONBLOCK);
  const int fd = ::open(inputName.c_str(), flags);
  if (!errors.requireSystem(fd >= 0, "Failed to open input file", inputName)) return nullptr;
  const char* refusal = nullptr;
  int refusalError = 0;
  if (::fstat(fd, &status) != 0) {
    refusalError = errno;
    refusal = "Failed to open input file";
  } else if (S_ISDIR(status.st_mode)) {
    refusal = "Input file is a directory";
  } else if (!S_ISREG(status.st_mode) && !specialAllowed) {
    refusal = "Input file is not a regular file";
  } else if (!specialAllowed && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    refusalError = errno;
    refusal = "Failed to open input file";
  }
  if (refusal != nullptr) {
    ::close(fd);
    errors.recordSystemFailure(refusal, refusalError, inputName);
    return nullptr;
  }
  FILE* input = ::fdopen(fd, "rb");
  const int openError = errno;
  if (input == nullptr) ::close(fd);
  if (input == nullptr)
    errors.recordSystemFailure("Failed to open input file", openError, inputName);
  if (!errors.require(input != nullptr, "Failed to open input file")) return nullptr;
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

  // The discard path is a device to write into wherever its name came from:
  // it is never tested, removed or created.
  const bool derived = options.outputPath.empty() && outputName != discardPath;
  bool present = false;
  struct stat entry {};
  if (derived) {
    present = ::lstat(outputName.c_str(), &entry) == 0;
    if (present && S_ISDIR(entry.st_mode)) {
      errors.recordSystemFailure("Failed to open output file", EISDIR, outputName);
      return nullptr;
    }
  } else if (outputName != discardPath) {
    present = ::stat(outputName.c_str(), &entry) == 0 && S_ISREG(entry.st_mode);
  }
  if (present && !options.forceOverwrite && !mayOverwrite(outputName, inputIsStdin, state)) {
    return nullptr;
  }

  const bool copyOwner = sourceKnown && !inputIsStdin;
  const mode_t fullMode = copyOwner ? (source.st_mode & 0777) : 0666;
  // Owner-only until the owner and group are the source's.
  const mode_t newFileMode = copyOwner ? (fullMode & 0700) : fullMode;
  int fd = -1;
  bool created = false;
  if (derived) {
    // Removing a name that has already gone is no failure; what matters is
    // that the exclusive creation below finds the name free.
    if (!present || ::unlink(outputName.c_str()) == 0 || errno == ENOENT) {
      fd = ::open(outputName.c_str(), kOutputFlags | O_CREAT | O_EXCL | O_NOFOLLOW, newFileMode);
      created = fd >= 0;
    }
  } else {
    fd = openNamedOutput(outputName, newFileMode, fullMode, created);
  }
  if (!errors.requireSystem(fd >= 0, "Failed to open output file", outputName)) return nullptr;
  if (created && copyOwner) copyOwnerAndMode(fd, source, fullMode);
  FILE* output = ::fdopen(fd, "wb");
  const int openError = errno;
  if (output == nullptr) ::close(fd);
  if (output == nullptr)
    errors.recordSystemFailure("Failed to open output file", openError, outputName);
  if (!errors.require(output != nullptr, "Failed to open output file")) return nullptr;
  return output;
}

void finishInput(const Options& options, const std::string& inputName,
                 const std::string& outputName, FILE* input, FILE* output, SharedState& state) {
  ErrorSlot& errors = state.errors;
  if (!errors.failed()) completeOutput(options, outputName, input, output, errors);

  // A file this run created under a name it derived holds, after a failed
  // write or close, only part of the result: it would pass for a whole one,
  // and on a full disk it would starve the inputs that follow.
  // The discard path may be a derived name too (of "/dev/null.qrn"), and it
  // is never this run's file.
  const auto dropPartialOutput = [&] {
    if (options.outputPath.empty() && outputName != "-" && outputName != discardPath) {
      std::remove(outputName.c_str());
    }
  };
  if (errors.failed()) {
    closeStream(output);
    closeStream(input);
    dropPartialOutput();
    return;
  }
  if (options.keepInputs) {
    const bool outputClosed = closeStream(output);
    const int closeError = errno;
    closeStream(input);
    if (!outputClosed)
      errors.recordSystemFailure("Failed to close output file", closeError, outputName);
    if (!errors.require(outputClosed, "Failed to close output file")) dropPartialOutput();
    return;
  }
  // Only a regular file named as the input is a source that can go; a FIFO
  // or a device read through -c or -o stays, like standard input.
  struct stat source {};
  const bool removable =
      input != stdin && ::fstat(::fileno(input), &source) == 0 && S_ISREG(source.st_mode);
  // The source goes only after both closes succeeded, so its output has been
  // written, synced and closed first.
  if (!errors.requireSystem(closeStream(input), "Failed to close input file", inputName)) {
    closeStream(output);
    return;
  }
  if (!errors.requireSystem(closeStream(output), "Failed to close output file", outputName)) {
    dropPartialOutput();
    return;
  }
  if (!errors.require(inputName != "-" && removable, "Failed to remove input file")) return;
  errors.requireSystem(std::remove(inputName.c_str()) == 0, "Failed to remove input file",
                       inputName);
}

}  // namespace mulvex
