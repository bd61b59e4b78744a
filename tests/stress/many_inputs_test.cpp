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
