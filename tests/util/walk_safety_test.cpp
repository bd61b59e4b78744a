// The directory walk on trees that would trap it: FIFOs and sockets that a
// run must not open, and symbolic links leading back up the tree, which
// with links included would repeat the walk until paths grew too long.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli/test_support.h"
#include "programs/util.h"

namespace mulvex {
namespace {

using mulvex::testing::StderrCapture;
using mulvex::testing::TempDir;
using Paths = std::vector<std::string>;

struct Walk {
  bool succeeded;
  Paths paths;  // sorted
  std::string messages;
};

Walk walk(const Paths& inputs, bool includeLinks) {
  std::vector<const char*> names;
  for (const std::string& input : inputs) names.push_back(input.c_str());
  listingLogLevel = 2;
  StderrCapture capture;
  PathTable* table = expandInputs(names.data(), names.size(), includeLinks);
  Walk result{table != nullptr, {}, ""};
  if (table != nullptr) {
    for (std::size_t i = 0; i < table->count; ++i) result.paths.emplace_back(table->paths[i]);
    freePathTable(table);
  }
  std::sort(result.paths.begin(), result.paths.end());
  result.messages = capture.text();
  return result;
}

TEST(WalkSafety, SpecialFilesAreSkippedWithAWarning) {
  TempDir tree;
  tree.makeDirectory("d");
  tree.makeFile("d/f");
  ASSERT_EQ(mkfifo((tree / "d/fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = tree / "d/sock";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(sock);
  tree.makeLink("fifo", "d/toFifo");
  const std::string d = tree / "d";
  for (bool includeLinks : {false, true}) {
    SCOPED_TRACE(includeLinks);
    const Walk result = walk({d}, includeLinks);
    ASSERT_TRUE(result.succeeded);
    EXPECT_EQ(result.paths, Paths{d + "/f"});
    for (const char* name : {"fifo", "sock"}) {
      EXPECT_NE(result.messages.find("Warning : " + d + "/" + name +
                                     " is not a regular file, ignoring\n"),
                std::string::npos)
          << result.messages;
    }
    const std::string link = "Warning : " + d + "/toFifo is ";
    EXPECT_NE(
        result.messages.find(link + (includeLinks ? "not a regular file" : "a symbolic link")),
        std::string::npos)
        << result.messages;
  }
  // At level 1 the warnings are not written.
  listingLogLevel = 1;
  StderrCapture quiet;
  const char* input = d.c_str();
  freePathTable(expandInputs(&input, 1, false));
  EXPECT_EQ(quiet.text(), "");
}

TEST(WalkSafety, EachDirectoryIsListedOnce) {
  TempDir tree;
  tree.makeDirectory("d");
  tree.makeDirectory("d/sub");
  tree.makeFile("d/sub/f");
  tree.makeLink("..", "d/sub/up");
  tree.makeLink("sub", "d/again");
  const std::string d = tree / "d";
  const Walk result = walk({d, d + "/sub"}, true);
  ASSERT_TRUE(result.succeeded);
  // Reached as d/sub or d/again, whichever the system lists first.
  ASSERT_EQ(result.paths.size(), 1u) << result.messages;
  EXPECT_TRUE(result.paths[0] == d + "/sub/f" || result.paths[0] == d + "/again/f");
  EXPECT_NE(result.messages.find(" is a directory already listed, ignoring\n"), std::string::npos);
  // Without links nothing loops and nothing is reported twice.
  const Walk plain = walk({d}, false);
  EXPECT_EQ(plain.paths, Paths{d + "/sub/f"});
}

}  // namespace
}  // namespace mulvex
