// process_inputs.cpp - the run over inputs.
#include "driver/process_inputs.h"

#include <cstring>

#include "driver/handle_one_input.h"
#include "driver/pending_output.h"
#include "driver/streams.h"

namespace mulvex {
namespace {

// One pass of the run, up to (not including) its report.
void processOneInput(const Options& options, const std::string& inputName, SharedState& state) {
  FILE* input = openInputStream(options, inputName, state);
  if (input == nullptr) return;
  const std::string outputName = options.outputPathFor(inputName);
  if (!state.errors.require(!outputName.empty(), "Input file does not have extension .qrn")) {
    closeStream(input);
    return;
  }
  FILE* output = openOutputStream(options, outputName, input, inputName == "-", state);
  if (output == nullptr) {
    closeStream(input);
    return;
  }
  try {
    handleOneInput(options, inputName, input, outputName, output, state);
  } catch (...) {
    // The run ends (threads could not be started): nothing of this input
    // may stay behind under the output's name or a temporary one.
    closeStream(output);
    closeStream(input);
    discardPendingOutput();
    throw;
  }
  finishInput(options, inputName, outputName, input, output, state);
}

}  // namespace

void reportInputError(SharedState& state, int& runResult, const std::string& inputName) {
  if (!state.errors.failed()) return;
  runResult = 1;
  const ErrorSlot::Failure failure = state.errors.takeFailure();
  state.logWriter.write(1, "mulvex: %s: %s.\n", inputName.c_str(), failure.message.c_str());
  // At -v, the system's own reason for a failed system call.
  if (failure.systemError != 0) {
    const std::string& path = failure.systemPath.empty() ? inputName : failure.systemPath;
    state.logWriter.write(3, "mulvex: %s: %s\n", path.c_str(), std::strerror(failure.systemError));
  }
}

int processInputs(const Options& options) {
  int runResult = 0;
  SharedState state(options);
  if (!options.inputPaths.empty()) {
    state.logWriter.write(3, "Using up to %u thread%s\n", options.threadCount,
                          options.threadCount == 1 ? "" : "s");
  }
  for (const std::string& inputName : options.inputPaths) {
    processOneInput(options, inputName, state);
    reportInputError(state, runResult, inputName);
  }
  return runResult;
}

}  // namespace mulvex
