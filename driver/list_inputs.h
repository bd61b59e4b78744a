// list_inputs.h - the listing (-l): what each .qrn input holds, in the
// columns of xz -l, without decoding where the sizes are recorded.
#ifndef MULVEX_DRIVER_LIST_INPUTS_H
#define MULVEX_DRIVER_LIST_INPUTS_H

#include <cstdio>

#include "cli/options.h"

namespace mulvex {

// Lists options.inputPaths ("-": standard input) on `out`: a heading, one
// row per input (frames, compressed and uncompressed size, ratio, check,
// name), a note under any input some of whose frames had to be decoded
// because their uncompressed size is not recorded, and a totals row when
// more than one input was listed. With a log level of 3 or more each input
// is followed by its frames, with exact byte counts. An input that cannot
// be opened or read, is not Qarn data or is cut short gets the failure
// report "mulvex: <name>: <reason>.\n" on standard error (level 1; at level
// 3 the system's reason follows for a failed system call) and no row.
// Returns 0 when every input was listed, 1 otherwise. Main thread.
int listInputs(const Options& options, FILE* out = stdout);

}  // namespace mulvex

#endif
