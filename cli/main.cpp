// main.cpp - the program's entry point: parse the command line, then run.
#include "cli/options.h"

int main(int argc, char** argv) {
  mulvex::Options options;
  const mulvex::ParseResult parsed = options.parseArguments(argc, argv);
  if (parsed == mulvex::ParseResult::Rejected) return 1;
  if (parsed == mulvex::ParseResult::Finished) return 0;
  return 0;  // the run over the inputs is not wired in yet
}
