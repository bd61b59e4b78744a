// Multi-frame output of the binary: the container, independence from the
// thread count, and tar as a client.
#include <gtest/gtest.h>

#include <string>

#include "run_binary.h"

namespace mulvex::testing {
namespace {

// Level 1 cuts frames of 2 MiB.
constexpr size_t kLevelOneFrame = size_t{1} << 21;

TEST(Container, MultiFrameFileDecodesFrameByFrame) {
  ScratchDir dir;
  // 2 * 2097152 + 12345 is 4206649 bytes: two full frames and a third of 12345 bytes.
  const std::string data = sampleData(2 * kLevelOneFrame + 12345, 21);
  writeFile(dir / "a", data);
  const RunResult run = runShell(dir, "MULVEX -1 -vv a");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Chosen frame size: 2097152\n"), std::string::npos);
  std::string why;
  const auto frames = splitAndDecode(readFile(dir / "a.qrn"), kLevelOneFrame, &why);
  ASSERT_TRUE(frames.has_value()) << why;
  ASSERT_EQ(frames->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // substr stops at the end of the data, so the last comparison covers just 12345 bytes.
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
    EXPECT_TRUE((*frames)[i].content == data.substr(i * kLevelOneFrame, kLevelOneFrame))
        << "frame " << i;
  }
}

TEST(Container, ExactMultipleEndsWithAnEmptyFrame) {
  ScratchDir dir;
  const std::string data = sampleData(kLevelOneFrame, 22);
  writeFile(dir / "a", data);
  ASSERT_EQ(runShell(dir, "MULVEX -q -1 a").status, 0);
  std::string why;
  const auto frames = splitAndDecode(readFile(dir / "a.qrn"), kLevelOneFrame, &why);
  ASSERT_TRUE(frames.has_value()) << why;
  // Input of exactly one frame size still gives two frames, the second one empty. Code that
  // derives the frame count from the input size has to allow for it.
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_TRUE((*frames)[0].content == data);
  EXPECT_EQ((*frames)[1].content, "");
}

TEST(Container, OutputIsTheSameForAnyThreadCount) {
  ScratchDir dir;
  writeFile(dir / "a", sampleData(2 * kLevelOneFrame + 999, 23));
  // The input makes three frames, so the counts cover one thread, fewer threads than frames and
  // more threads than frames.
  for (const char* threads : {"1", "2", "8"}) {
    const RunResult run =
        runShell(dir, std::string("MULVEX -q -1 -p") + threads + " -o p" + threads + ".qrn a");
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const std::string one = readFile(dir / "p1.qrn");
  // Without this, three empty outputs would also compare equal.
  EXPECT_FALSE(one.empty());
  EXPECT_TRUE(readFile(dir / "p2.qrn") == one);
  EXPECT_TRUE(readFile(dir / "p8.qrn") == one);
}

TEST(Container, TarCompressesThroughMulvex) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "tree/sub");
  writeFile(dir / "tree/one", sampleData(70000, 24));
  writeFile(dir / "tree/sub/two", sampleData(1000, 25));
  writeFile(dir / "tree/sub/empty", "");
  RunResult run = runShell(dir, "tar -I MULVEX -cf x.tar.qrn tree");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string archive = decodeMulvexFile(dir / "x.tar.qrn");
  // decodeMulvexFile reports bad input as text within its result, so the marker has to be ruled
  // out before the result is used as an archive.
  ASSERT_EQ(archive.find("<not a mulvex file"), std::string::npos) << archive;
  writeFile(dir / "x.tar", archive);
  // Unpacking into a separate directory leaves the original tree untouched for diff, which also
  // reports files present on one side only.
  std::filesystem::create_directory(dir / "out");
  run = runShell(dir, "tar -xf x.tar -C out && diff -r tree out/tree");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
}  // namespace mulvex::testing
