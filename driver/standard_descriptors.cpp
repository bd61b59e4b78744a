// standard_descriptors.cpp - closed standard descriptors at start-up.
#include "driver/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mulvex {
namespace {

// Bit fd is set when descriptor fd was closed at start-up. Written once by
// the main thread before any other thread exists.
unsigned closedAtStart = 0;

}  // namespace

bool openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since the ones below are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
    closedAtStart |= 1u << fd;
  }
  return true;
}

bool standardDescriptorWasClosed(int fd) {
  return fd >= STDIN_FILENO && fd <= STDERR_FILENO && (closedAtStart & (1u << fd)) != 0;
}

}  // namespace mulvex
