// Streams used on several threads at once, as the system uses them: one
// compression and one decompression stream per thread, each reused for
// frame after frame at changing levels, beside whole-buffer calls on other
// threads. Every thread checks its own round trips; a build with a thread
// sanitizer also reports any state the codec shares between streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "codec_helpers.h"

namespace qarn_test {
namespace {

// Compresses src as one frame through a stream that may have carried other
// frames before. Empty on error.
Bytes compressWith(QARN_CStream* c, const Bytes& src, int level) {
  QARN_parameters p = QARN_getParams(level, src.size(), 0);
  Bytes out(QARN_compressBound(src.size()));
  if (QARN_isError(QARN_initCStream_advanced(c, nullptr, 0, p, src.size()))) return Bytes();
  StreamInput in{src.data(), src.size(), 0};
  StreamOutput o{out.data(), out.size(), 0};
  while (in.pos < in.size) {
    if (QARN_isError(QARN_compressStream(c, &o, &in))) return Bytes();
  }
  size_t r;
  do {
    r = QARN_endStream(c, &o);
    if (QARN_isError(r)) return Bytes();
  } while (r != 0);
  out.resize(o.pos);
  return out;
}

// Decodes one frame through a reused stream; false on any error or when
// the output differs from expected.
bool decodesTo(QARN_DStream* d, const Bytes& frame, const Bytes& expected) {
  if (QARN_isError(QARN_initDStream(d))) return false;
  Bytes out(expected.size() + 1);
  StreamInput in{frame.data(), frame.size(), 0};
  StreamOutput o{out.data(), out.size(), 0};
  for (int guard = 0; guard < 1000; ++guard) {
    const size_t r = QARN_decompressStream(d, &o, &in);
    if (QARN_isError(r)) return false;
    if (r == 0) break;
  }
  return o.pos == expected.size() && std::equal(expected.begin(), expected.end(), out.begin());
}

TEST(QarnThreads, StreamsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  const int levels[] = {1, 2, 3, 5, 9, 10, 12, 13, 19, 22};
  std::atomic<int> failures{0};
  std::vector<std::string> failed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      QARN_CStream* c = QARN_createCStream();
      QARN_DStream* d = QARN_createDStream();
      const Kind kinds[] = {Kind::kText, Kind::kMixed, Kind::kBinary};
      for (int round = 0; round < 6; ++round) {
        const int level = levels[(t * 3 + round) % std::size(levels)];
        const Bytes src = makeData(kinds[(t + round) % 3], 20000 + 7919 * (t + round), t + 1);
        const Bytes frame = compressWith(c, src, level);
        // The whole-buffer calls make their own streams: odd threads use
        // them for the same data, so both kinds run side by side.
        Bytes whole(QARN_compressBound(src.size()));
        const size_t n =
            (t & 1) ? QARN_compress(whole.data(), whole.size(), src.data(), src.size(), level) : 0;
        Bytes back(src.size());
        const bool ok = !frame.empty() && decodesTo(d, frame, src) &&
                        (!(t & 1) || (!QARN_isError(n) &&
                                      QARN_decompress(back.data(), back.size(), whole.data(), n) ==
                                          src.size() &&
                                      back == src));
        if (!ok) {
          failed[t] = "level " + std::to_string(level) + " round " + std::to_string(round);
          failures++;
          break;
        }
      }
      QARN_freeCStream(c);
      QARN_freeDStream(d);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(failed[t].empty()) << "thread " << t << ": " << failed[t];
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qarn_test
