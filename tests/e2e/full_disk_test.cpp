// A real full file system: a small tmpfs mounted for the test in a mount
// namespace of its own, so nothing outlives the test process. Writing onto
// it runs out of space part way; the input fails, its source stays, its
// partial output goes, and the next input of the same run still succeeds.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "run_binary.h"

namespace mulvex::testing {
namespace {

// Mounts a tmpfs of `size` (a mount option such as "640k") on `dir`, in a
// private mount namespace of this process; its children see it too.
// Returns "" on success, or why it was not possible.
std::string mountSmallTmpfs(const std::string& dir, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  const std::string options = "size=" + size + ",mode=0755";
  if (::mount("mulvex-test", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return "";
}

std::string noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(FullDisk, OutputThatDoesNotFitFailsKeepsItsSourceAndTheRunGoesOn) {
  struct Case {
    const char* name;
    const char* command;
    const char* big;    // the input that does not fit once written out
    const char* small;  // the next input, which does
    const char* bigOutput;
    const char* smallOutput;
  };
  const Case cases[] = {
      {"compress", "MULVEX -q -1 -p2 --rm big small", "big", "small", "big.qrn", "small.qrn"},
      {"decompress", "MULVEX -q -d -p2 --rm big.qrn small.qrn", "big.qrn", "small.qrn", "big",
       "small"},
  };
  // 512 KiB of noise stores as about 512 KiB: beside its source on a tmpfs of
  // 640 KiB it cannot fit. 4 MiB of a repeated stretch of text packs to a
  // few KiB, and unpacked cannot fit either.
  const std::string bigPlain = noise(512 * 1024, 3);
  std::string bigText;
  const std::string stretch = sampleData(1500, 5);
  while (bigText.size() < (4u << 20)) bigText += stretch;
  const std::string smallPlain = sampleData(4096, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const bool compress = std::string(c.name) == "compress";
    // The packed forms are made off the small disk, then copied onto it.
    ScratchDir packer;
    std::string bigInput = compress ? bigPlain : bigText;
    std::string smallInput = smallPlain;
    if (!compress) {
      writeFile(packer / "big", bigText);
      writeFile(packer / "small", smallPlain);
      ASSERT_EQ(runShell(packer, "MULVEX -q big small").status, 0);
      bigInput = readFile(packer / "big.qrn");
      smallInput = readFile(packer / "small.qrn");
    }
    // The disk is a folder of the scratch directory, which keeps the
    // captured standard streams off it.
    const std::string disk = dir / "disk";
    ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
    if (const std::string why = mountSmallTmpfs(disk, "640k"); !why.empty()) {
      GTEST_SKIP() << "no small tmpfs to fill (mounting needs root): " << why;
    }
    writeFile(disk + "/" + c.big, bigInput);
    writeFile(disk + "/" + c.small, smallInput);

    const RunResult run = runShell(dir, std::string("cd disk && ") + c.command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string("mulvex: ") + c.big + ": Failed to write output.\n");
    const std::string at = disk + "/";
    EXPECT_EQ(readFile(at + c.big), bigInput) << "the source is kept even with --rm";
    EXPECT_FALSE(exists(at + c.bigOutput)) << "no partial output is left";
    EXPECT_FALSE(exists(at + c.small)) << "the next input succeeded and was removed";
    const std::string smallResult = readFile(at + c.smallOutput);
    EXPECT_EQ(compress ? decodeMulvexFile(at + c.smallOutput) : smallResult, smallPlain);
    ASSERT_EQ(::umount(disk.c_str()), 0) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace mulvex::testing
