// options.cpp - the defaults of the options record and the constant paths.
#include "cli/options.h"

#include <thread>

namespace mulvex {

const std::string discardPath = "/dev/null";
const std::string compressedSuffix = ".qrn";

Options::Options() : threadCount(std::thread::hardware_concurrency()) {}

}  // namespace mulvex
