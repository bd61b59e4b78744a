// error_slot.h - the first failure of the input in progress.
//
// Failures during processing are not thrown: any thread reports one here,
// only the first report survives, and every loop of producers, jobs and
// writer polls failed() to stop early. The flag is set before the winning
// thread stores its text, so the text is read only through take(), once all
// workers of the input have finished.
#ifndef MULVEX_STATE_ERROR_SLOT_H
#define MULVEX_STATE_ERROR_SLOT_H

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

namespace mulvex {

class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;

  // Any thread. Keeps the message if no failure is recorded yet (the first
  // thread to win the compare-and-swap); otherwise drops it.
  void record(std::string message) {
    bool expected = false;
    if (hasError.compare_exchange_strong(expected, true)) this->message = std::move(message);
  }

  // Any thread, typically after every library call. With a true condition
  // records nothing and returns !failed(); with a false one records the
  // message and returns false. Callers go on only on true. The string is
  // built only when the message is recorded, so the hot path allocates
  // nothing.
  bool require(bool condition, std::string_view message) {
    if (condition) return !failed();
    if (!failed()) record(std::string(message));
    return false;
  }

  // Any thread. As record(), and when the message is kept, also keeps the
  // system's error number of the failed call and the path it was about
  // (empty: the input itself), for the reason line shown at -v. Read errno
  // at the failure, before any other call can change it.
  void recordSystemFailure(std::string message, int errorNumber, std::string path = {}) {
    bool expected = false;
    if (!hasError.compare_exchange_strong(expected, true)) return;
    this->message = std::move(message);
    systemError = errorNumber;
    systemPath = std::move(path);
  }

  // As require(), recording a false condition as by recordSystemFailure with
  // the current errno (read first, so nothing here can change it).
  bool requireSystem(bool condition, std::string_view message, const std::string& path = {}) {
    const int errorNumber = errno;
    if (condition) return !failed();
    if (!failed()) recordSystemFailure(std::string(message), errorNumber, path);
    return false;
  }

  // Any thread. One atomic load.
  bool failed() const { return hasError.load(); }

  // The thread that drives the inputs, after failed() returned true and every
  // worker of the input has finished (not safe against concurrent reporters).
  // Returns the recorded text and leaves the slot empty for the next input.
  std::string take() { return takeFailure().message; }

  // The recorded failure with its system reason, if it came from a failed
  // system call (systemError 0 otherwise). Same contract as take().
  struct Failure {
    std::string message;
    int systemError = 0;     // errno of the failed call, 0 if none
    std::string systemPath;  // the path that call was about; empty: the input
  };
  Failure takeFailure() {
    hasError.store(false);
    Failure failure{std::move(message), systemError, std::move(systemPath)};
    message.clear();
    systemError = 0;
    systemPath.clear();
    return failure;
  }

 private:
  std::atomic<bool> hasError{false};  // true once a failure is recorded
  std::string message;                // the text of the first report
  int systemError = 0;                // its errno, when a system call failed
  std::string systemPath;             // the path of that call (empty: the input)
};

}  // namespace mulvex

#endif
