// The overwrite question in process: only the answer's first character is
// read from standard input.
#include "driver/streams.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace mulvex {
namespace {

TEST(OpenOutputStream, ReadsOnlyTheFirstCharacterOfTheAnswer) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mulvex-streams-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  std::ofstream(dir + "/in") << "input";
  std::ofstream(dir + "/out") << "old";
  std::ofstream(dir + "/answer") << "yes\nnext line\n";
  ASSERT_NE(std::freopen((dir + "/answer").c_str(), "r", stdin), nullptr);

  Options options;
  options.decompressMode = true;  // no compression streams needed
  options.logLevel = 2;
  SharedState state(options);
  FILE* input = std::fopen((dir + "/in").c_str(), "rb");
  ASSERT_NE(input, nullptr);
  FILE* output = openOutputStream(options, dir + "/out", input, false, state);
  ASSERT_NE(output, nullptr);
  EXPECT_FALSE(state.errors.failed());
  char rest[64] = {};
  ASSERT_NE(std::fgets(rest, sizeof rest, stdin), nullptr);
  EXPECT_STREQ(rest, "es\n");
  std::fclose(output);
  std::fclose(input);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mulvex
