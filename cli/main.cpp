// main.cpp - the program's entry point: parse the command line, then run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

#include "cli/options.h"
#include "driver/list_inputs.h"
#include "driver/process_inputs.h"

namespace {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, lowest
// first, so that the next files the run opens (its input, its output, the
// system's own) can never become standard input, output or error: a
// question would otherwise read its answer from the data, and messages would
// land inside an output. Returns false when that cannot be done.
bool openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since the ones below are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened == fd) continue;
    if (opened >= 0) ::close(opened);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else opens a file (building the options may already
  // read the system's processor list).
  if (!openClosedStandardDescriptors()) return 1;
  mulvex::Options options;
  const mulvex::ParseResult parsed = options.parseArguments(argc, argv);
  if (parsed == mulvex::ParseResult::Rejected) return 1;
  if (parsed == mulvex::ParseResult::Finished) return 0;
  if (options.listMode) return mulvex::listInputs(options);
  // The one fault of a run that is not a failure of an input: the platform
  // refuses the threads (for instance a -p far beyond what the machine can
  // hold). The pools join what they started before the error gets here.
  try {
    return mulvex::processInputs(options);
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "mulvex: cannot start threads: %s\n", error.what());
  } catch (const std::bad_alloc& error) {
    std::fprintf(stderr, "mulvex: cannot start threads: %s\n", error.what());
  }
  return 1;
}
