// pending_output.h - an output file written under a temporary name beside
// its final one, moved to that name only once its input has succeeded, and
// removed when the process is ended by SIGINT, SIGTERM, SIGHUP or SIGXCPU.
//
// So an existing file at the output name stays whole until there is a
// complete result to put in its place (an input that is no compressed data
// leaves it untouched, and so does a crash), and an interrupted run leaves
// neither a partial output at the name nor its temporary file.
//
// Signals: startSignalCleanup blocks the four signals in the calling thread
// (and so in every thread started after it) and starts one thread that
// waits for them. On a signal that thread removes the pending temporary file,
// if there is one, and ends the process by the signal's default action, so
// the exit status is the signal's. Creating the temporary file, moving it to
// its name and removing it each happen under the lock that thread takes
// first, so a signal finds either no file of this run or one it removes,
// never a file half handed over.
//
// One pending output at a time (inputs are handled one after another), owned
// by the thread that drives the inputs.
#ifndef MULVEX_DRIVER_PENDING_OUTPUT_H
#define MULVEX_DRIVER_PENDING_OUTPUT_H

#include <sys/types.h>

#include <string>

namespace mulvex {

// Starts the signal watcher described above; signals that are ignored when
// the process starts (nohup, a background job) stay ignored. SIGPIPE and
// SIGXFSZ, which a failing write raises in its own thread, are ignored from
// here on: such a write fails with EPIPE or EFBIG instead of ending the
// process (a failed output write removes the temporary file; a message to a
// standard error that has no reader is lost and the run goes on). The main
// thread, before any other thread exists; once per process (later calls do
// nothing). Throws std::system_error when the thread cannot be started,
// with the signals unblocked again.
void startSignalCleanup();

// Creates a new, empty file for finalName in the same folder, under a name
// of its own (".<name>.mulvex-XXXXXX"), exclusively and without following
// links, with permission bits `mode` (less the umask), and makes it the
// pending output. Returns the open descriptor, or -1 with errno set and
// nothing created. `replace` tells commitPendingOutput whether it may
// replace an entry at finalName. Requires that no output is pending.
int createPendingOutput(const std::string& finalName, bool replace, mode_t mode);

// Whether an output is pending.
bool outputPending();

// How a commit ended.
enum class CommitResult {
  Done,       // the file now stands at its final name
  NameTaken,  // replacing was not allowed and an entry stands there
  Failed,     // the move failed otherwise (errno tells why)
};

// Moves the pending output to its final name: over whatever entry stands
// there (the entry itself, never what a link points to) when replacing was
// allowed, otherwise only while the name is free. On anything but Done the
// temporary file is removed. Afterwards nothing is pending. The output's
// data should be closed (or at least flushed) first.
CommitResult commitPendingOutput();

// Removes the pending output's temporary file; nothing is pending after.
// Does nothing when nothing is pending.
void discardPendingOutput();

}  // namespace mulvex

#endif
