// standard_descriptors.h - standard input, output and error as the process
// found them at its start.
//
// A descriptor among 0, 1 and 2 that was closed when the process started is
// opened on /dev/null, so that no file opened later takes its number (a
// question would read its answer from the data, messages would land inside
// an output). Such a descriptor is no stream the user gave: a run that
// would read its input from it or write its output to it fails instead of
// reading nothing or writing into /dev/null.
#ifndef MULVEX_DRIVER_STANDARD_DESCRIPTORS_H
#define MULVEX_DRIVER_STANDARD_DESCRIPTORS_H

namespace mulvex {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, lowest
// first, and remembers which were. Returns false when that cannot be done.
// The main thread, before anything else opens a file.
bool openClosedStandardDescriptors();

// Whether descriptor fd (0, 1 or 2) was closed when the process started and
// now stands on /dev/null. Any thread, after the call above.
bool standardDescriptorWasClosed(int fd);

}  // namespace mulvex

#endif
