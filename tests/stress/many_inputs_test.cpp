// Stress: one run of the binary over a tree of dozens of small files and a
// few multi-frame ones ("-r"), with 1, 2, 3, 8 and 64 worker threads, and one
// failing input in the middle of the list. Every good input must come back
// exactly, the failing one must be reported once under its own name, the
// exit status must be 1, and nothing may hang or report a race (this suite
// also runs under the thread sanitizer). The compressed files must be the
// same whatever the number of threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/faults/run_process.h"
#include "tests/support/sanitized.h"

namespace mulvex::faults {
namespace {

namespace fs = std::filesystem;

// Under a sanitizer every byte costs many times more: the multi-frame inputs
// are then cut to two and three frames.
using mulvex::testing::kSanitized;

// Highly repetitive text: multi-frame inputs that stay quick to compress.
std::string repetitiveText(size_t size, unsigned seed) {
  const std::string base = sampleText(5000, seed);
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i) {
    text += base.substr(i % 3000);
    text += std::to_string(i);
  }
  text.resize(size);
  return text;
}

// name -> content of every good input of the tree.
std::map<std::string, std::string> makeTree(const TempDir& dir) {
  std::map<std::string, std::string> files;
  const char* const folders[] = {"t", "t/a", "t/a/deep", "t/b", "t/m", "t/z"};
  for (const char* folder : folders) fs::create_directories(dir / folder);
  for (unsigned i = 0; i < 36; ++i) {
    const std::string name = std::string(folders[i % 6]) + "/f" + std::to_string(i);
    const size_t size = i == 0 ? 0 : (size_t{1} << (i % 18)) + i * 37;
    files[name] = sampleText(size, i);
  }
  // Three frames at -1 (two under a sanitizer); two frames, the last of 1 byte.
  files["t/big1"] = repetitiveText(kSanitized ? (size_t{2} << 20) + 12345 : (size_t{9} << 19), 1);
  files["t/b/big2"] = repetitiveText((size_t{2} << 20) + 1, 2);
  for (const auto& [name, content] : files) writeFile(dir / name, content);
  return files;
}

std::vector<std::string> listFiles(const std::string& root, const std::string& suffix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file() && path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(path);
    }
  }
  return found;
}

void expectOneReport(const ProcessResult& r, const std::string& line) {
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0) << r.describe();
  EXPECT_FALSE(r.reportsCrash()) << r.describe();
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, line) << r.describe();
}

TEST(Stress, ManyInputsWithEveryThreadCountAndOneFailure) {
  std::map<std::string, std::string> firstCompressed;  // from the first thread count
  size_t inputs = 0;
  for (const unsigned threads : {1u, 2u, 3u, 8u, 64u}) {
    SCOPED_TRACE("-p" + std::to_string(threads));
    TempDir dir("mulvex-stress");
    const std::map<std::string, std::string> files = makeTree(dir);
    // Compressing t/m/bad fails: its output name is taken by a directory.
    writeFile(dir / "t/m/bad", "this input cannot be written out");
    fs::create_directories(dir / "t/m/bad.qrn");

    const std::string p = "-p" + std::to_string(threads);
    const ProcessResult compress =
        runProcess(dir.path(), MULVEX_BINARY, {"-1", "-f", "-r", p, "t"}, {}, "/dev/null", 120);
    expectOneReport(compress, "mulvex: t/m/bad: Failed to open output file.\n");
    for (const auto& [name, content] : files) {
      const std::string packed = readFile(dir / (name + ".qrn"));
      ASSERT_TRUE(pathExists(dir / (name + ".qrn"))) << name;
      EXPECT_EQ(readFile(dir / name), content) << name << ": source changed";
      if (firstCompressed.count(name) == 0) {
        firstCompressed[name] = packed;
      } else {
        EXPECT_TRUE(firstCompressed[name] == packed) << name << ": differs between thread counts";
      }
    }

    // Decompress everything back in place of the removed sources, with a
    // damaged file among the inputs; good inputs lose their .qrn (--rm).
    for (const auto& [name, content] : files) fs::remove(dir / name);
    fs::remove(dir / "t/m/bad");
    fs::remove(dir / "t/m/bad.qrn");
    std::string damaged = readFile(dir / "t/big1.qrn");
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    writeFile(dir / "t/m/damaged.qrn", damaged);

    const ProcessResult decompress = runProcess(
        dir.path(), MULVEX_BINARY, {"-d", "-f", "--rm", "-r", p, "t"}, {}, "/dev/null", 120);
    // The library names the damage; the line names the input.
    EXPECT_EQ(decompress.err.rfind("mulvex: t/m/damaged.qrn: ", 0), 0u) << decompress.describe();
    EXPECT_EQ(decompress.err.find('\n'), decompress.err.size() - 1) << decompress.describe();
    expectOneReport(decompress, decompress.err);
    for (const auto& [name, content] : files) {
      EXPECT_TRUE(readFile(dir / name) == content) << name << ": not restored exactly";
      EXPECT_FALSE(pathExists(dir / (name + ".qrn"))) << name << ": source not removed";
    }
    EXPECT_EQ(readFile(dir / "t/m/damaged.qrn"), damaged) << "the damaged source was touched";
    EXPECT_EQ(listFiles(dir / "t", ".qrn").size(), 1u);
    inputs += 2 * (files.size() + 1);
  }
  std::printf("stressed %zu inputs over thread counts 1, 2, 3, 8 and 64\n", inputs);
}

