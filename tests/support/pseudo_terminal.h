// pseudo_terminal.h - test helper: a pseudo-terminal whose slave side serves
// as a program's standard input, so that the program sees a terminal, the
// test types its answers in advance, and afterwards reads what the program
// left unread.
//
// The terminal keeps its canonical line discipline: typed text waits in the
// terminal until a reader takes it, a read returns at most one line, and the
// end-of-file character (Ctrl-D) at the start of a line makes the next read
// return 0. Echo is off, since nobody reads it back.
#ifndef MULVEX_TESTS_SUPPORT_PSEUDO_TERMINAL_H
#define MULVEX_TESTS_SUPPORT_PSEUDO_TERMINAL_H

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mulvex::testing {

class PseudoTerminal {
 public:
  // Opens both sides; ok() tells whether that worked.
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    slavePath_ = name;
    // Held open by the test, so the terminal outlives every program that
    // reads from it and keeps what they left unread.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios mode {};
    if (slave_ >= 0 && ::tcgetattr(slave_, &mode) == 0) {
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(slave_, TCSANOW, &mode);
    }
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  ~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  // The slave's path, to be opened as a program's standard input.
  const std::string& slavePath() const { return slavePath_; }
  // The slave's descriptor, for a program started by fork in this process.
  int slave() const { return slave_; }

  // Types `keys` as a user would; "\x04" is the end-of-file character.
  bool type(const std::string& keys) const {
    size_t done = 0;
    while (done < keys.size()) {
      const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Everything typed that no reader has taken yet, read without waiting.
  std::string unread() const {
    const int flags = ::fcntl(slave_, F_GETFL);
    ::fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
    std::string text;
    char piece[256];
    for (;;) {
      const ssize_t n = ::read(slave_, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(piece, static_cast<size_t>(n));
    }
    ::fcntl(slave_, F_SETFL, flags);
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace mulvex::testing

#endif
