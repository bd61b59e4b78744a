// handle_one_input.h - the parallel pipeline of one input.
#ifndef MULVEX_DRIVER_HANDLE_ONE_INPUT_H
#define MULVEX_DRIVER_HANDLE_ONE_INPUT_H

#include <cstdio>
#include <string>

#include "cli/options.h"
#include "state/shared_state.h"

namespace mulvex {

// Runs one input from `input` to `output` (both open; closing them is the
// caller's business): threadCount workers, one producer thread (compression
// or decompression by options.decompressMode) and the writer on the calling
// thread, meeting through a queue of frames bounded to threadCount + 1.
// Returns once every thread of the input has been joined. Failures are in
// state.errors; when there is none, writes the summary line at level 2
// (names "-" shown as "stdin" and "stdout"). Throws std::system_error when
// its threads cannot be started (nothing of the input is then running).
// Called by processInputs on the thread that drives the inputs.
void handleOneInput(const Options& options, const std::string& inputName, FILE* input,
                    const std::string& outputName, FILE* output, SharedState& state);

}  // namespace mulvex

#endif
