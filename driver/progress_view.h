// progress_view.h - the detailed progress view of one input (--progress):
// how much of the input the jobs have consumed, compressed and uncompressed
// amounts with their ratio, the speed, the elapsed time and the time left.
// A ticker thread redraws it twice a second from the jobs' counters
// (state.progress), so it moves while every frame is still in work.
#ifndef MULVEX_DRIVER_PROGRESS_VIEW_H
#define MULVEX_DRIVER_PROGRESS_VIEW_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "state/shared_state.h"

namespace mulvex {

// One moment of an input's progress.
struct ProgressSample {
  std::string_view name;              // the input as shown ("stdin" for "-")
  bool decompressing = false;         // also in test mode
  bool testing = false;               // test mode: the line says so
  std::optional<uint64_t> inputSize;  // bytes the input holds, when known
  uint64_t consumed = 0;              // input the jobs have consumed
  uint64_t produced = 0;              // output the jobs have produced
  double elapsedSeconds = 0;
};

// The view's line for `sample`, at most 79 columns (a long name is cut at
// its front): "name: 42.0 %  1.2 MiB / 4.0 MiB = 0.300  2.0 MiB/s  0:02
// 0:03 left". Amounts are compressed / uncompressed, as their ratio; the
// speed is of the uncompressed data; the percentage appears when the input
// size is known, the time left once two seconds have passed and something
// was consumed. Pure.
std::string progressLine(const ProgressSample& sample);

// Whether --progress shows its view for this run: asked for, a log
// threshold of 2 or more and standard error a terminal.
bool progressViewWanted(bool requested, int32_t logThreshold);

class ProgressView {
 public:
  // Resets state.progress and starts the ticker, which draws the first line
  // after one interval and then one per interval, at level 2. Should the
  // platform refuse the thread, the input runs without a view. The thread
  // that drives the inputs, before the input's jobs start.
  ProgressView(SharedState& state, std::string name, bool decompressing, bool testing,
               std::optional<uint64_t> inputSize,
               std::chrono::milliseconds interval = std::chrono::milliseconds(500));
  ~ProgressView() { stop(); }
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;

  // Stops and joins the ticker; once it returns, nothing more is drawn.
  // Idempotent. The thread that made the view.
  void stop();

 private:
  void run();

  SharedState& state_;
  const std::string name_;
  const bool decompressing_;
  const bool testing_;
  const std::optional<uint64_t> inputSize_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread ticker_;
};

}  // namespace mulvex

#endif
