// The binary in scratch directories laid out the way a hostile neighbour or
// an unlucky user would leave them: links and FIFOs at output names, hard
// links to outputs, unreadable outputs, devices and FIFOs as inputs, answers
// waiting in standard input, closed standard descriptors, other users'
// files, empty compressed files and link loops. Each case checks the exit
// status and, for every file that matters, its kind, content, owner and
// mode.
//
// A case that needs an ordinary user runs under setpriv as nobody (when the
// suite runs as root) or as the user running the suite; a case that needs
// root (giving files away, making device nodes) is skipped with a message
// otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.h"
#include "tests/support/pseudo_terminal.h"

namespace mulvex::testing {
namespace {

// Runs a table of shell scenarios against the binary and inspects the file system afterwards. For
// each row the test makes a new scratch directory, runs the setup as the suite's own user, hands
// the files to nobody if the row needs an ordinary user and the suite is root, and then runs the
// command with /dev/null or a pseudo-terminal as standard input. Status and standard error are
// compared first, then check() examines each listed path without following links. A last walk
// through the directory looks for leftover temporary names.
constexpr int kNobody = 65534;  // nobody and nogroup

// Exact and Decodes both demand a regular file at the path itself, so a link that leads to the
// right bytes fails them. Link compares the stored target text and does not care whether the
// target exists. The last three kinds check the file type alone, and their content stays empty.
enum class Kind { Absent, Exact, Decodes, Link, Fifo, CharDevice, Directory };

// What one path must be after the run.
struct Expect {
  // Taken relative to the scratch directory unless it starts with a slash, as /dev/null does. It
  // must not be empty, because check() looks at its first character.
  std::string path;
  Kind kind;
  std::string content;  // the bytes (Exact), the decoded bytes (Decodes), the link's target
  int uid = -1;         // -1: not checked
  int gid = -1;
  int mode = -1;  // permission bits; -1: not checked

