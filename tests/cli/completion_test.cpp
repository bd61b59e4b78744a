// The bash completion (completion/mulvex.bash) run by bash itself: the
// options added for users of other compressors, their values, and the
// compressed files offered once an option selects them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/test_support.h"

namespace mulvex {
namespace {

using mulvex::testing::TempDir;

// Completion cases are run by building one shell command, reading its output through a pipe and
// comparing the sorted lines with a fixed list. quoted() makes the folder, the script path and
// each word safe to place in that command: inside single quotes the shell expands nothing, and an
// empty word still arrives as an argument. Each case gets its own folder, so file candidates
// depend only on the two files made there.
std::string quoted(const std::string& word) {
  std::string result(1, '\'');
  for (char c : word) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      result.append("'\\''");
    } else {
      result.push_back(c);
    }
  }
  result.push_back('\'');
  return result;
}

// The candidates for the last of `words`, sorted, in `directory`.
std::vector<std::string> complete(const std::string& directory,
                                  const std::vector<std::string>& words) {
  std::string command("cd ");
  command.append(quoted(directory));
  // The lone _ at the end fills $0, so the script path is $1 and, after the shift, only the words
  // are left. COMP_CWORD is the index of the last one: for mulvex -M 1 there are three words and
  // it is 2.
  command.append(
      " && bash --norc --noprofile -c 'source \"$1\"; shift; "
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _mulvex; "
      "printf \"%s\\n\" \"${COMPREPLY[@]}\"' _ ");
  command.append(quoted(std::string(MULVEX_SOURCE_DIR) + "/completion/mulvex.bash"));
  for (const std::string& word : words) {
    command.push_back(' ');
    command.append(quoted(word));
  }
  // pclose runs on every return once popen has succeeded; a null pipe is never passed to it. The
  // exit status is dropped, so a failing command shows up only as missing candidates.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<std::string> candidates;
  if (!pipe) return candidates;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string candidate(line);
    if (!candidate.empty() && candidate.back() == '\n') candidate.pop_back();
    // With an empty COMPREPLY, printf still prints one bare newline; skipping empty lines turns
    // that into an empty list.
    if (!candidate.empty()) candidates.push_back(candidate);
  }
  // Expected lists must therefore be in byte order too, as in "--no-check" before "--processes".
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

struct CompletionCase {
  const char* name;
  std::vector<std::string> words;  // "mulvex" first, the word being completed last
  std::vector<std::string> expected;
};

class CompletionTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionTest, Case) {
  const CompletionCase& c = GetParam();
  TempDir dir;
  // One compressed name and one plain name, so that a case shows whether the options before the
  // last word narrow the files offered.
  dir.makeFile("a.qrn");
  dir.makeFile("b.txt");
  EXPECT_EQ(complete(dir.path(), c.words), c.expected);
}

using V = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Bash, CompletionTest,
    ::testing::Values(
        CompletionCase{"OldOptionsUnchanged", {"mulvex", "--no-"}, V{"--no-check"}},
        CompletionCase{"Threads", {"mulvex", "--thr"}, V{"--threads"}},
        CompletionCase{"Progress", {"mulvex", "--prog"}, V{"--progress"}},
        CompletionCase{"FastAndBest", {"mulvex", "--b"}, V{"--best"}},
        CompletionCase{"ListOptions", {"mulvex", "--li"}, V{"--list"}},
        CompletionCase{"ToStdout", {"mulvex", "--to"}, V{"--to-stdout"}},
        CompletionCase{"Habits",
                       {"mulvex", "--"},
                       V{"--",          "--best",     "--check",      "--compress", "--decompress",
                         "--fast",      "--force",    "--help",       "--keep",     "--list",
                         "--memlimit",  "--no-check", "--processes",  "--progress", "--quiet",
                         "--recursive", "--rm",       "--stdout",     "--test",     "--threads",
                         "--to-stdout", "--ultra",    "--uncompress", "--verbose",  "--version"}},
        CompletionCase{"MemoryLimitValue", {"mulvex", "-M", "1"}, V{"1GiB"}},
        CompletionCase{"ThreadsOfferZero", {"mulvex", "--threads", "0"}, V{"0"}},
        CompletionCase{"ListTakesCompressedFiles", {"mulvex", "-l", ""}, V{"a.qrn"}},
        CompletionCase{"CompressAfterDecompress", {"mulvex", "-d", "-z", ""}, V{"a.qrn", "b.txt"}},
        CompletionCase{
            "UncompressTakesCompressedFiles", {"mulvex", "--uncompress", ""}, V{"a.qrn"}}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) {
      // The name becomes part of the test's name, where googletest accepts only letters, digits
      // and underscores; it must also be unique in the suite.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace mulvex
