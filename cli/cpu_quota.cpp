// cpu_quota.cpp - the CPU quota of the process's control groups.
#include "cli/cpu_quota.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mulvex {
namespace {

// CPUs allowed by a quota of `quota` per `period` (both positive).
uint32_t cpusOfQuota(double quota, double period) {
  if (!(quota > 0) || !(period > 0)) return kNoCpuLimit;
  const double cpus = std::ceil(quota / period);
  return cpus >= static_cast<double>(kNoCpuLimit) ? kNoCpuLimit : static_cast<uint32_t>(cpus);
}

// The quota in one cgroup v2 folder ("max 100000" or "200000 100000").
uint32_t quotaV2(const std::string& folder) {
  const std::string text = readSmallFile(folder + "/cpu.max");
  double quota = 0;
  double period = 0;
  if (std::sscanf(text.c_str(), "%lf %lf", &quota, &period) != 2) return kNoCpuLimit;
  return cpusOfQuota(quota, period);
}

// The quota in one cgroup v1 cpu folder (a quota of -1 is none).
uint32_t quotaV1(const std::string& folder) {
  double quota = 0;
  double period = 0;
  if (std::sscanf(readSmallFile(folder + "/cpu.cfs_quota_us").c_str(), "%lf", &quota) != 1 ||
      std::sscanf(readSmallFile(folder + "/cpu.cfs_period_us").c_str(), "%lf", &period) != 1) {
    return kNoCpuLimit;
  }
  return cpusOfQuota(quota, period);
}

// The smallest quota of the group at `group` (a path inside the hierarchy
// mounted at `root`) and of every group above it, up to the mount itself.
// Groups the mount does not show (a container's view) are skipped.
uint32_t smallestQuota(const std::string& root, std::string group,
                       uint32_t (*quotaOf)(const std::string&)) {
  uint32_t smallest = kNoCpuLimit;
  for (;;) {
    smallest = std::min(smallest, quotaOf(root + group));
    if (group.empty() || group == "/") return smallest;
    const size_t slash = group.rfind('/');
    group.resize(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace

std::string readSmallFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::string();
  char buffer[4096];
  const size_t got = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  return std::string(buffer, got);
}

uint32_t cgroupCpuLimit(const std::string& groups, const std::string& mountRoot) {
  uint32_t limit = kNoCpuLimit;
  size_t start = 0;
  while (start < groups.size()) {
    size_t end = groups.find('\n', start);
    if (end == std::string::npos) end = groups.size();
    const std::string line = groups.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      // The unified hierarchy: mounted alone, or beside v1 ones.
      for (const std::string& root : {mountRoot, mountRoot + "/unified"}) {
        limit = std::min(limit, smallestQuota(root, path, quotaV2));
      }
      continue;
    }
    // A v1 hierarchy holding the cpu controller ("cpu" or "cpu,cpuacct").
    bool hasCpu = false;
    for (size_t at = 0; at <= controllers.size();) {
      size_t comma = controllers.find(',', at);
      if (comma == std::string::npos) comma = controllers.size();
      if (controllers.compare(at, comma - at, "cpu") == 0) hasCpu = true;
      at = comma + 1;
    }
    if (!hasCpu) continue;
    const std::string roots[] = {mountRoot + "/" + controllers, mountRoot + "/cpu",
                                 mountRoot + "/cpu,cpuacct"};
    for (size_t i = 0; i < 3; ++i) {
      if (std::find(roots, roots + i, roots[i]) != roots + i) continue;  // read already
      limit = std::min(limit, smallestQuota(roots[i], path, quotaV1));
    }
  }
  return limit;
}

}  // namespace mulvex
