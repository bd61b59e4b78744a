// options.cpp - the defaults of the options record and the constant paths.
#include "cli/options.h"

#include <thread>

namespace mulvex {

const std::string discardPath = "/dev/null";
const std::string compressedSuffix = ".qrn";

uint32_t Options::defaultThreadCount() { return std::thread::hardware_concurrency(); }

Options::Options() : threadCount(defaultThreadCount()) {}

}  // namespace mulvex
