// mapped_input.cpp - mapping an input file, and surviving its shrinking.
//
// A read of a mapped page beyond the end of a file that was cut after it
// was mapped raises SIGBUS. The handler jumps back to the readMapping call
// that was running on the faulting thread; a SIGBUS anywhere else gets the
// default action, as without the handler.
#include "pipeline/mapped_input.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace mulvex {
namespace detail {

thread_local sigjmp_buf* mappingFaultJump = nullptr;

namespace {
void onBusError(int signal, siginfo_t*, void*) {
  if (mappingFaultJump != nullptr) siglongjmp(*mappingFaultJump, 1);
  ::signal(signal, SIG_DFL);  // the faulting read runs again and ends the process
}
}  // namespace

void installMappingFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    // Not blocked while it runs, since it does not return normally.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
  });
}

}  // namespace detail

void abandonContext(void* context) {
  // Reachable from here, so it is kept, not lost; a run abandons one per
  // input that shrank under its mapping at most.
  // Never destroyed, so it still holds them when the process ends.
  static std::mutex* const mutex = new std::mutex;
  static std::vector<void*>* const abandoned = new std::vector<void*>;
  std::lock_guard lock(*mutex);
  abandoned->push_back(context);
}

MappedInput::MappedInput(FILE* input, size_t minimumBytes) : input(input) {
  fd = fileno(input);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  // The stream must hold no buffered bytes: the mapping starts where the
  // descriptor stands.
  const off_t at = ftello(input);
  if (at < 0 || lseek(fd, 0, SEEK_CUR) != at || status.st_size < at) return;
  if (static_cast<unsigned long long>(status.st_size - at) < minimumBytes) return;
  if (status.st_size == 0) return;  // nothing to map
  position = at;
  fileSize = status.st_size;
  mapped = static_cast<size_t>(status.st_size);
  // Not populated up front: the kernel maps the cached pages around each
  // fault (16 at a time), which costs less than populating page by page,
  // and reads ahead of the reader what is not cached.
  void* where = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, 0);
  if (where == MAP_FAILED) return;
  base = where;
  madvise(where, mapped, MADV_SEQUENTIAL);
  start = static_cast<const uint8_t*>(where) + at;
  length = static_cast<size_t>(status.st_size - at);
}

MappedInput::~MappedInput() {
  if (base != nullptr) munmap(base, mapped);
}

bool MappedInput::sizeUnchanged() const {
  struct stat status {};
  return fstat(fd, &status) == 0 && status.st_size == fileSize;
}

void MappedInput::consume(size_t consumed, bool finished) const {
  const off_t to = static_cast<off_t>(position) + static_cast<off_t>(consumed);
  if (finished) {
    lseek(fd, to, SEEK_SET);
  } else {
    fseeko(input, to, SEEK_SET);
  }
}

}  // namespace mulvex
