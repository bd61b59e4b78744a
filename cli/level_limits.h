// level_limits.h - the compression levels the command line accepts without
// "--ultra", shared by the parser and the help text.
#ifndef MULVEX_CLI_LEVEL_LIMITS_H
#define MULVEX_CLI_LEVEL_LIMITS_H

#include <cstdint>

namespace mulvex {

// Highest level without "--ultra"; higher ones need larger windows.
constexpr uint32_t defaultMaxLevel = 19;
// The level used when none is given.
constexpr uint32_t defaultLevel = 3;

}  // namespace mulvex

#endif
