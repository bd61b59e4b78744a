// standard_descriptors.cpp - closed standard descriptors at start-up.
//
// The stand-in on a closed descriptor is an empty in-memory file sealed
// against every change: reads find its end at once, as on /dev/null, writes
// fail instead of vanishing, and, being a file of its own, it is recognised
// under whatever name reaches it (/dev/stdout, //dev/./stdout, /dev/fd/1, a
// link to one of these). Where such a file cannot be made, /dev/null stands
// in and only the usual names of the standard streams are recognised.
#include "driver/standard_descriptors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mulvex {
namespace {

// Bit fd is set when descriptor fd was closed at start-up. Written once by
// the main thread before any other thread exists.
unsigned closedAtStart = 0;

// The identity of each sealed stand-in; valid where its flag is set.
struct StandIn {
  bool sealed = false;
  dev_t device = 0;
  ino_t inode = 0;
};
StandIn standIns[3];

// Opens a stand-in on the lowest free descriptor, or returns -1. The
// caller has just found that number closed.
int openStandIn(int fd, StandIn& record) {
  const int sealedFile = ::memfd_create("mulvex-closed-descriptor", MFD_ALLOW_SEALING);
  if (sealedFile >= 0) {
    struct stat status {};
    if (sealedFile == fd &&
        ::fcntl(sealedFile, F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0 &&
        ::fstat(sealedFile, &status) == 0) {
      record.sealed = true;
      record.device = status.st_dev;
      record.inode = status.st_ino;
      return sealedFile;
    }
    ::close(sealedFile);
  }
  return ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

}  // namespace

bool openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since the ones below are open.
    const int opened = openStandIn(fd, standIns[fd]);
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

bool isClosedDescriptorStandIn(const struct stat& status) {
  for (const StandIn& standIn : standIns) {
    if (standIn.sealed && status.st_dev == standIn.device && status.st_ino == standIn.inode) {
      return true;
    }
  }
  return false;
}

}  // namespace mulvex
