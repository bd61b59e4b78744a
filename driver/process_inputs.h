// process_inputs.h - the run over all inputs of one invocation.
#ifndef MULVEX_DRIVER_PROCESS_INPUTS_H
#define MULVEX_DRIVER_PROCESS_INPUTS_H

#include <string>

#include "cli/options.h"
#include "state/shared_state.h"

namespace mulvex {

// Handles options.inputPaths one after another, in list order: opens the
// input, derives the output name, opens the output, runs the pipeline,
// closes both and reports the input's failure, if any. Returns 0 when every
// input succeeded, 1 otherwise. Needs a command line accepted by the parser.
// Throws std::system_error (or std::bad_alloc) when threads cannot be
// started; the caller ends the run. Called once, by main, on its thread.
int processInputs(const Options& options);

// The end of every pass: when the input recorded a failure, sets runResult
// to 1, empties the slot and writes "mulvex: <input>: <message>.\n" at level
// 1. Does nothing when the input succeeded. The driving thread, after every
// thread of the input has been joined.
void reportInputError(SharedState& state, int& runResult, const std::string& inputName);

}  // namespace mulvex

#endif
