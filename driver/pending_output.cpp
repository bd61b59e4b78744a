// pending_output.cpp - the output written under a temporary name, and the
// thread that removes it when a signal ends the process.
//
// The record of the pending file is a fixed array and a flag under one
// mutex. The signal thread takes that mutex and never gives it back: it
// removes the file, if any, and ends the process, so once it holds the lock
// no file is created, moved or removed any more.
#include "driver/pending_output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "concurrency/thread_start.h"

namespace mulvex {
namespace {

pthread_mutex_t recordLock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by recordLock.
bool pending = false;
bool mayReplace = false;
char tempPath[PATH_MAX];
char finalPath[PATH_MAX];

// The signals the watcher waits for; written once before it starts.
sigset_t watched;
bool watcherStarted = false;

// Signals sent to the process that end it by default: the watcher takes
// them. SIGXCPU is what a CPU-time limit sends.
constexpr int kHandledSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGXCPU};
// Signals a failing write raises in the thread that made it (a pipe without
// reader, a file-size limit): no other thread can wait for them, and by
// default they end the process with the temporary file left behind. They
// are ignored instead, so the write fails with EPIPE or EFBIG: a failed
// write of the output removes the temporary file as any failed write does,
// and a message to a standard error without reader is dropped.
constexpr int kFailingWriteSignals[] = {SIGPIPE, SIGXFSZ};

class RecordLock {
 public:
  RecordLock() { pthread_mutex_lock(&recordLock); }
  ~RecordLock() { pthread_mutex_unlock(&recordLock); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
};

void* watchSignals(void*) {
  for (;;) {
    int signalNumber = 0;
    if (sigwait(&watched, &signalNumber) != 0) continue;
    // Kept until the process ends: nothing is created or moved from here on.
    pthread_mutex_lock(&recordLock);
    if (pending) ::unlink(tempPath);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signalNumber, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Delivered to this thread, where it is no longer blocked: the default
    // action ends the process with the signal's status.
    ::raise(signalNumber);
    ::_exit(128 + signalNumber);
  }
}

// Six characters that make a temporary name unlikely to be taken.
void randomSuffix(char* out, unsigned attempt) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(::getpid()) << 20) ^
                             (static_cast<unsigned long long>(attempt) << 40);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      b ^= static_cast<unsigned char>(mix >> 56);
    }
  }
  for (size_t i = 0; i < sizeof bytes; ++i) out[i] = kAlphabet[bytes[i] % 36];
}

// Writes the temporary name for finalName into tempPath (without its six
// last characters, which the caller fills). False when it would not fit.
bool composeTempName(const std::string& finalName, size_t& suffixAt) {
  const size_t slash = finalName.rfind('/');
  const size_t baseAt = slash == std::string::npos ? 0 : slash + 1;
  std::string base = finalName.substr(baseAt);
  // ".<name>.mulvex-XXXXXX" within the longest name a folder entry may have.
  static constexpr char kMark[] = ".mulvex-";
  const size_t room = NAME_MAX - 1 - (sizeof kMark - 1) - 6;
  if (base.size() > room) {
    // Cut at a character's start, not inside a UTF-8 sequence: a file
    // system that checks names would refuse the temporary one.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  const std::string name = finalName.substr(0, baseAt) + "." + base + kMark + "XXXXXX";
  if (name.size() >= sizeof tempPath || finalName.size() >= sizeof finalPath) return false;
  std::memcpy(tempPath, name.c_str(), name.size() + 1);
  std::memcpy(finalPath, finalName.c_str(), finalName.size() + 1);
  suffixAt = name.size() - 6;
  return true;
}

// Moves tempPath to finalPath only while nothing stands there. Holds the
// record lock.
CommitResult moveWithoutReplacing() {
  if (::renameat2(AT_FDCWD, tempPath, AT_FDCWD, finalPath, RENAME_NOREPLACE) == 0) {
    return CommitResult::Done;
  }
  if (errno == EEXIST) return CommitResult::NameTaken;
  if (errno != EINVAL && errno != ENOSYS) return CommitResult::Failed;
  // A file system without the exclusive rename: a hard link is exclusive
  // too.
  if (::link(tempPath, finalPath) == 0) {
    ::unlink(tempPath);
    return CommitResult::Done;
  }
  if (errno == EEXIST) return CommitResult::NameTaken;
  // Nor hard links: test, then move (the one case with a window).
  struct stat entry {};
  if (::lstat(finalPath, &entry) == 0) return CommitResult::NameTaken;
  return ::rename(tempPath, finalPath) == 0 ? CommitResult::Done : CommitResult::Failed;
}

}  // namespace

void startSignalCleanup() {
  if (watcherStarted) return;
  for (int signalNumber : kFailingWriteSignals) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(signalNumber, &ignore, nullptr);
  }
  sigemptyset(&watched);
  bool any = false;
  for (int signalNumber : kHandledSignals) {
    struct sigaction current {};
    if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&watched, signalNumber);
    any = true;
  }
  if (!any) return;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &watched, &previous);
  try {
    const pthread_t watcher = startThread(watchSignals, nullptr);
    pthread_detach(watcher);
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  watcherStarted = true;
}

int createPendingOutput(const std::string& finalName, bool replace, mode_t mode) {
  RecordLock lock;
  size_t suffixAt = 0;
  if (pending || !composeTempName(finalName, suffixAt)) {
    errno = pending ? EBUSY : ENAMETOOLONG;
    return -1;
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    randomSuffix(tempPath + suffixAt, attempt);
    const int fd = ::open(tempPath, kFlags, mode);
    if (fd >= 0) {
      pending = true;
      mayReplace = replace;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool outputPending() {
  RecordLock lock;
  return pending;
}

CommitResult commitPendingOutput() {
  RecordLock lock;
  if (!pending) return CommitResult::Failed;
  CommitResult result = CommitResult::Done;
  if (mayReplace) {
    // Replaces the entry at the name, whatever it is, but never writes
    // into it; a directory there makes the move fail.
    if (::rename(tempPath, finalPath) != 0) result = CommitResult::Failed;
  } else {
    result = moveWithoutReplacing();
  }
  if (result != CommitResult::Done) {
    const int saved = errno;
    ::unlink(tempPath);
    errno = result == CommitResult::NameTaken ? EEXIST : saved;
  }
  pending = false;
  return result;
}

void discardPendingOutput() {
  RecordLock lock;
  if (!pending) return;
  const int saved = errno;
  ::unlink(tempPath);
  errno = saved;
  pending = false;
}

}  // namespace mulvex
