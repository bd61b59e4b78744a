// decompress_support.h - helpers for the decompression tests: sample data,
// hand-built Qarn streams and mulvex files, a watchdog that fails a hung
// test, and runners that drive the real producer and job with real queues,
// a real thread pool and a real FILE*.
#ifndef MULVEX_TESTS_DECOMPRESS_DECOMPRESS_SUPPORT_H
#define MULVEX_TESTS_DECOMPRESS_DECOMPRESS_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "concurrency/buffer_work_queue.h"
#include "concurrency/thread_pool.h"
#include "concurrency/work_queue.h"
#include "pipeline/decompress_frames.h"
#include "pipeline/size_frame.h"
#include "qarn/qarn.h"
#include "state/shared_state.h"

namespace mulvex::testing {

// Ends the whole test binary with a message if it is not dismissed within
// the limit: a hang then fails the run instead of stalling it.
class Watchdog {
 public:
  explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(60))
      : thread([this, what, limit] {
          std::unique_lock lock(mutex);
          if (!signal.wait_for(lock, limit, [this] { return dismissed; })) {
            std::fprintf(stderr, "watchdog: %s did not end within %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      dismissed = true;
    }
    signal.notify_all();
    thread.join();
  }

 private:
  std::mutex mutex;
  std::condition_variable signal;
  bool dismissed = false;
  std::thread thread;  // last: starts once the fields above exist
};

// Text-like bytes from a fixed vocabulary with a fixed seed: compressible,
// but not trivially, and never the same for different seeds.
inline std::string wordData(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"alpha ",  "beta ", "gamma ", "delta ", "epsilon ",
                                       "zeta ",   "eta\n", "theta ", "iota ",  "kappa, ",
                                       "lambda ", "mu. ",  "nu ",    "xi ",    "omicron\n"};
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size + 16);
  while (data.size() < size) {
    data += kWords[random() % 15];
    if (random() % 7 == 0) data += std::to_string(random() % 100000);
  }
  data.resize(size);
  return data;
}

// Bytes that compress hardly at all.
inline std::string noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (size_t at = 0; at < size; at += 4) {
    const uint32_t word = random();
    for (size_t i = 0; i < 4 && at + i < size; ++i)
      data[at + i] = static_cast<char>(word >> (8 * i));
  }
  return data;
}

// One complete Qarn frame of `content`, with a checksum, written by the
// library's one-shot compressor.
inline std::string qarnFrame(const std::string& content, int level = 3) {
  std::string frame(QARN_compressBound(content.size()), '\0');
  const size_t size =
      QARN_compress(frame.data(), frame.size(), content.data(), content.size(), level);
  if (QARN_isError(size)) throw std::runtime_error(QARN_getErrorName(size));
  frame.resize(size);
  return frame;
}

inline std::string le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A skippable frame (the magic of size frames) with any payload.
inline std::string skippable(const std::string& payload) {
  return le32(SizeFrame::kMagic) + le32(static_cast<uint32_t>(payload.size())) + payload;
}

inline std::string sizeFrame(uint32_t recordedSize) {
  const auto record = SizeFrame::encode(recordedSize);
  return std::string(record.begin(), record.end());
}

// A mulvex file: every frame preceded by its size frame.
inline std::string mulvexFile(const std::vector<std::string>& contents) {
  std::string file;
  for (const auto& content : contents) {
    const std::string frame = qarnFrame(content);
    file += sizeFrame(static_cast<uint32_t>(frame.size())) + frame;
  }
  return file;
}

// A plain Qarn stream: frames back to back, a skippable frame between them.
inline std::string plainStream(const std::vector<std::string>& contents) {
  std::string stream;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) stream += skippable(std::string(i * 3, 'x'));
    stream += qarnFrame(contents[i]);
  }
  return stream;
}

// A temporary file holding `bytes`, positioned at its start.
inline FILE* tmpfileWith(const std::string& bytes) {
  FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    throw std::runtime_error("tmpfile write failed");
  }
  std::rewind(file);
  return file;
}

inline Options decompressOptions(uint32_t threads) {
  Options options;
  options.decompressMode = true;
  options.logLevel = 1;
  options.threadCount = threads;
  return options;
}

struct ProducerRun {
  size_t jobs = 0;         // output queues the producer queued
  std::string output;      // every decoded byte, in queue order
  uint64_t bytesRead = 0;  // the producer's result
  std::string failure;     // empty when none was recorded
};

// One input through asyncDecompressFrames on its own producer pool with
// `threads` workers, collected in order on the calling thread the way the
// writer does (every queue drained until finished, nothing kept after the
// first failure, a frame's failure reported once it is drained).
inline ProducerRun runProducer(SharedState& state, FILE* input, uint32_t threads) {
  Watchdog watchdog("the decompression producer");
  ProducerRun run;
  std::future<uint64_t> bytesRead;
  {
    WorkQueue<std::shared_ptr<BufferWorkQueue>> frameQueues(threads + 1);
    ThreadPool workers(threads);
    ThreadPool producer(1);
    auto task = std::make_shared<std::packaged_task<uint64_t()>>(
        [&] { return asyncDecompressFrames(state, frameQueues, workers, input); });
    bytesRead = task->get_future();
    producer.submit([task] { (*task)(); });
    std::shared_ptr<BufferWorkQueue> frame;
    while (frameQueues.pop(frame)) {
      ++run.jobs;
      Buffer piece;
      while (frame->pop(piece)) {
        if (!state.errors.failed())
          run.output.append(reinterpret_cast<char*>(piece.begin()), piece.size());
      }
      // As the writer: a frame's failure is reported once it is written.
      if (const char* failure = frame->failure()) state.errors.record(failure);
      frame.reset();
    }
  }
  run.bytesRead = bytesRead.get();
  if (state.errors.failed()) run.failure = state.errors.take();
  return run;
}

inline ProducerRun runProducer(const std::string& bytes, uint32_t threads) {
  SharedState state(decompressOptions(threads));
  FILE* input = tmpfileWith(bytes);
  ProducerRun run = runProducer(state, input, threads);
  std::fclose(input);
  return run;
}

}  // namespace mulvex::testing

#endif
