// Directory expansion on real temporary trees: nesting, order, links,
// hidden files, unreadable directories, growth of the name storage and
// failures of each allocation.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli/test_support.h"
#include "programs/util.h"

namespace mulvex {
namespace {

using mulvex::testing::runInChild;
using mulvex::testing::StderrCapture;
using mulvex::testing::TempDir;
using Paths = std::vector<std::string>;

// The files below dir as the system lists them, read by an independent walk:
// the reference for the order of the expansion.
void systemWalk(const std::string& dir, bool includeLinks, Paths& out) {
  // A directory that cannot be opened adds no path and no error, so the walk of the rest goes on.
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return;
  while (const dirent* entry = readdir(handle)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat status;
    // lstat looks at the link itself, while the stat below follows it. The link test must
    // therefore come first, or a link to a directory would be entered even when links are
    // excluded.
    if (!includeLinks && lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) continue;
    // With links included, a link to a directory is descended into and its files keep the link's
    // path. A dangling link makes stat fail and is listed as a plain path.
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      // Descending here, not after the loop, puts the files of a subdirectory at the place where
      // it was met. No record of visited directories is kept, so a tree walked with links must
      // have none that lead back up.
      systemWalk(path, includeLinks, out);
    } else {
      out.push_back(path);
    }
  }
  closedir(handle);
}

Paths systemWalk(const std::string& dir, bool includeLinks) {
  Paths out;
  systemWalk(dir, includeLinks, out);
  return out;
}

// Checks the table's shape, copies its paths and frees it.
Paths takeTable(PathTable* table) {
  // A null table gives an empty list, just as a table without paths does; callers that must tell
  // them apart test the pointer before the call.
  Paths paths;
  if (table == nullptr) return paths;
  EXPECT_EQ(table->capacity, table->count + 1);
  for (std::size_t i = 0; i < table->count; ++i) {
    // The paths point into the table's one storage block, so they are copied into strings before
    // the table is freed.
    EXPECT_GE(table->paths[i], table->storage);
    paths.emplace_back(table->paths[i]);
  }
  freePathTable(table);
  return paths;
}

// An empty paths list with succeeded true means that nothing was found; with succeeded false there
// was no table at all.
struct Expansion {
  bool succeeded;
  Paths paths;
  std::string messages;
};

// Runs expandInputs once with stderr captured. The names borrow their characters from inputs,
// which must outlive the call, and the log level is a global that stays set afterwards.
Expansion expand(const Paths& inputs, bool includeLinks, int level = 2) {
  std::vector<const char*> names;
  for (const std::string& input : inputs) names.push_back(input.c_str());
  listingLogLevel = level;
  StderrCapture capture;
  PathTable* table = expandInputs(names.data(), names.size(), includeLinks);
  // Braced initialisers are evaluated from left to right, so the pointer is tested before
  // takeTable frees the table.
  Expansion result{table != nullptr, takeTable(table), ""};
  result.messages = capture.text();
  return result;
}

// Order and duplicates are lost here, so tests that use it also compare the full list with
// systemWalk, which catches both.
std::set<std::string> asSet(const Paths& paths) { return {paths.begin(), paths.end()}; }

class ExpandInputsTest : public ::testing::Test {
 protected:
  // Below dir lie files at three depths, a hidden file and an empty directory. The first argument
  // of makeLink is the link's text, resolved from the folder holding the link: "../target" in
  // links leads to the target folder beside it.
  void SetUp() override {
    tree_.makeDirectory("dir");
    tree_.makeFile("dir/a.txt");
    tree_.makeFile("dir/.hidden");
    tree_.makeDirectory("dir/s");
    tree_.makeFile("dir/s/b.txt");
    tree_.makeDirectory("dir/s/t");
    tree_.makeFile("dir/s/t/c.txt");
    tree_.makeDirectory("dir/e");
    tree_.makeDirectory("dir/z");
    tree_.makeFile("dir/z/d.txt");
    tree_.makeDirectory("empty");
    tree_.makeFile("plain.txt");

    tree_.makeDirectory("target");
    tree_.makeFile("target/x.txt");
    tree_.makeDirectory("links");
    tree_.makeFile("links/f.txt");
    tree_.makeLink("f.txt", "links/toFile");
    tree_.makeLink("../target", "links/toDir");
    tree_.makeLink("nowhere", "links/dangling");
  }
  TempDir tree_;
};

TEST_F(ExpandInputsTest, NestedDirectoriesInSystemOrder) {
  const std::string dir = tree_ / "dir";
  const Expansion result = expand({dir}, false);
  ASSERT_TRUE(result.succeeded);
  EXPECT_EQ(result.messages, "");
  // The names are spelled out here, so that an entry missed by both the expansion and systemWalk
  // would still show. The comparison after it checks the order.
  EXPECT_EQ(asSet(result.paths),
            (std::set<std::string>{dir + "/a.txt", dir + "/.hidden", dir + "/s/b.txt",
                                   dir + "/s/t/c.txt", dir + "/z/d.txt"}));
  EXPECT_EQ(result.paths, systemWalk(dir, false));
  // The files of s (including those of s/t) sit together, where s was met.
  const auto first = std::find_if(result.paths.begin(), result.paths.end(),
                                  [&](const std::string& p) { return p.starts_with(dir + "/s/"); });
  ASSERT_NE(first, result.paths.end());
  // s holds two files, b.txt and t/c.txt, so whichever comes first must be followed directly by
  // the other.
  EXPECT_TRUE((first + 1)->starts_with(dir + "/s/"));
}

TEST_F(ExpandInputsTest, TrailingSlashDoublesTheSlash) {
  const std::string dir = tree_ / "dir";
  const Expansion result = expand({dir + "/"}, false);
  ASSERT_TRUE(result.succeeded);
  Paths expected;
  for (const std::string& path : systemWalk(dir, false)) {
    // What substr leaves begins with a slash: for dir/a.txt it is "/a.txt", and the expected path
    // becomes dir//a.txt.
    expected.push_back(dir + "/" + path.substr(dir.size()));
  }
  EXPECT_EQ(result.paths, expected);
  EXPECT_TRUE(result.paths.front().starts_with(dir + "//"));
}

TEST_F(ExpandInputsTest, NonDirectoriesPassThroughInOrder) {
  const std::string missing = tree_ / "missing";
  const Expansion result =
      expand({"-", tree_ / "dir/z", missing, tree_ / "plain.txt", tree_ / "empty"}, false);
  ASSERT_TRUE(result.succeeded);
  // Five inputs give four paths: dir/z is replaced by its one file, the empty directory leaves
  // nothing, and "-", the missing name and the plain file stay as given.
  EXPECT_EQ(result.paths, (Paths{"-", tree_ / "dir/z/d.txt", missing, tree_ / "plain.txt"}));
}

TEST_F(ExpandInputsTest, EmptyDirectoryGivesNoPath) {
  const Expansion result = expand({tree_ / "empty"}, false);
  // No path is still a success: the table exists and has a count of zero.
  ASSERT_TRUE(result.succeeded);
  EXPECT_TRUE(result.paths.empty());
  EXPECT_EQ(result.messages, "");
}

TEST_F(ExpandInputsTest, SymbolicLinksInsideDirectories) {
  const std::string links = tree_ / "links";
  struct LinkCase {
    bool includeLinks;
    int level;
    std::set<std::string> paths;
    bool warned;
  };
  // Skipped links are reported at level 2 but not at level 1. With links included there is nothing
  // to report, and even the dangling link is listed.
  const std::vector<LinkCase> cases = {
      {false, 2, {links + "/f.txt"}, true},
      {false, 1, {links + "/f.txt"}, false},
      {true,
       2,
       {links + "/f.txt", links + "/toFile", links + "/toDir/x.txt", links + "/dangling"},
       false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "links " << c.includeLinks << " level " << c.level);
    const Expansion result = expand({links}, c.includeLinks, c.level);
    ASSERT_TRUE(result.succeeded);
    EXPECT_EQ(asSet(result.paths), c.paths);
    EXPECT_EQ(result.paths, systemWalk(links, c.includeLinks));
    // The expected warnings are built in readdir order, because the messages are compared as one
    // text and must come in the order in which the links were met.
    std::string warnings;
    if (c.warned) {
      DIR* handle = opendir(links.c_str());
      while (const dirent* entry = readdir(handle)) {
        const std::string name = entry->d_name;
        if (name == "toFile" || name == "toDir" || name == "dangling") {
          warnings += "Warning : " + links + "/" + name + " is a symbolic link, ignoring\n";
        }
      }
      closedir(handle);
    }
    EXPECT_EQ(result.messages, warnings);
  }
}

// Paths longer than one growth step are kept whole, alone or together, as
// inputs and as files inside a directory.
TEST_F(ExpandInputsTest, StorageGrowsUntilEveryPathFits) {
  Paths inputs;
  // The lengths lie around the edge of a step: pathBufferStep - 1 characters and the terminating
  // null fill exactly one step, while pathBufferStep characters need one byte more.
  for (std::size_t length : {pathBufferStep - 1, pathBufferStep, pathBufferStep + 1,
                             3 * pathBufferStep + 5, std::size_t{20000}}) {
    inputs.push_back(std::string(length, 'n'));
  }
  for (const std::string& input : inputs) {
    const Expansion alone = expand({input}, false);
    ASSERT_TRUE(alone.succeeded);
    EXPECT_EQ(alone.paths, Paths{input});
  }
  // Growing may move the storage, so this also checks that the earlier paths still read correctly
  // once the later ones are in.
  const Expansion together = expand(inputs, false);
  ASSERT_TRUE(together.succeeded);
  EXPECT_EQ(together.paths, inputs);

  tree_.makeDirectory("many");
  // Each name has at least 101 characters, so the 300 names alone take more than 30,000 bytes,
  // collected from within one directory.
  for (int i = 0; i < 300; ++i) {
    tree_.makeFile("many/" + std::string(100, 'f') + std::to_string(i));
  }
  const Expansion many = expand({tree_ / "many", tree_ / "plain.txt"}, false);
  ASSERT_TRUE(many.succeeded);
  Paths expected = systemWalk(tree_ / "many", false);
  expected.push_back(tree_ / "plain.txt");
  EXPECT_EQ(many.paths.size(), 301u);
  EXPECT_EQ(many.paths, expected);
}

TEST_F(ExpandInputsTest, UnopenableDirectoryIsReportedAndSkipped) {
  // Root reads any directory, so the listing runs in a child that gives up
  // its privileges first.
  tree_.makeDirectory("dir/locked");
  tree_.makeFile("dir/locked/secret.txt");
  // The child may run as another user, who needs to pass through the top folder to reach dir.
  ASSERT_EQ(chmod(tree_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((tree_ / "dir/locked").c_str(), 0), 0);
  const std::string dir = tree_ / "dir";
  // An exit status set apart from the 0 and 1 of the listing, so that the parent can skip the test
  // instead of failing it.
  constexpr int kCannotDrop = 77;
  const mulvex::testing::ChildResult child = runInChild([&dir]() {
    // The group goes first: once setuid has given up root, setgid would no longer be permitted.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return kCannotDrop;
    // A folder above the tree may still shut this user out, which would say nothing about the
    // listing.
    if (access(dir.c_str(), R_OK | X_OK) != 0) return kCannotDrop;
    // Both rounds print the same paths, but only level 1 reports the locked directory. That is why
    // the parent expects the message once and the listing twice.
    for (int level : {1, 0}) {
      const char* input = dir.c_str();
      listingLogLevel = level;
      PathTable* table = expandInputs(&input, 1, false);
      if (table == nullptr) return 1;
      for (std::size_t i = 0; i < table->count; ++i) std::printf("%s\n", table->paths[i]);
      std::printf("--\n");
      freePathTable(table);
    }
    return 0;
  });
  if (child.exitStatus == kCannotDrop) {
    GTEST_SKIP() << "cannot run the listing as an unprivileged user here";
  }
  ASSERT_EQ(child.exitStatus, 0) << child.err;
  EXPECT_EQ(child.err, "Cannot open directory '" + dir + "/locked': Permission denied\n");
  std::string expected;
  for (const std::string& path : systemWalk(dir, false)) {
    // A parent running as root can read the locked directory, so its file is taken out of the
    // reference.
    if (!path.starts_with(dir + "/locked/")) expected += path + "\n";
  }
  expected += "--\n";
  EXPECT_EQ(child.out, expected + expected);
  EXPECT_EQ(child.out.find("secret"), std::string::npos);
}

TEST_F(ExpandInputsTest, ListDirectoryReportsAnUnopenableDirectory) {
  char* start = static_cast<char*>(std::malloc(pathBufferStep));
  ASSERT_NE(start, nullptr);
  char* end = start + pathBufferStep;
  std::size_t position = 0;
  const std::string missing = tree_ / "missing";
  listingLogLevel = 1;
  StderrCapture capture;
  // A directory that cannot be opened counts as zero paths and leaves position where it was. The
  // buffer still belongs to the caller, who frees it below.
  EXPECT_EQ(listDirectory(missing.c_str(), start, position, end, false), 0u);
  EXPECT_EQ(capture.text(), "Cannot open directory '" + missing + "': No such file or directory\n");
  EXPECT_NE(start, nullptr);
  EXPECT_EQ(position, 0u);
  std::free(start);
}

// Makes the n-th call of one of the module's allocation routines fail while
// installed.
class FailingAllocation {
 public:
  // The counters restart with each object and count from 1, so a limit of 0 is never met and that
  // routine keeps working.
  FailingAllocation(int allocateFailsAt, int reallocateFailsAt) {
    allocateFailsAt_ = allocateFailsAt;
    reallocateFailsAt_ = reallocateFailsAt;
    allocateCalls_ = 0;
    reallocateCalls_ = 0;
    listingAllocate = allocate;
    listingReallocate = reallocate;
  }
  ~FailingAllocation() {
    listingAllocate = savedAllocate_;
    listingReallocate = savedReallocate_;
  }
  // A copy would put the saved routines back when it was destroyed, while the first object was
  // still meant to be in force.
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

 private:
  static void* allocate(std::size_t size) {
    // Only the call whose number matches fails; later ones succeed again, which lets a test see
    // how the listing carries on.
    return ++allocateCalls_ == allocateFailsAt_ ? nullptr : std::malloc(size);
  }
  static void* reallocate(void* block, std::size_t size) {
    // A refused call leaves the old block untouched, as realloc itself does, so the caller still
    // has to free it.
    return ++reallocateCalls_ == reallocateFailsAt_ ? nullptr : std::realloc(block, size);
  }
  // The hooks are plain function pointers without a context argument, so the state is static and
  // only one object may be in force at a time.
  static inline int allocateFailsAt_ = 0;
  static inline int reallocateFailsAt_ = 0;
  static inline int allocateCalls_ = 0;
  static inline int reallocateCalls_ = 0;
  // These initialisers run before the constructor's body, so they save the routines in place
  // before it replaces them. Saving them after that would make the destructor reinstall the
  // failing ones.
  void* (*savedAllocate_)(std::size_t) = listingAllocate;
  void* (*savedReallocate_)(void*, std::size_t) = listingReallocate;
};

TEST_F(ExpandInputsTest, AllocationFailures) {
  const std::string flat = tree_ / "dir/s/t";  // one file
  tree_.makeDirectory("five");
  for (const char* name : {"1", "2", "3", "4", "5"}) tree_.makeFile(std::string("five/") + name);
  const Paths five = systemWalk(tree_ / "five", false);
  tree_.makeDirectory("outer");
  tree_.makeDirectory("outer/inner");
  for (const char* name : {"x", "y", "z"}) tree_.makeFile(std::string("outer/inner/") + name);
  const Paths inner = systemWalk(tree_ / "outer", false);
  const std::string longName(pathBufferStep + 10, 'n');
  // Names that exist nowhere, so that they pass through without a listing.
  const std::string a = tree_ / "no-a";
  const std::string b = tree_ / "no-b";

  struct FailureCase {
    const char* name;
    Paths inputs;
    int allocateFailsAt;  // counting from 1; 0 never fails
    int reallocateFailsAt;
    bool succeeded;
    Paths paths;
  };
  // Losing the storage, its growth or the pointer array fails the whole expansion. Losing a path
  // within a directory only ends that directory's listing: in the last case allocation 2 is the
  // first path of five, so five gives nothing while a and b remain.
  const std::vector<FailureCase> cases = {
      {"storage", {a}, 1, 0, false, {}},
      {"pointer array", {a, b}, 2, 0, false, {}},
      {"growth for an input", {a, longName}, 0, 1, false, {}},
      {"growth inside a directory", {tree_ / "five", longName}, 0, 1, false, {}},
      // Storage, then the paths of five: the fourth allocation is the third
      // path, so two files stay listed and the next input still comes.
      {"path in a directory", {tree_ / "five", b}, 4, 0, true, {five[0], five[1], b}},
      // Storage, outer/inner, then its files: the listing of inner ends
      // after one file and outer's listing carries on.
      {"path in a subdirectory", {tree_ / "outer", b}, 4, 0, true, {inner[0], b}},
      {"first path of a directory", {a, tree_ / "five", b}, 2, 0, true, {a, b}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Expansion result;
    {
      // The inner block ends the object's life before the next case, which then saves the real
      // routines and counts from 1 again.
      FailingAllocation failing(c.allocateFailsAt, c.reallocateFailsAt);
      result = expand(c.inputs, false);
    }
    EXPECT_EQ(result.succeeded, c.succeeded);
    EXPECT_EQ(result.paths, c.paths);
    // expand runs at level 2 here, so this shows that these failures are silent even with warnings
    // on.
    EXPECT_EQ(result.messages, "");
  }
}

TEST_F(ExpandInputsTest, TableRecordFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string a = tree_ / "no-a";
  const std::string b = tree_ / "no-b";
  // Neither name exists, so both pass through without allocations of their own and the table
  // record is the third one. Each expansion below runs in a death-test child, so the exit and the
  // replaced hooks do not reach this process.
  const char* inputs[] = {a.c_str(), b.c_str()};
  // Storage, pointer array, then the record itself.
  EXPECT_EXIT(
      {
        FailingAllocation failing(3, 0);
        listingLogLevel = 1;
        expandInputs(inputs, 2, false);
      },
      ::testing::ExitedWithCode(1), "^Error : programs/util, 480 : table != NULL$");
  // Level 0 silences the message but not the exit: the status is still 1.
  EXPECT_EXIT(
      {
        FailingAllocation failing(3, 0);
        listingLogLevel = 0;
        expandInputs(inputs, 2, false);
      },
      ::testing::ExitedWithCode(1), "^$");
}

// expandInputs returns null on failure, so a caller can release its result without testing it
// first.
TEST(FreePathTable, AcceptsNull) { freePathTable(nullptr); }

}  // namespace
}  // namespace mulvex
