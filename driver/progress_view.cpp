// progress_view.cpp - the progress view and its ticker.
#include "driver/progress_view.h"

#include "driver/amounts.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <system_error>

namespace mulvex {
namespace {

// Turns the running byte counters of one input into a status line and redraws it from a background
// thread. The constructor resets the shared counters, then starts the thread; run() wakes at each
// deadline, samples the counters, formats them with progressLine() and hands the text to the log
// writer. stopping_, guarded by mutex_, ends that loop, and stop() joins the thread.
constexpr size_t kWidth = 79;  // the columns a progress line may use (see clearLine)

// "0:07", "1:02:03".
std::string duration(double seconds) {
  // Fractions are dropped, so 7.9 gives "0:07"; a negative double must not reach the unsigned
  // cast, which would be undefined.
  const uint64_t whole = seconds <= 0 ? 0 : static_cast<uint64_t>(seconds);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", whole / 3600,
                  static_cast<unsigned>(whole / 60 % 60), static_cast<unsigned>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(whole / 60),
                  static_cast<unsigned>(whole % 60));
  }
  return text;
}

}  // namespace

std::string progressLine(const ProgressSample& sample) {
  // Swapping the counters by direction keeps the ratio compressed over uncompressed both ways.
  const uint64_t compressed = sample.decompressing ? sample.consumed : sample.produced;
  const uint64_t uncompressed = sample.decompressing ? sample.produced : sample.consumed;
  std::string body;
  if (sample.inputSize) {
    // An empty input counts as complete, which avoids 0/0.
    const double share = *sample.inputSize == 0 ? 100.0
                                                : 100.0 * static_cast<double>(sample.consumed) /
                                                      static_cast<double>(*sample.inputSize);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%5.1f %%  ", share > 100.0 ? 100.0 : share);
    body += percent;
  }
  body += formatAmount(static_cast<double>(compressed)) + " / " +
          formatAmount(static_cast<double>(uncompressed)) + " = ";
  if (uncompressed == 0) {
    body += "---";
  } else {
    char ratio[16];
    std::snprintf(ratio, sizeof ratio, "%.3f",
                  static_cast<double>(compressed) / static_cast<double>(uncompressed));
    body += ratio;
  }
  const double seconds = sample.elapsedSeconds;
  body += "  " + formatAmount(seconds > 0 ? static_cast<double>(uncompressed) / seconds : 0, "/s");
  body += "  " + duration(seconds);
  // consumed < inputSize also keeps the unsigned subtraction below from wrapping.
  if (sample.inputSize && seconds >= 2 && sample.consumed > 0 &&
      sample.consumed < *sample.inputSize) {
    // Assumes the average pace so far holds: 25 of 100 bytes in 10 s leaves 10 * 75 / 25 = 30 s.
    // The 0.5 added below rounds, since duration() truncates.
    const double left = seconds * static_cast<double>(*sample.inputSize - sample.consumed) /
                        static_cast<double>(sample.consumed);
    body += "  " + duration(left + 0.5) + " left";
  }

  std::string head = sample.testing ? "testing " : "";
  std::string name(sample.name);
  // The name gives way: its end says most about which file this is.
  const size_t fixed = head.size() + 2 + body.size();
  if (fixed + name.size() > kWidth) {
    // With fixed = 60 and a 30-byte name, room is 16: "..." plus the last 16 bytes fills the 79
    // exactly. From fixed = 75 on, the name is dropped entirely.
    const size_t room = fixed + 4 < kWidth ? kWidth - fixed - 3 : 0;
    name = room == 0 ? std::string() : "..." + name.substr(name.size() - room);
  }
  std::string line = head + name + ": " + body;
  if (line.size() > kWidth) line.resize(kWidth);
  return line;
}

bool progressViewWanted(bool requested, int32_t logThreshold) {
  return requested && logThreshold >= 2 && ::isatty(STDERR_FILENO) == 1;
}

ProgressView::ProgressView(SharedState& state, std::string name, bool decompressing, bool testing,
                           std::optional<uint64_t> inputSize, std::chrono::milliseconds interval)
    : state_(state),
      name_(std::move(name)),
      decompressing_(decompressing),
      testing_(testing),
      inputSize_(inputSize),
      interval_(interval),
      start_(std::chrono::steady_clock::now()) {
  // Must precede the thread, or the first sample could show the previous input's counts.
  state_.progress.reset();
  try {
    ticker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No view for this input; its work does not depend on it.
  }
}

void ProgressView::stop() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the ticker's check
    // and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable if the thread never started or was already joined, so repeated calls are
  // harmless.
  if (ticker_.joinable()) ticker_.join();
}

void ProgressView::run() {
  std::string previous;
  std::unique_lock lock(mutex_);
  auto next = start_ + interval_;
  // False means the deadline passed and a line is due; true means stop. The lock is held while
  // drawing, so stop() waits for a redraw in progress.
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    ProgressSample sample;
    sample.name = name_;
    sample.decompressing = decompressing_;
    sample.testing = testing_;
    sample.inputSize = inputSize_;
    sample.consumed = state_.progress.consumed();
    sample.produced = state_.progress.produced();
    sample.elapsedSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = progressLine(sample);
    // Blank what is left of a longer line drawn before.
    const size_t drawn = line.size();
    if (previous.size() > drawn) line.append(previous.size() - drawn, ' ');
    state_.logWriter.redraw(2, line);
    // Keeps the text without its padding; otherwise the remembered length could never shrink.
    previous.assign(line, 0, drawn);
    next += interval_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval_;  // a stalled terminal: no burst of redraws
  }
}

}  // namespace mulvex
