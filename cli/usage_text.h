// usage_text.h - the help text and the version line of the program. Both
// are written by the parser on the main thread and cannot fail in a way the
// caller could act on (stdio errors are ignored).
#ifndef MULVEX_CLI_USAGE_TEXT_H
#define MULVEX_CLI_USAGE_TEXT_H

#include <cstdio>

namespace mulvex {

// Writes the help text (22 lines) to stream. The level numbers shown are
// the fixed default maximum and default level and the library's maximum
// level, not values set by earlier options.
void writeHelp(std::FILE* stream);

// Writes "MULVEX version: <v>.\n" to stream, with the version of the Qarn
// headers the program was built with.
void writeVersion(std::FILE* stream);

}  // namespace mulvex

#endif
