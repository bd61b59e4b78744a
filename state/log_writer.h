// log_writer.h - levelled messages to one stdio stream (standard error in a
// run), serialised by one mutex so concurrent lines never interleave.
//
// A message of level L is written only when L <= threshold. Levels: 1 failure
// reports, 2 questions, summaries and progress (the default threshold), 3 the
// chosen frame size, 4 tracing of streams and frames. The mutex is held for
// one write (and the clock reading of progress) and no other lock is taken
// while it is held.
#ifndef MULVEX_STATE_LOG_WRITER_H
#define MULVEX_STATE_LOG_WRITER_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string_view>

namespace mulvex {

class LogWriter {
 public:
  using Clock = std::chrono::system_clock;
  // Reads the current time; tests inject a controllable one.
  using ClockSource = std::function<Clock::time_point()>;

  // The last-progress time is the moment of construction, read from `now`.
  // `stream` must stay open for the writer's lifetime.
  LogWriter(int32_t threshold, FILE* stream, ClockSource now = Clock::now);

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Any thread. One formatted write when level <= threshold; no line end is
  // added. Write errors are ignored.
  void write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Any thread. When level <= threshold and strictly more than 150 ms have
  // passed since the last progress line (or construction), writes "\r" and
  // the formatted text; otherwise writes nothing and keeps nothing for later.
  void progress(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Any thread. When level <= threshold, writes "\r" and `text` at once and
  // flushes: the progress view, which paces itself. Leaves lastProgress
  // alone. Until the next clearLine, a message written by write() first
  // blanks the view's line, so that it does not run into the view.
  void redraw(int level, std::string_view text);

  // Any thread. When level <= threshold, blanks a progress line: "\r", 79
  // spaces, "\r" (81 characters).
  void clearLine(int level);

  int32_t threshold() const { return threshold_; }

 private:
  std::mutex mutex;                                 // held for every write
  FILE* stream;                                     // where all messages go
  const int32_t threshold_;                         // constant: tested without the lock
  Clock::time_point lastProgress;                   // guarded by mutex
  std::chrono::milliseconds progressInterval{150};  // minimum spacing of progress lines
  ClockSource now;                                  // the real clock outside tests
  size_t viewShown = 0;                             // columns of a visible redraw line; mutex
};

}  // namespace mulvex

#endif
