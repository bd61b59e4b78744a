// cpu_quota.h - how many CPUs the control groups of this process allow.
//
// A CPU quota (a container's --cpus, a systemd CPUQuota=) is read from the
// cgroup v2 file cpu.max ("max 100000" or "200000 100000") or the v1 files
// cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1 is none), in the
// process's own group and in each group above it up to the mount, the
// smallest one winning. A quota of q microseconds per period p allows q / p
// CPUs, rounded up. Groups the mount does not show (a container's view of a
// host path) are skipped; a missing or unreadable file is no limit.
#ifndef MULVEX_CLI_CPU_QUOTA_H
#define MULVEX_CLI_CPU_QUOTA_H

#include <cstdint>
#include <limits>
#include <string>

namespace mulvex {

// No quota is set.
constexpr uint32_t kNoCpuLimit = std::numeric_limits<uint32_t>::max();

// The CPUs allowed by the groups listed in `groups` (the text of
// /proc/self/cgroup: "id:controllers:path" lines; "0::path" for the unified
// hierarchy), with the hierarchies mounted under mountRoot the usual ways
// (v2 at mountRoot or mountRoot/unified, v1 cpu at mountRoot/<controllers>,
// mountRoot/cpu or mountRoot/cpu,cpuacct). kNoCpuLimit when none is set.
uint32_t cgroupCpuLimit(const std::string& groups, const std::string& mountRoot);

// The whole content of a small file (its first 4 KiB: the files above are a
// line each), or "" when it cannot be read.
std::string readSmallFile(const std::string& path);

}  // namespace mulvex

#endif
