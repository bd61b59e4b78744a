// main.cpp - the program's entry point: parse the command line, then run.
#include <cstdio>
#include <new>
#include <system_error>

#include "cli/options.h"
#include "driver/list_inputs.h"
#include "driver/pending_output.h"
#include "driver/process_inputs.h"
#include "driver/standard_descriptors.h"

int main(int argc, char** argv) {
  // Before anything else opens a file (building the options may already
  // read the system's processor list).
  if (!mulvex::openClosedStandardDescriptors()) return 1;
  mulvex::Options options;
  const mulvex::ParseResult parsed = options.parseArguments(argc, argv);
  if (parsed == mulvex::ParseResult::Rejected) return 1;
  if (parsed == mulvex::ParseResult::Finished) return 0;
  if (options.listMode) return mulvex::listInputs(options);
  // The one fault of a run that is not a failure of an input: the platform
  // refuses the threads (for instance a -p far beyond what the machine can
  // hold). The pools join what they started before the error gets here.
  try {
    // Outputs at names derived from the inputs are removed when a signal
    // ends the run part-way; the watcher is the run's first thread, so every
    // later one inherits the blocked signals. Other outputs (standard
    // output, -o, test mode) are the user's to keep.
    if (options.outputPath.empty()) mulvex::startSignalCleanup();
    return mulvex::processInputs(options);
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "mulvex: cannot start threads: %s\n", error.what());
  } catch (const std::bad_alloc& error) {
    std::fprintf(stderr, "mulvex: cannot start threads: %s\n", error.what());
  }
  return 1;
}
