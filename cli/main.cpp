// main.cpp - the program's entry point: parse the command line, then run.
#include <cstdio>
#include <new>
#include <system_error>

#include "cli/options.h"
#include "driver/process_inputs.h"

int main(int argc, char** argv) {
  mulvex::Options options;
  const mulvex::ParseResult parsed = options.parseArguments(argc, argv);
  if (parsed == mulvex::ParseResult::Rejected) return 1;
  if (parsed == mulvex::ParseResult::Finished) return 0;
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
