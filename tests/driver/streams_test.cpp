// The overwrite question in process: asked on a terminal, it takes exactly
// one byte of standard input; elsewhere no byte is read.
#include "driver/streams.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/pseudo_terminal.h"

namespace mulvex {
namespace {

// Descriptor 0 replaced for the object's lifetime.
class StandardInputFrom {
 public:
  // The initializer saves the old descriptor 0 before dup2 replaces it. `fd` itself stays open and
  // remains the caller's to close.
  explicit StandardInputFrom(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StandardInputFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved_ a second time.
  StandardInputFrom(const StandardInputFrom&) = delete;
  StandardInputFrom& operator=(const StandardInputFrom&) = delete;

 private:
  int saved_;
};

class OpenOutputStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a modifiable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mulvex-streams-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    // Each temporary stream closes at the end of its statement, so the contents are in the file
    // before a test opens it.
    std::ofstream(dir + "/in") << "input";
    std::ofstream(dir + "/out") << "old";
    options.decompressMode = true;  // no compression streams needed
    options.logLevel = 2;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir;
  Options options;
};

TEST_F(OpenOutputStream, ReadsOnlyTheFirstCharacterOfTheAnswer) {
  testing::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  // Typed before the question is asked, so the answer is already waiting when it is read.
  ASSERT_TRUE(terminal.type("yes\nnext line\n"));
  // Declared after `terminal` and so destroyed first: descriptor 0 is restored while the terminal
  // object still exists.
  StandardInputFrom terminalInput(terminal.slave());

  SharedState state(options);
  FILE* input = std::fopen((dir + "/in").c_str(), "rb");
  ASSERT_NE(input, nullptr);
  ::testing::internal::CaptureStderr();
  FILE* output = openOutputStream(options, dir + "/out", input, false, state);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(output, nullptr);
  EXPECT_FALSE(state.errors.failed());
  EXPECT_EQ(log, "mulvex: " + dir + "/out already exists; do you wish to overwrite (y/n) ? ");
  // Only "y" is gone. A buffered read would have taken more of the typed text with it.
  EXPECT_EQ(terminal.unread(), "es\nnext line\n");
  std::fclose(output);
  std::fclose(input);
}

TEST_F(OpenOutputStream, ReadsNothingWhenStandardInputIsNoTerminal) {
  std::ofstream(dir + "/answer") << "yes\n";
  FILE* answer = std::fopen((dir + "/answer").c_str(), "rb");
  ASSERT_NE(answer, nullptr);
  {
    // Descriptor 0 now shares its file offset with `answer`, so reading the four bytes of "yes\n"
    // would move it from 0 to 4. The inner scope restores standard input before `answer` is
    // closed.
    StandardInputFrom fileInput(::fileno(answer));
    SharedState state(options);
    FILE* input = std::fopen((dir + "/in").c_str(), "rb");
    ASSERT_NE(input, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(openOutputStream(options, dir + "/out", input, false, state), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.errors.take(), "Output file exists");
    std::fclose(input);
    // The shared file offset has not moved: not one byte was read.
    EXPECT_EQ(::lseek(STDIN_FILENO, 0, SEEK_CUR), 0);
  }
  std::fclose(answer);
  // A refusal must leave the existing file alone; had it been truncated, getline would give an
  // empty string here.
  std::ifstream old(dir + "/out");
  std::string content;
  std::getline(old, content);
  EXPECT_EQ(content, "old");
}

}  // namespace
}  // namespace mulvex
