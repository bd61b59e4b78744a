// Fuzz target: the decompression pipeline of one input on arbitrary bytes.
//
// The first byte chooses the number of workers (1 to 4); the rest is the
// input, read through a memory stream by the producer (asyncDecompressFrames),
// decoded by the decompress jobs and written in order by writeOutput, all
// run by handleOneInput as for a real input. The output goes to a counting
// stream that keeps only its length and a hash, and refuses to grow past a
// cap (which also exercises the writer's failure path).
//
// Whatever the bytes, the pipeline must end (no hang, no crash, no sanitizer
// report), and when it reports success its output must be exactly what the
// library's own streaming decoder makes of the same bytes, frame after frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "driver/handle_one_input.h"
#include "qarn/qarn.h"
#include "state/shared_state.h"

namespace {

constexpr uint64_t kOutputCap = uint64_t{64} << 20;

// Length and FNV-1a hash of a byte stream.
struct Digest {
  uint64_t length = 0;
  uint64_t hash = 1469598103934665603ull;
  void add(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    length += count;
  }
  bool operator==(const Digest& other) const {
    return length == other.length && hash == other.hash;
  }
};

ssize_t digestWrite(void* cookie, const char* bytes, size_t count) {
  Digest& digest = *static_cast<Digest*>(cookie);
  if (digest.length + count > kOutputCap) return 0;  // a full device
  digest.add(reinterpret_cast<const uint8_t*>(bytes), count);
  return static_cast<ssize_t>(count);
}

// The library's streaming decoder over the whole input; false when the
// input is not a sequence of complete frames or the output passes the cap.
bool referenceDecode(const uint8_t* data, size_t size, Digest& digest) {
  QARN_DStream* stream = QARN_createDStream();
  if (stream == nullptr) return false;
  QARN_initDStream(stream);
  std::vector<uint8_t> room(QARN_DStreamOutSize());
  StreamInput in{data, size, 0};
  size_t result = 0;
  bool ok = true;
  for (int idle = 0; ok && idle < 4;) {
    StreamOutput out{room.data(), room.size(), 0};
    const size_t before = in.pos;
    result = QARN_decompressStream(stream, &out, &in);
    if (QARN_isError(result)) {
      ok = false;
      break;
    }
    idle = in.pos == before && out.pos == 0 ? idle + 1 : 0;
    digest.add(room.data(), out.pos);
    if (digest.length > kOutputCap) ok = false;
    if (result == 0) QARN_initDStream(stream);
    // Stop when the input is used up and no output is waiting.
    if (in.pos == in.size && result != 1 && out.pos < out.size) break;
  }
  QARN_freeDStream(stream);
  return ok && (size == 0 || result == 0);
}

mulvex::Options decompressOptions(uint32_t threads) {
  mulvex::Options options;
  options.decompressMode = true;
  options.threadCount = threads;
  options.logLevel = 0;  // no summary lines, no progress
  options.inputPaths = {"fuzz"};
  options.outputPath = mulvex::discardPath;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t threads = 1 + (data[0] & 3);
  ++data;
  --size;

  const mulvex::Options options = decompressOptions(threads);
  // One state per worker count, reused like the run's state across inputs.
  static std::unique_ptr<mulvex::SharedState> states[4];
  std::unique_ptr<mulvex::SharedState>& state = states[threads - 1];
  if (!state) state = std::make_unique<mulvex::SharedState>(options);

  // fmemopen refuses a zero-length buffer; an empty input is /dev/null.
  FILE* input =
      size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
  if (input == nullptr) abort();
  Digest written;
  FILE* output = fopencookie(&written, "wb", {nullptr, digestWrite, nullptr, nullptr});
  if (output == nullptr) abort();
  setvbuf(output, nullptr, _IONBF, 0);  // the writer sees a refusal at once

  mulvex::handleOneInput(options, "fuzz", input, "out", output, *state);
  const bool flushed = std::fflush(output) == 0;
  std::fclose(output);
  std::fclose(input);

  const bool failed = state->errors.failed();
  const std::string message = failed ? state->errors.take() : std::string();
  if (failed && message.empty()) abort();  // a failure must say what it was
  if (!failed && flushed) {
    Digest expected;
    if (!referenceDecode(data, size, expected) || !(expected == written)) {
      std::fprintf(
          stderr, "pipeline succeeded with %llu bytes; the library %s\n",
          static_cast<unsigned long long>(written.length),
          referenceDecode(data, size, expected) ? "decodes other bytes" : "rejects the input");
      abort();
    }
  }
  return 0;
}
