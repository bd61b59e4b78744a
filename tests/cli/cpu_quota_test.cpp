// The CPU quota of control groups, read from folder trees laid out as the
// platform mounts them, and the default thread count of the real binary
// under an affinity mask.
#include "cli/cpu_quota.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "tests/e2e/run_binary.h"

namespace mulvex {
namespace {

// Quota cases pair the text of a group list with small files written under a scratch root, and
// cgroupCpuLimit() is given both, so the result does not depend on the machine's own groups. The
// thread count tests do use the machine: they read the affinity mask of this process, and
// firstCpus() picks CPUs from it to start the binary on.
struct QuotaCase {
  const char* name;
  std::string groups;                                      // /proc/self/cgroup
  std::vector<std::pair<std::string, std::string>> files;  // under the mount root
  uint32_t expected;
};

TEST(CpuQuota, ReadsTheQuotaOfTheGroupAndItsParents) {
  // The expected values are quota divided by period, rounded up, with the smallest along the path
  // winning. 150000 over 100000 is 1.5 and gives 2; 50000 over 100000 gives 1, not 0; a group
  // allowed 4 under a parent allowed 3 gives 3.
  const std::vector<QuotaCase> cases = {
      {"v2, no quota",
       "0::/user.slice/a\n",
       {{"user.slice/a/cpu.max", "max 100000\n"}},
       kNoCpuLimit},
      {"v2, own quota rounded up", "0::/a\n", {{"a/cpu.max", "150000 100000\n"}}, 2},
      {"v2, a parent's quota is smaller",
       "0::/a/b\n",
       {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 in a container's namespace", "0::/\n", {{"cpu.max", "100000 100000\n"}}, 1},
      {"v2 beside v1 hierarchies",
       "1:cpu,cpuacct:/\n0::/s\n",
       {{"unified/s/cpu.max", "50000 100000\n"}},
       1},
      {"v1, quota of -1 is none",
       "4:cpu,cpuacct:/x\n",
       {{"cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       kNoCpuLimit},
      {"v1, a container's group not shown: the mount's own quota",
       "4:cpu,cpuacct:/docker/abc\n",
       {{"cpu/cpu.cfs_quota_us", "250000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, other controllers are not read",
       "5:memory:/m\n",
       {{"memory/m/cpu.cfs_quota_us", "100000\n"}, {"memory/m/cpu.cfs_period_us", "100000\n"}},
       kNoCpuLimit},
      {"garbage in the files is no limit", "0::/g\n", {{"g/cpu.max", "nonsense\n"}}, kNoCpuLimit},
      {"no groups at all", "", {}, kNoCpuLimit},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so files of an earlier case cannot supply a quota to a later one.
    testing::ScratchDir root;
    for (const auto& [path, content] : c.files) {
      const std::filesystem::path file = root / path;
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream is closed at the end of this statement, so the content is written out
      // before the limit is read.
      std::ofstream(file) << content;
    }
    EXPECT_EQ(cgroupCpuLimit(c.groups, root.path()), c.expected);
  }
}

// The first `count` CPUs this process may run on, as a taskset list.
std::string firstCpus(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    // CPU numbers need not start at 0 or be adjacent: with a mask of 2, 3 and 5, a count of 2
    // gives "2,3".
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
    --count;
  }
  // A count still above 0 means the mask has too few CPUs; the empty list tells the caller to
  // leave that size out.
  return count == 0 ? list : "";
}

TEST(DefaultThreadCount, IsAtLeastOneAndAtMostTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const uint32_t count = Options::defaultThreadCount();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, static_cast<uint32_t>(CPU_COUNT(&set)));
}

TEST(DefaultThreadCount, FollowsTheAffinityMask) {
  if (std::system("taskset -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  testing::ScratchDir dir;
  testing::writeFile(dir / "a", "data\n");
  for (int cpus : {1, 2}) {
    const std::string list = firstCpus(cpus);
    // On a machine that allows one CPU, only the run with a single CPU takes place.
    if (list.empty()) continue;
    SCOPED_TRACE(list);
    const testing::RunResult run =
        testing::runShell(dir, "taskset -c " + list + " MULVEX -vvv -c a");
    EXPECT_EQ(run.status, 0) << run.err;
    // The whole line is matched up to its newline, so the singular "thread" is checked as well as
    // the number.
    const std::string line = cpus == 1 ? "Using up to 1 thread\n" : "Using up to 2 threads\n";
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    // An explicit count stays as given.
    const testing::RunResult fixed =
        testing::runShell(dir, "taskset -c " + list + " MULVEX -vvv -p5 -c a");
    // Five is more than either mask allows, so this line can appear only if the mask does not cap
    // the option.
    EXPECT_NE(fixed.err.find("Using up to 5 threads\n"), std::string::npos) << fixed.err;
  }
}

}  // namespace
}  // namespace mulvex
