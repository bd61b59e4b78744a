// usage_text.cpp - the help text and the version line of the program.
#include "cli/usage_text.h"

#include "cli/level_limits.h"
#include "qarn/qarn.h"

namespace mulvex {

// Prints the help and version messages, which the parser sends to standard error before the run
// ends with status 0. The help goes out as consecutive writes in display order: fixed text through
// fputs, and the two lines that carry level numbers through fprintf. Nothing is kept between
// calls.
void writeHelp(std::FILE* stream) {
  // The colon of every option line stands in column 26.
  std::fputs(
      "Usage:\n"
      "  mulvex [args] [FILE(s)]\n"
      "Parallel QARN options:\n"
      "  -p, --processes   #    : number of threads to use for (de)compression "
      "(default:<numcpus>)\n"
      "QARN options:\n",
      stream);
  // The casts match the unsigned constants to %d; with 19 and 3 the line ends in "(1-19,
  // default:3)". Options sets its own starting level, so a change to defaultLevel must be made
  // there too.
  std::fprintf(stream, "  -#                     : # compression level (1-%d, default:%d)\n",
               static_cast<int>(defaultMaxLevel), static_cast<int>(defaultLevel));
  // fputs interprets no format, so a percent sign added here would not need doubling.
  std::fputs(
      "  -d, --decompress       : decompression\n"
      "  -o                file : result stored into `file` (only if 1 input file)\n"
      "  -f, --force            : overwrite output without prompting, (de)compress links\n"
      "      --rm               : remove source file(s) after successful (de)compression\n"
      "  -k, --keep             : preserve source file(s) (default)\n"
      "  -h, --help             : display help and exit\n"
      "  -V, --version          : display version number and exit\n"
      "  -v, --verbose          : verbose mode; specify multiple times to increase log level "
      "(default:2)\n"
      "  -q, --quiet            : suppress warnings; specify twice to suppress errors too\n"
      "  -c, --stdout           : write to standard output (even if it is the console)\n"
      "  -r                     : operate recursively on directories\n",
      stream);
  // These are the same two limits the parser checks the level against, without and with --ultra.
  std::fprintf(stream,
               "      --ultra            : enable levels beyond %i, up to %i (requires more "
               "memory)\n",
               static_cast<int>(defaultMaxLevel), QARN_maxCLevel());
  std::fputs(
      "  -C, --check            : integrity check (default)\n"
      "      --no-check         : no integrity check\n"
      "  -t, --test             : test compressed file integrity\n"
      "  --                     : all arguments after \"--\" are treated as files\n",
      stream);
}

void writeVersion(std::FILE* stream) {
  std::fprintf(stream, "MULVEX version: %s.\n", QARN_VERSION_STRING);
}

}  // namespace mulvex
