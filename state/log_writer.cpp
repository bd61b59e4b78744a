// log_writer.cpp - formatted, levelled, serialised writes.
#include "state/log_writer.h"

#include <cstdarg>

namespace mulvex {

// Calls drop out on their level before taking the mutex, then write while holding it. The
// constructor reads the clock through its parameter before moving that into the member, an order
// that rests on lastProgress being declared ahead of now. redraw() leaves the size of its text in
// viewShown, which write() uses to blank that text and then zeroes, as clearLine() does.
LogWriter::LogWriter(int32_t threshold, FILE* stream, ClockSource now)
    : stream(stream), threshold_(threshold), lastProgress(now()), now(std::move(now)) {}

void LogWriter::write(int level, const char* format, ...) {
  if (level > threshold_) return;
  va_list arguments;
  va_start(arguments, format);
  {
    std::lock_guard lock(mutex);
    if (viewShown != 0) {
      // With viewShown at 5 this writes "\r", five spaces and "\r", so the message starts at
      // column 0.
      std::fprintf(stream, "\r%*s\r", static_cast<int>(viewShown), "");
      viewShown = 0;
    }
    std::vfprintf(stream, format, arguments);
  }
  va_end(arguments);
}

void LogWriter::progress(int level, const char* format, ...) {
  if (level > threshold_) return;
  va_list arguments;
  va_start(arguments, format);
  {
    std::lock_guard lock(mutex);
    Clock::time_point time = now();
    if (time - lastProgress > progressInterval) {
      lastProgress = time;
      std::fputs("\r", stream);
      std::vfprintf(stream, format, arguments);
    }
  }
  va_end(arguments);
}

void LogWriter::redraw(int level, std::string_view text) {
  if (level > threshold_) return;
  std::lock_guard lock(mutex);
  std::fputc('\r', stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  viewShown = text.size();
}

void LogWriter::clearLine(int level) {
  if (level > threshold_) return;
  std::lock_guard lock(mutex);
  std::fprintf(stream, "\r%79s\r", "");
  viewShown = 0;
}

}  // namespace mulvex
