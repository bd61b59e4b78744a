// streams.h - opening and finishing the two streams of one input: the
// overwrite policy, the protection of the input, and the removal of sources.
//
// Everything here runs on the thread that drives the inputs, while no other
// thread of the input exists. Failures are recorded in state.errors (they
// carry no system error text) and reported by the driver.
#ifndef MULVEX_DRIVER_STREAMS_H
#define MULVEX_DRIVER_STREAMS_H

#include <cstdio>
#include <string>

#include "cli/options.h"
#include "state/shared_state.h"

namespace mulvex {

// Standard input for "-", otherwise the named file opened for binary
// reading. Refused, with null returned and nothing left open:
//  - "Failed to open input file" (errno EBADF) for "-" when descriptor 0 was
//    closed at start-up (driver/standard_descriptors.h);
//  - "Input file is a directory" for a directory;
//  - "Input file is not a regular file" for anything else that is not a
//    regular file (FIFO, device, socket) when the output name is derived
//    from the input: such a file is read only when options.outputPath is
//    set (standard output, -o or test mode), and then opened as named;
//    otherwise it is never opened in a way that could wait for a writer;
//  - "Failed to open input file" when it cannot be opened.
FILE* openInputStream(const Options& options, const std::string& inputName, SharedState& state);

// Standard output for "-", otherwise the output file. Refused, with null
// returned:
//  - "Failed to open output file" (errno EBADF) for "-" (or /dev/stdout,
//    /dev/fd/1, /proc/self/fd/1) when descriptor 1 was closed at start-up
//    (driver/standard_descriptors.h);
//  - "Output file is the input file" when the output names the same regular
//    file as `input` (same device and inode: the same name, a hard link or
//    a symbolic link), with or without -f;
//  - unless -f is set or the name is the discard path, an existing output:
//    "Output file exists" when the log threshold is 1 or lower, the data
//    comes from standard input, or standard input is not a terminal (no
//    question asked, no byte of standard input read; so too when standard
//    error was closed at start-up, where nobody would see the question);
//    otherwise the
//    question "mulvex: %s already exists; do you wish to overwrite (y/n) ? "
//    is asked at level 2 and exactly one byte is read, unbuffered, from
//    descriptor 0: 'y' or 'Y' goes on, anything else or the end of input
//    records "Not overwritten" (the rest of the answer line stays unread);
//  - "Failed to open output file" when it cannot be created or opened.
// A name derived from the input (options.outputPath empty) is never opened:
// the existing entry (file, link, FIFO, device) is found with lstat, a
// directory there, or a name that cannot be looked up (longer than the
// folder allows, under a component that is no folder), is refused ("Failed
// to open output file") before any of the input is read, and the output
// is written into a new pending file beside the name (pending_output.h),
// which finishInput moves to the name. An explicit name (-o) is opened as
// named, as a shell redirection would: only an existing regular file counts
// as an existing output, and -f truncates it.
// A file this call creates gets the source's permission bits (0666 when the
// data comes from standard input) less the umask, and the source's owner and
// group where the process may set them (silently not otherwise; where the
// group stays the process's, its members get no more than others). `input` is
// the open input stream.
FILE* openOutputStream(const Options& options, const std::string& outputName, FILE* input,
                       bool inputIsStdin, SharedState& state);

// Closes a stream (standard ones included, each exactly once) and returns
// whether the close succeeded.
bool closeStream(FILE* stream);

// After the pipeline of the input: when it succeeded, flushes the output,
// gives a regular output file the source's modification time and, when the
// source is to be removed, syncs the output to stable storage; a failure of
// these records "Failed to close output file". Then closes both streams: the
// output's close is always checked ("Failed to close output file") unless
// the input had already failed. When sources are not kept and all went
// well, removes the source ("Failed to close input file", "Failed to remove
// input file"; standard input and inputs that are not regular files have no
// source to remove, which is a failure that touches nothing, and so is a
// name that stands for another file by then than the one that was read).
// An output at a derived name (no -o, not standard output, not the discard
// path) is moved to its name after both closes (before the source is
// removed, and the folder is then synced when the source goes): over the
// entry there when overwriting was allowed, otherwise only while the name is
// free ("Output file exists" when it was taken meanwhile; "Failed to close
// output file" when the move fails otherwise). When the pipeline, the flush
// or the output's close failed, it is removed instead, and whatever stood at
// the name stays untouched. An output named by -o is left as written.
void finishInput(const Options& options, const std::string& inputName,
                 const std::string& outputName, FILE* input, FILE* output, SharedState& state);

}  // namespace mulvex

#endif