// Hundreds of inputs in one run, on threads kept from one input to the
// next: every damaged input (its checksum, found only when its job ends, or
// a byte in the middle) is reported once under its own name and no other
// input is charged with a failure; every good input comes back exactly.
TEST(Stress, HundredsOfInputsOnKeptThreadsChargeEveryFailureToItsOwnInput) {
  const unsigned count = kSanitized ? 120 : 400;
  for (const unsigned threads : {1u, 4u, 15u}) {
    SCOPED_TRACE("-p" + std::to_string(threads));
    TempDir dir("mulvex-stress");
    fs::create_directories(dir / "m");
    std::map<std::string, std::string> files;
    for (unsigned i = 0; i < count; ++i) {
      const std::string name = "m/f" + std::to_string(1000 + i);
      files[name] = sampleText(i % 7 == 0 ? 0 : (i * 7919) % 60000 + 1, i);
      writeFile(dir / name, files[name]);
    }
    const std::string p = "-p" + std::to_string(threads);
    const ProcessResult compress =
        runProcess(dir.path(), MULVEX_BINARY, {"-1", "-q", "-r", "--rm", p, "m"}, {}, "/dev/null",
                   300);
    ASSERT_TRUE(compress.exitedWith(0)) << compress.describe();

    std::set<std::string> damaged;
    std::string expectedErr;
    for (unsigned i = 3; i < count; i += 37) {
      const std::string name = "m/f" + std::to_string(1000 + i);
      if (files[name].empty()) continue;
      std::string packed = readFile(dir / (name + ".qrn"));
      const size_t at = i % 2 == 0 ? packed.size() - 1 : packed.size() / 2;
      packed[at] = static_cast<char>(packed[at] ^ 0x21);
      writeFile(dir / (name + ".qrn"), packed);
      damaged.insert(name + ".qrn");
    }
    const ProcessResult decompress =
        runProcess(dir.path(), MULVEX_BINARY, {"-d", "-q", "-r", "-f", p, "m"}, {}, "/dev/null",
                   300);
    EXPECT_FALSE(decompress.timedOut);
    EXPECT_FALSE(decompress.reportsCrash()) << decompress.describe();
    EXPECT_EQ(decompress.status, 1) << decompress.describe();
    std::set<std::string> reported;
    std::istringstream lines(decompress.err);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t colon = line.find(':', 8);
      ASSERT_EQ(line.rfind("mulvex: ", 0), 0u) << line;
      ASSERT_NE(colon, std::string::npos) << line;
      EXPECT_TRUE(reported.insert(line.substr(8, colon - 8)).second) << "reported twice: " << line;
    }
    EXPECT_EQ(reported, damaged);
    for (const auto& [name, content] : files) {
      if (damaged.count(name + ".qrn") == 1) continue;
      EXPECT_TRUE(readFile(dir / name) == content) << name << ": not restored exactly";
    }
  }
}

// Many frames in flight: a multi-frame input through pipes with many more
// workers than frames and with fewer, checked end to end.
TEST(Stress, StandardStreamsWithManyAndFewWorkers) {
  TempDir dir("mulvex-stress");
  // Six frames at -1, three under a sanitizer.
  const std::string data =
      repetitiveText(kSanitized ? (size_t{5} << 20) : (size_t{11} << 20) + 7, 9);
  writeFile(dir / "in", data);
  for (const unsigned threads : {1u, 3u, 64u}) {
    SCOPED_TRACE("-p" + std::to_string(threads));
    const std::string p = "-p" + std::to_string(threads);
    const ProcessResult packed =
        runProcess(dir.path(), MULVEX_BINARY, {"-1", "-q", "-c", p}, {}, dir / "in", 120);
    ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
    writeFile(dir / "in.qrn", packed.out);
    const ProcessResult unpacked =
        runProcess(dir.path(), MULVEX_BINARY, {"-d", "-q", "-c", p}, {}, dir / "in.qrn", 120);
    ASSERT_TRUE(unpacked.exitedWith(0)) << unpacked.describe();
    EXPECT_TRUE(unpacked.out == data);
  }
}

}  // namespace
}  // namespace mulvex::faults
