// standard_descriptors.h - standard input, output and error as the process
// found them at its start.
//
// A descriptor among 0, 1 and 2 that was closed when the process started
// gets a stand-in (an empty file that cannot be written, or /dev/null where
// none can be made), so that no file opened later takes its number (a
// question would read its answer from the data, messages would land inside
// an output). Such a descriptor is no stream the user gave: a run that
// would read its input from it or write its output to it, under any name,
// fails instead of reading nothing or writing into nothing.
#ifndef MULVEX_DRIVER_STANDARD_DESCRIPTORS_H
#define MULVEX_DRIVER_STANDARD_DESCRIPTORS_H

#include <sys/stat.h>

namespace mulvex {

// Opens a stand-in on each of descriptors 0, 1 and 2 that is closed, lowest
// first, and remembers which were. Returns false when that cannot be done.
// The main thread, before anything else opens a file.
bool openClosedStandardDescriptors();

// Whether descriptor fd (0, 1 or 2) was closed when the process started and
// now holds a stand-in. Any thread, after the call above.
bool standardDescriptorWasClosed(int fd);

// Whether `status` (of a file about to be read or written) is that of a
// stand-in, reached through a name such as /dev/stdout, /proc/self/fd/1 or
// a link to one. Always false where /dev/null stands in, which the user may
// name on purpose. Any thread, after the call above.
bool isClosedDescriptorStandIn(const struct stat& status);

}  // namespace mulvex

#endif