  // Returns a changed copy, so calls can be chained onto the builders below: decodes(...).owner(0,
  // 0).bits(0600) keeps the kind and content and adds all three checks. On an Absent expectation
  // these settings have no effect, since check() returns before it reaches them.
  Expect owner(int u, int g) const {
    Expect e = *this;
    e.uid = u;
    e.gid = g;
    return e;
  }
  // The value is compared with all twelve permission bits, so bits(0600) also demands that setuid,
  // setgid and sticky are clear.
  Expect bits(int m) const {
    Expect e = *this;
    e.mode = m;
    return e;
  }
};

// A dangling link counts as present here, because the path itself is examined and not its target.
// So absent("nowhere") in the dangling link case shows that nothing was created through the link.
Expect absent(const std::string& path) { return {path, Kind::Absent, ""}; }
Expect exact(const std::string& path, const std::string& content) {
  return {path, Kind::Exact, content};
}
Expect decodes(const std::string& path, const std::string& content) {
  return {path, Kind::Decodes, content};
}
// The target is the text stored in the link, such as "v" or "..", not a resolved path.
Expect link(const std::string& path, const std::string& target) {
  return {path, Kind::Link, target};
}
Expect fifo(const std::string& path) { return {path, Kind::Fifo, ""}; }
Expect device(const std::string& path) { return {path, Kind::CharDevice, ""}; }
Expect directory(const std::string& path) { return {path, Kind::Directory, ""}; }

// Root rows are skipped when the suite is not root. User rows run directly in that case, and
// through setpriv as nobody when it is. Any rows run as whoever runs the suite.
enum class Who { Any, Root, User };

struct SafetyCase {
  const char* name;
  Who who;            // Root: needs root; User: runs as an ordinary user
  std::string setup;  // shell commands run first, as the suite's user; MULVEX is the binary
  std::string command;
  // Typed before the command starts, so the answer is already waiting when the question is asked.
  // Rows without keys get no terminal, and those that meet an existing output without -f expect
  // "Output file exists." instead of a question.
  std::string keys;  // typed at a terminal that is standard input; "" for /dev/null
  int status;
  // Compared in full, so an empty string demands silence. The "*" rows still check the status and
  // the files.
  std::string err;  // expected standard error; "*" for any
  std::vector<Expect> expects;
  // The default is the shell's own no-op command, needed because the text is appended after "&&"
  // and must be a command that succeeds.
  std::string asRootAfter = "true";  // User cases run as root: after the files became nobody's
};

// Builds the rows, whose order does not matter because each one gets its own directory. That is
// also why short names such as a and a.qrn can recur. A row whose command ends in a helper like
// cat or grep saves the binary's status in s and exits with it, since the status would otherwise
// be the helper's. In the row about an answer in a pipe, cat collects what the binary left unread,
// and finding both lines in "left" proves that it took nothing.
std::vector<SafetyCase> cases() {
  // Has no newline at the end, so in the row that answers n the report follows on the same line of
  // standard error. What the terminal echoes goes to the terminal and is not part of this text.
  const std::string question = "mulvex: a.qrn already exists; do you wish to overwrite (y/n) ? ";
  // In the two foreign group rows the group's bits are replaced by those of others: 0640 gives
  // 0600, because others had nothing, and 0674 gives 0644, because group 7 becomes 4. The FIFO
  // read to standard output needs its writer in the background, since opening a FIFO for writing
  // waits for a reader. The -r row counts the "ignoring" lines and expects 2, one for d/p and one
  // for d/nul.
  return {
      // Writing through a planted link.
      {"link at the output name, -f",
       Who::Any,
       "echo victim > v; echo hello > a; ln -s v a.qrn",
       "MULVEX -q -f a",
       "",
       0,
       "",
       {exact("v", "victim\n"), decodes("a.qrn", "hello\n")}},
      {"link at the output name, answer y",
       Who::Any,
       "echo victim > v; echo hello > a; ln -s v a.qrn",
       "MULVEX a",
       "y\n",
       0,
       "*",
       {exact("v", "victim\n"), decodes("a.qrn", "hello\n")}},
      {"dangling link at the output name",
       Who::Any,
       "echo hello > a; ln -s nowhere a.qrn",
       "MULVEX a",
       "",
       1,
       "mulvex: a: Output file exists.\n",
       {absent("nowhere"), link("a.qrn", "nowhere")}},
      {"link at the decompressed name, -f",
       Who::Any,
       "echo victim > v; echo hello > a; MULVEX -q a; rm a; ln -s v a",
       "MULVEX -q -d -f a.qrn",
       "",
       0,
       "",
       {exact("v", "victim\n"), exact("a", "hello\n")}},
      // Something takes the name while the output is written beside it.
      {"name taken during the run, no -f",
       Who::Any,
       "echo victim > v; echo hello > a",
       std::string("LD_PRELOAD=") + MULVEX_FAULTS_LIB +
           " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 RACE_PLANT_AT_RENAME=v"
           " MULVEX -q --rm a",
       "",
       1,
       "mulvex: a: Output file exists.\n",
       {exact("v", "victim\n"), exact("a", "hello\n"), link("a.qrn", "v")}},
      {"name taken during the run, -f",
       Who::Any,
       "echo victim > v; echo hello > a; echo old > a.qrn",
       std::string("LD_PRELOAD=") + MULVEX_FAULTS_LIB +
           " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 RACE_PLANT_AT_RENAME=v"
           " MULVEX -q -f --rm a",
       "",
       0,
       "",
       {exact("v", "victim\n"), decodes("a.qrn", "hello\n"), absent("a")}},
      // An existing output is replaced only by a complete result.
      {"-d -f of junk keeps the existing output",
       Who::Any,
       "echo precious > x; printf junk > x.qrn",
       "MULVEX -q -d -f --rm x.qrn",
       "",
       1,
       "mulvex: x.qrn: not Qarn data.\n",
       {exact("x", "precious\n"), exact("x.qrn", "junk")}},
      {"-d -f of an empty file keeps the existing output",
       Who::Any,
       "echo precious > x; : > x.qrn",
       "MULVEX -q -d -f x.qrn",
       "",
       1,
       "mulvex: x.qrn: not Qarn data.\n",
       {exact("x", "precious\n"), exact("x.qrn", "")}},
      {"-d -f of a refused frame header keeps the existing output",
       Who::Any,
       "echo precious > x; printf 'QRN\\265\\377' > x.qrn",
       "MULVEX -q -d -f x.qrn",
       "",
       1,
       "*",
       {exact("x", "precious\n")}},
      {"-d -f of a cut file keeps the existing output",
       Who::Any,
       "seq 100000 > x; MULVEX -q x; head -c 3000 x.qrn > y.qrn; echo precious > y",
       "MULVEX -q -d -f y.qrn",
       "",
       1,
       "*",
       {exact("y", "precious\n")}},
      {"answer y, then junk: the existing output stays",
       Who::Any,
       "echo precious > x; printf junk > x.qrn",
       "MULVEX -d x.qrn",
       "y\n",
       1,
       "*",
       {exact("x", "precious\n"), exact("x.qrn", "junk")}},
      {"-f compressing a vanished source keeps the existing output",
       Who::Any,
       "echo precious > a.qrn",
       "MULVEX -q -f a",
       "",
       1,
       "mulvex: a: Failed to open input file.\n",
       {exact("a.qrn", "precious\n")}},
      // An explicit -o name is opened as named, like a redirection.
      {"-o /dev/stdout into a pipe",
       Who::Any,
       "echo hello > a",
       "MULVEX -q -o /dev/stdout a | cat > out.qrn",
       "",
       0,
       "",
       {decodes("out.qrn", "hello\n"), exact("a", "hello\n")}},
      {"-o /dev/null for two inputs",
       Who::Any,
       "echo a > a; echo b > b",
       "MULVEX -q -o /dev/null a b",
       "",
       0,
       "",
       {device("/dev/null"), absent("a.qrn"), absent("b.qrn")}},
      {"-o through a link writes where the link leads",
       Who::Any,
       "echo hello > a; echo old > t; ln -s t o.qrn",
       "MULVEX -q -f -o o.qrn a",
       "",
       0,
       "",
       {link("o.qrn", "t"), decodes("t", "hello\n")}},
      {"-o onto an existing file without -f",
       Who::Any,
       "echo hello > a; echo old > o.qrn",
       "MULVEX -o o.qrn a",
       "",
       1,
       "mulvex: a: Output file exists.\n",
       {exact("o.qrn", "old\n")}},
      // Overwriting in place.
      {"other user's output replaced, not written into",
       Who::Root,
       "echo secret > s; chmod 600 s; echo old > s.qrn; chown nobody:nogroup s.qrn; "
       "chmod 666 s.qrn",
       "MULVEX -q -f s",
       "",
       0,
       "",
       {decodes("s.qrn", "secret\n").owner(0, 0).bits(0600)}},
      {"hard link to the output keeps its content",
       Who::Any,
       "echo fresh > x; MULVEX -q x; echo old > x; ln x backup",
       "MULVEX -q -d -f x.qrn",
       "",
       0,
       "",
       {exact("x", "fresh\n"), exact("backup", "old\n")}},
      // The existence test.
      {"unreadable output exists",
       Who::User,
       "echo data > f; echo precious > f.qrn; chmod 200 f.qrn",
       "MULVEX f",
       "",
       1,
       "mulvex: f: Output file exists.\n",
       {exact("f.qrn", "precious\n").bits(0200), exact("f", "data\n")}},
      {"FIFO at the output name exists without opening it",
       Who::Any,
       "mkfifo a.qrn; echo a > a; echo b > b",
       "MULVEX -q a b",
       "",
       1,
       "mulvex: a: Output file exists.\n",
       {fifo("a.qrn"), decodes("b.qrn", "b\n")}},
      {"FIFO at the output name replaced with -f",
       Who::Any,
       "mkfifo a.qrn; echo a > a",
       "MULVEX -q -f a",
       "",
       0,
       "",
       {decodes("a.qrn", "a\n")}},
      {"directory at the output name is never removed",
       Who::Any,
       "mkdir a.qrn; echo a > a",
       "MULVEX -q -f --rm a",
       "",
       1,
       "mulvex: a: Failed to open output file.\n",
       {directory("a.qrn"), exact("a", "a\n")}},
      // Special files as inputs.
      {"device input with --rm",
       Who::Root,
       "mknod nul c 1 3",
       "MULVEX --rm nul",
       "",
       1,
       "mulvex: nul: Input file is not a regular file.\n",
       {device("nul"), absent("nul.qrn")}},
      {"FIFO input with --rm",
       Who::Any,
       "mkfifo p",
       "MULVEX -q --rm p",
       "",
       1,
       "mulvex: p: Input file is not a regular file.\n",
       {fifo("p"), absent("p.qrn")}},
      {"FIFO input read to standard output, never removed",
       Who::Any,
       "mkfifo p",
       "(echo data > p &); MULVEX -q -c --rm p > out.qrn",
       "",
       1,
       "mulvex: p: Failed to remove input file.\n",
       {fifo("p"), decodes("out.qrn", "data\n")}},
      {"-r walk skips FIFOs and devices",
       Who::Root,
       "mkdir d; echo f > d/f; mkfifo d/p; mknod d/nul c 1 3",
       "MULVEX -r --rm d 2> log; s=$?; grep -c 'is not a regular file, ignoring' log >&2; exit $s",
       "",
       0,
       "2\n",
       {absent("d/f"), decodes("d/f.qrn", "f\n"), fifo("d/p"), device("d/nul"), absent("d/p.qrn"),
        absent("d/nul.qrn")}},
      // The question and standard input.
      {"answer in a pipe is data, not read",
       Who::Any,
       "echo a > a; echo old > a.qrn",
       "printf 'y\\nmore\\n' | { MULVEX a; s=$?; cat > left; exit $s; }",
       "",
       1,
       "mulvex: a: Output file exists.\n",
       {exact("a.qrn", "old\n"), exact("left", "y\nmore\n")}},
      {"answer n at a terminal",
       Who::Any,
       "echo a > a; echo old > a.qrn",
       "MULVEX a",
       "n\n",
       1,
       question + "mulvex: a: Not overwritten.\n",
       {exact("a.qrn", "old\n")}},
      // Closed standard descriptors.
      {"standard input closed",
       Who::Any,
       "echo data > a; echo old > a.qrn",
       "MULVEX --rm a <&-",
       "",
       1,
       "mulvex: a: Output file exists.\n",
       {exact("a.qrn", "old\n"), exact("a", "data\n")}},
      {"standard output closed, compressing to it with --rm",
       Who::Any,
       "echo data > a",
       "MULVEX -c --rm a >&-",
       "",
       1,
       "mulvex: a: Failed to open output file.\n",
       {exact("a", "data\n")}},
      {"standard output closed, decompressing to it",
       Who::Any,
       "echo data > a; MULVEX -q a",
       "MULVEX -dc --rm a.qrn >&-",
       "",
       1,
       "mulvex: a.qrn: Failed to open output file.\n",
       {decodes("a.qrn", "data\n"), exact("a", "data\n")}},
      {"standard input closed, compressing from it",
       Who::Any,
       "",
       "MULVEX -c <&- > o.qrn",
       "",
       1,
       "mulvex: -: Failed to open input file.\n",
       {exact("o.qrn", "")}},
      {"standard input closed, decompressing from it",
       Who::Any,
       "",
       "MULVEX -d <&- > o",
       "",
       1,
       "mulvex: -: Failed to open input file.\n",
       {exact("o", "")}},
      {"standard output closed, named as /dev/stdout",
       Who::Any,
       "echo data > a",
       "MULVEX -q -f -o /dev/stdout --rm a >&-",
       "",
       1,
       "mulvex: a: Failed to open output file.\n",
       {exact("a", "data\n")}},
      {"standard output closed, testing needs no output",
       Who::Any,
       "echo data > a; MULVEX -q a",
       "MULVEX -q -t a.qrn >&-",
       "",
       0,
       "",
       {decodes("a.qrn", "data\n")}},
      {"standard output and error closed",
       Who::Any,
       "echo data > a",
       "MULVEX -v a >&- 2>&-",
       "",
       0,
       "",
       {decodes("a.qrn", "data\n"), exact("a", "data\n")}},
      // Owner and group.
      {"owner and group kept, compressing",
       Who::Root,
       "echo notes > notes; chown nobody:nogroup notes; chmod 600 notes",
       "MULVEX -q --rm notes",
       "",
       0,
       "",
       {absent("notes"), decodes("notes.qrn", "notes\n").owner(kNobody, kNobody).bits(0600)}},
      {"owner and group kept, decompressing",
       Who::Root,
       "echo notes > notes; MULVEX -q --rm notes; chown nobody:nogroup notes.qrn; "
       "chmod 640 notes.qrn",
       "MULVEX -q -d --rm notes.qrn",
       "",
       0,
       "",
       {absent("notes.qrn"), exact("notes", "notes\n").owner(kNobody, kNobody).bits(0640)}},
      // The group stays the user's own, whose members were no group of the
      // source's: they may do only what others could.
      {"ordinary user cannot give the file a foreign group: no failure, no wider access",
       Who::User,
       "echo n > n; chmod 640 n",
       "MULVEX -q n",
       "",
       0,
       "",
       {decodes("n.qrn", "n\n").bits(0600)},
       "chgrp root n"},
      {"foreign group not given: the group gets what others had",
       Who::User,
       "echo n > n; chmod 674 n",
       "MULVEX -q n",
       "",
       0,
       "",
       {decodes("n.qrn", "n\n").bits(0644)},
       "chgrp root n"},
      // Empty compressed files.
      {"empty file tested",
       Who::Any,
       ": > e.qrn",
       "MULVEX -q -t e.qrn",
       "",
       1,
       "mulvex: e.qrn: not Qarn data.\n",
       {exact("e.qrn", "")}},
      {"empty file decompressed with --rm",
       Who::Any,
       ": > e.qrn",
       "MULVEX -q -d --rm e.qrn",
       "",
       1,
       "mulvex: e.qrn: not Qarn data.\n",
       {exact("e.qrn", "")}},
      // A link loop under -r -f.
      {"link loop under -r -f",
       Who::Any,
       "mkdir -p d/sub; echo f > d/sub/f; ln -s .. d/sub/up",
       "MULVEX -r -f d",
       "",
       0,
       "*",
       {decodes("d/sub/f.qrn", "f\n"), absent("d/sub/f.qrn.qrn"), link("d/sub/up", "..")}},
  };
}

// Used only in failure messages. The mode is printed in decimal with the file type included, so a
// regular file with mode 0600 appears as 33152, which is octal 100600.
std::string describe(const struct stat& s) {
  return "mode " + std::to_string(s.st_mode) + ", owner " + std::to_string(s.st_uid) + ":" +
         std::to_string(s.st_gid);
}

// A failed ASSERT leaves only this function, so the remaining paths of the row are still checked.
// The function has to return void for those macros to compile.
void check(const ScratchDir& dir, const Expect& e) {
  SCOPED_TRACE(e.path);
  const std::string path = e.path.front() == '/' ? e.path : dir / e.path;
  // Zeroed because the FIFO, device and directory branches carry on after a failure, and the owner
  // and mode checks at the end would otherwise read indeterminate values when lstat failed.
  struct stat s {};
  // Looks at the link itself. With stat, a planted link left at an output name would pass as the
  // regular file it leads to, and a dangling one would pass as absent.
  const bool present = ::lstat(path.c_str(), &s) == 0;
  switch (e.kind) {
    case Kind::Absent:
      EXPECT_FALSE(present);
      // Leaves before the owner and mode checks, which have nothing to compare when the path is
      // missing.
      return;
    case Kind::Exact:
      // The type has to be settled before the content is read, because opening a link would read
      // its target and opening a FIFO would wait for a writer.
      ASSERT_TRUE(present && S_ISREG(s.st_mode)) << (present ? describe(s) : "missing");
      EXPECT_EQ(readFile(path), e.content);
      break;
    case Kind::Decodes:
      ASSERT_TRUE(present && S_ISREG(s.st_mode)) << (present ? describe(s) : "missing");
      // Compares the decoded content, so the row does not depend on the exact compressed bytes.
      EXPECT_EQ(decodeMulvexFile(path), e.content);
      break;
    case Kind::Link: {
      ASSERT_TRUE(present && S_ISLNK(s.st_mode)) << (present ? describe(s) : "missing");
      // readlink writes no terminating zero. The zeroed array and the limit of one byte less than
      // its size supply it, for targets of up to 255 bytes.
      char target[256] = {};
      // A failure returns -1, so the comparison with 0 catches it before the buffer is used.
      ASSERT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(std::string(target), e.content);
      break;
    }
    case Kind::Fifo:
      EXPECT_TRUE(present && S_ISFIFO(s.st_mode)) << (present ? describe(s) : "missing");
      break;
    case Kind::CharDevice:
      EXPECT_TRUE(present && S_ISCHR(s.st_mode)) << (present ? describe(s) : "missing");
      break;
    case Kind::Directory:
      EXPECT_TRUE(present && S_ISDIR(s.st_mode)) << (present ? describe(s) : "missing");
      break;
  }
  // The test is for 0 or more and not for a true value, because 0 is root and is a real
  // expectation in the row about another user's output.
  if (e.uid >= 0) {
    EXPECT_EQ(static_cast<int>(s.st_uid), e.uid);
  }
  if (e.gid >= 0) {
    EXPECT_EQ(static_cast<int>(s.st_gid), e.gid);
  }
  if (e.mode >= 0) {
    // The mask removes the file type, which the switch has already checked.
    EXPECT_EQ(static_cast<int>(s.st_mode & 07777), e.mode);
  }
}

// Whether nobody can run the binary from the directory.
bool nobodyCanRun(const ScratchDir& dir) {
  // Clearing the supplementary groups matters: without it the process would keep root's groups and
  // could reach files that an ordinary user cannot. A setpriv that is missing or refused gives a
  // nonzero status too, and so leads to a skip.
  const std::string probe = "setpriv --reuid=nobody --regid=nogroup --clear-groups MULVEX -V";
  // The directory is given away first, so that nobody can enter it and create files there. If that
  // fails the probe is not run. The change of owner stays in place afterwards, and the row
  // continues in the same directory, so this is called only when the suite is root.
  return ::chown(dir.path().c_str(), kNobody, kNobody) == 0 && runShell(dir, probe).status == 0;
}

TEST(FileSafety, HostileLayoutsInScratchDirectories) {
  // The effective user decides, as it does for the chown and mknod calls that the Root rows depend
  // on.
  const bool root = ::geteuid() == 0;
  for (const SafetyCase& c : cases()) {
    SCOPED_TRACE(c.name);
    if (c.who == Who::Root && !root) {
      // Printed and continued, because GTEST_SKIP would end the whole test and drop the rows after
      // this one.
      std::printf("skipped \"%s\": needs root\n", c.name);
      continue;
    }
    // Declared inside the loop, so nothing one row leaves behind can be seen by the next.
    ScratchDir dir;
    std::string command = c.command;
    if (c.who == Who::User && root) {
      if (!nobodyCanRun(dir)) {
        std::printf("skipped \"%s\": cannot run as nobody here\n", c.name);
        continue;
      }
    }
    const RunResult prepared = runShell(dir, c.setup);
    // A failed setup ends the whole test and not just this row, whereas the checks after the run
    // let the loop go on.
    ASSERT_EQ(prepared.status, 0) << "setup: " << prepared.err;
    if (c.who == Who::User && root) {
      // The files become nobody's; then what only root may arrange.
      ASSERT_EQ(runShell(dir, "chown -R nobody:nogroup . && " + c.asRootAfter).status, 0);
      // The row's command goes into a script so that its pipes and redirections are carried out by
      // a shell that is already nobody. Placed after setpriv on one command line, they would be
      // opened by root's shell.
      command = "setpriv --reuid=nobody --regid=nogroup --clear-groups sh .case.sh";
      // The script names the binary itself.
      std::string script = c.command;
      // Each search starts again from the beginning, so the loop ends only if the quoted path of
      // the binary does not itself contain the word being replaced. The 6 is that word's length.
      for (size_t at; (at = script.find("MULVEX")) != std::string::npos;) {
        script.replace(at, 6, shellQuoted(MULVEX_BINARY));
      }
      // Written after the chown, so the script is not among the files handed to nobody.
      writeFile(dir / ".case.sh", script);
    }
    // Made for every row and kept open through the run, but tested for success only when there are
    // keys to type. A machine without pseudo-terminals therefore fails only those rows.
    PseudoTerminal terminal;
    std::string stdinPath = "/dev/null";
    if (!c.keys.empty()) {
      ASSERT_TRUE(terminal.ok());
      ASSERT_TRUE(terminal.type(c.keys));
      stdinPath = terminal.slavePath();
    }
    const RunResult run = runShell(dir, command, stdinPath);
    // Does not stop the row on a mismatch, so the state of the files is reported along with a
    // wrong status.
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.err != "*") {
      EXPECT_EQ(run.err, c.err);
    }
    // Exists only for User rows run by root, so in the other rows this fails and the result is
    // ignored.
    std::remove((dir / ".case.sh").c_str());
    for (const Expect& e : c.expects) check(dir, e);
    // No output is ever left under its temporary name.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             dir.path(), std::filesystem::directory_options::none)) {
      // The walk does not follow links, so the d/sub/up loop cannot make it endless. Only the last
      // component is searched, which keeps the scratch directory's own path out of the match, and
      // the text may stand anywhere in the name.
      EXPECT_EQ(entry.path().filename().string().find(".mulvex-"), std::string::npos)
          << entry.path();
    }
  }
}

}  // namespace
}  // namespace mulvex::testing
