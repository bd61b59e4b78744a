// streams.cpp - opening and finishing the streams of one input.
//
// Files are opened with open(2) and then wrapped by fdopen, so that the
// flags say exactly what may happen to whatever stands at a name.
//
// An output name derived from the input lies next to the source, where
// anyone who may write the directory can plant a link, a FIFO or a hard
// link to someone else's file. Nothing standing at such a name is ever
// opened: the output is written into a new file of its own beside it,
// created with O_CREAT|O_EXCL|O_NOFOLLOW (driver/pending_output.h), and
// moved to the name only when the input has succeeded. The move replaces the
// entry there (the entry itself, never what it points to) only where
// overwriting was allowed; otherwise it fails if the name has been taken
// meanwhile. So an existing output stays whole until there is a complete
// result to put in its place. An explicit -o name is the user's own choice
// and is opened as named, like a shell redirection, so devices such as
// /dev/null and /dev/stdout serve as outputs.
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

#include "driver/pending_output.h"
#include "driver/standard_descriptors.h"

namespace mulvex {
namespace {

constexpr int kOutputFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY;

// Whether `name` names standard output while descriptor 1 was closed at
// start-up: it then stands on /dev/null, which the user never named.
bool namesClosedStandardOutput(const std::string& name) {
  return standardDescriptorWasClosed(STDOUT_FILENO) &&
         (name == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1");
}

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
  // With standard error closed by the caller the question would go into
  // /dev/null and the run wait for the answer to a question never seen.
  if (state.logWriter.threshold() <= 1 || inputIsStdin || ::isatty(STDIN_FILENO) != 1 ||
      standardDescriptorWasClosed(STDERR_FILENO)) {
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
// Where the source's group cannot be given (its owner is not a member of
// it), the file keeps the group of the process, whose members were no
// group of the source's: they get only what everyone else had.
void copyOwnerAndMode(int fd, const struct stat& source, mode_t fullMode) {
  mode_t mode = fullMode & ~processUmask() & 0777;
  if (::fchown(fd, source.st_uid, source.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), source.st_gid) != 0) {
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_gid != source.st_gid) {
      mode = (mode & ~mode_t{070}) | (mode & ((mode & 07) << 3));
    }
  }
  (void)::fchmod(fd, mode);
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

// Gives a pending output (one at a derived name) its name. An entry that
// took the name meanwhile, where overwriting was not allowed, is kept and
// the output dropped ("Output file exists"). Returns whether the output
// stands at its name now (true when nothing was pending).
bool moveOutputToItsName(const std::string& outputName, ErrorSlot& errors) {
  if (!outputPending()) return true;
  switch (commitPendingOutput()) {
    case CommitResult::Done:
      return true;
    case CommitResult::NameTaken:
      errors.record("Output file exists");
      return false;
    case CommitResult::Failed:
      break;
  }
  errors.recordSystemFailure("Failed to close output file", errno, outputName);
  return false;
}

// Makes the output's name durable before its source goes (best effort: the
// data itself was synced, and a folder that cannot be synced is no failure).
void syncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

bool closeStream(FILE* stream) { return std::fclose(stream) == 0; }

FILE* openInputStream(const Options& options, const std::string& inputName, SharedState& state) {
  ErrorSlot& errors = state.errors;
  // A descriptor closed by the caller gives no data; reading its stand-in
  // instead would compress an empty input that never was. (Other names of
  // it are refused once opened, below.)
  if (inputName == "-" && standardDescriptorWasClosed(STDIN_FILENO)) {
    errors.recordSystemFailure("Failed to open input file", EBADF, "stdin");
    return nullptr;
  }
  if (inputName == "-") return stdin;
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
  } else if (isClosedDescriptorStandIn(status)) {
    // /dev/stdin (given with -f) or /proc/self/fd/0 on a closed descriptor.
    refusalError = EBADF;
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
  ErrorSlot& errors = state.errors;
  // Writing into the stand-in on a closed descriptor would throw the output
  // away and report success (and --rm would then remove the only copy).
  if (namesClosedStandardOutput(outputName)) {
    errors.recordSystemFailure("Failed to open output file", EBADF,
                               outputName == "-" ? "stdout" : outputName);
    return nullptr;
  }
  if (outputName == "-") return stdout;

  struct stat source {};
  const bool sourceKnown = ::fstat(::fileno(input), &source) == 0;
  struct stat target {};
  const bool targetKnown = ::stat(outputName.c_str(), &target) == 0;
  // Any other name of a closed standard descriptor (//dev/stdout,
  // /dev/fd/../fd/1, a link to /dev/stderr).
  if (targetKnown && isClosedDescriptorStandIn(target)) {
    errors.recordSystemFailure("Failed to open output file", EBADF, outputName);
    return nullptr;
  }
  if (sourceKnown && targetKnown && sameRegularFile(source, target)) {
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
    // A name that cannot even be looked up (too long for its folder, a
    // folder that is none) could never be given to the output: refused now,
    // before the whole input is worked through for nothing.
    if (!present && errno != ENOENT) {
      errors.recordSystemFailure("Failed to open output file", errno, outputName);
      return nullptr;
    }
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
    // Written beside the name and moved there by finishInput once the input
    // has succeeded: whatever stands at the name stays as it is until then,
    // and is replaced only where overwriting was allowed.
    fd = createPendingOutput(outputName, present || options.forceOverwrite, newFileMode);
    created = fd >= 0;
  } else {
    fd = openNamedOutput(outputName, newFileMode, fullMode, created);
  }
  if (!errors.requireSystem(fd >= 0, "Failed to open output file", outputName)) return nullptr;
  if (created && copyOwner) copyOwnerAndMode(fd, source, fullMode);
  FILE* output = ::fdopen(fd, "wb");
  const int openError = errno;
  if (output == nullptr) {
    ::close(fd);
    discardPendingOutput();
    errors.recordSystemFailure("Failed to open output file", openError, outputName);
  }
  if (!errors.require(output != nullptr, "Failed to open output file")) return nullptr;
  return output;
}

void finishInput(const Options& options, const std::string& inputName,
                 const std::string& outputName, FILE* input, FILE* output, SharedState& state) {
  ErrorSlot& errors = state.errors;
  if (!errors.failed()) completeOutput(options, outputName, input, output, errors);

  // A file this run created under a name it derived holds, after a failed
  // write or close, only part of the result: it is removed before it ever
  // takes the name (it would pass for a whole one, and on a full disk it
  // would starve the inputs that follow). An output named with -o stays as
  // written.
  if (errors.failed()) {
    closeStream(output);
    closeStream(input);
    discardPendingOutput();
    return;
  }
  if (options.keepInputs) {
    const bool outputClosed = closeStream(output);
    const int closeError = errno;
    closeStream(input);
    if (!outputClosed)
      errors.recordSystemFailure("Failed to close output file", closeError, outputName);
    if (!errors.require(outputClosed, "Failed to close output file")) {
      discardPendingOutput();
      return;
    }
    moveOutputToItsName(outputName, errors);
    return;
  }
  // Only a regular file named as the input is a source that can go; a FIFO
  // or a device read through -c or -o stays, like standard input.
  struct stat source {};
  const bool removable =
      input != stdin && ::fstat(::fileno(input), &source) == 0 && S_ISREG(source.st_mode);
  // The source goes only after both closes succeeded and the output stands
  // at its name, so its output has been written, synced and closed first.
  if (!errors.requireSystem(closeStream(input), "Failed to close input file", inputName)) {
    // The output is whole; only the source's close failed.
    if (closeStream(output)) {
      moveOutputToItsName(outputName, errors);
    } else {
      discardPendingOutput();
    }
    return;
  }
  if (!errors.requireSystem(closeStream(output), "Failed to close output file", outputName)) {
    discardPendingOutput();
    return;
  }
  const bool named = outputPending();
  if (!moveOutputToItsName(outputName, errors)) return;
  if (named) syncFolderOf(outputName);
  if (!errors.require(inputName != "-" && removable, "Failed to remove input file")) return;
  // The name must still stand for the file that was read: one put in its
  // place meanwhile (an editor's save, a rotated log) is not this output's
  // source and stays.
  struct stat now {};
  if (::stat(inputName.c_str(), &now) == 0 &&
      (now.st_dev != source.st_dev || now.st_ino != source.st_ino)) {
    errors.record("Failed to remove input file");
    return;
  }
  errors.requireSystem(std::remove(inputName.c_str()) == 0, "Failed to remove input file",
                       inputName);
}

}  // namespace mulvex
