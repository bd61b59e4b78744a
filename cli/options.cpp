// options.cpp - the defaults of the options record and the constant paths.
//
// The default thread count is what the platform lets this process use: the
// CPUs of its affinity mask (taskset, a cpuset), further limited by a CPU
// quota of its control groups (cli/cpu_quota.h).
#include "cli/options.h"

#include "cli/cpu_quota.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace mulvex {

const std::string discardPath = "/dev/null";
const std::string compressedSuffix = ".qrn";

namespace {

// The CPUs of the affinity mask, or 0 when it cannot be read.
uint32_t affinityCpuCount() {
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int result = ::sched_getaffinity(0, bytes, set);
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (result == 0) return static_cast<uint32_t>(count);
    if (errno != EINVAL) return 0;  // EINVAL: the mask is larger than the set
  }
  return 0;
}

}  // namespace

uint32_t Options::defaultThreadCount() {
  uint32_t count = affinityCpuCount();
  if (count == 0) count = std::thread::hardware_concurrency();
  if (count == 0) return 0;
  const uint32_t quota = cgroupCpuLimit(readSmallFile("/proc/self/cgroup"), "/sys/fs/cgroup");
  return std::max<uint32_t>(1, std::min(count, quota));
}

Options::Options() : threadCount(defaultThreadCount()) {}

}  // namespace mulvex
