// version.cpp - the version of the library that is linked.
#include "qarn/qarn.h"

extern "C" const char* QARN_versionString(void) { return QARN_VERSION_STRING; }
