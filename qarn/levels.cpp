// levels.cpp - the compression levels and their parameters.
#include "qarn/qarn.h"

namespace {
constexpr int kMaxLevel = 22;
}

extern "C" int QARN_maxCLevel(void) { return kMaxLevel; }
extern "C" int QARN_minCLevel(void) { return 1; }
