// Whole-buffer calls through reused contexts: many calls on one context at
// mixed sizes, levels and kinds of data give exactly the bytes of the
// one-shot calls, also on several threads each with its own contexts, and
// the contexts keep working as streams and after errors.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "codec_helpers.h"

namespace qarn_test {
namespace {

struct Call {
  Kind kind;
  size_t size;
  int level;
};

// A fixed mix: small pieces at every level, beside larger ones, in an
// order that makes each context grow, shrink and change strategy.
std::vector<Call> callMix() {
  std::vector<Call> calls;
  const size_t sizes[] = {0, 1, 1024, 4096, 16384, 65536, 300000, 777, 40000};
  const Kind kinds[] = {Kind::kText, Kind::kBinary, Kind::kMixed, Kind::kRandom, Kind::kZeros};
  unsigned i = 0;
  for (int round = 0; round < 2; ++round) {
    for (int level = QARN_minCLevel(); level <= QARN_maxCLevel(); ++level) {
      for (int k = 0; k < 3; ++k, ++i) {
        const size_t size = sizes[(i * 5 + round) % std::size(sizes)];
        // The strongest levels on the largest piece only now and then.
        if (size > 65536 && level > 12 && i % 4 != 0) continue;
        calls.push_back({kinds[i % std::size(kinds)], size, level});
      }
    }
  }
  return calls;
}

Bytes oneShot(const Bytes& src, int level) {
  Bytes out(QARN_compressBound(src.size()));
  const size_t n = QARN_compress(out.data(), out.size(), src.data(), src.size(), level);
  if (QARN_isError(n)) return Bytes();
  out.resize(n);
  return out;
}

// Runs the whole mix through one pair of contexts; returns a description
// of the first difference, or "" when every result matched.
std::string runMix(const std::vector<Call>& calls, const std::vector<Bytes>& inputs,
                   const std::vector<Bytes>& expected) {
  QARN_CCtx* c = QARN_createCCtx();
  QARN_DCtx* d = QARN_createDCtx();
  std::string problem;
  if (!c || !d) problem = "no context";
  Bytes frame, back;
  for (size_t i = 0; problem.empty() && i < calls.size(); ++i) {
    const Bytes& src = inputs[i];
    const std::string what = "call " + std::to_string(i) + " (" + kindName(calls[i].kind) + " " +
                             std::to_string(src.size()) + " level " +
                             std::to_string(calls[i].level) + ")";
    frame.assign(QARN_compressBound(src.size()), 0);
    const size_t n =
        QARN_compressCCtx(c, frame.data(), frame.size(), src.data(), src.size(), calls[i].level);
    if (QARN_isError(n)) {
      problem = what + ": " + QARN_getErrorName(n);
      break;
    }
    frame.resize(n);
    if (frame != expected[i]) {
      problem = what + ": frame differs from the one-shot call";
      break;
    }
    back.assign(src.size() + 8, 0xA5);
    const size_t m = QARN_decompressDCtx(d, back.data(), back.size(), frame.data(), frame.size());
    if (QARN_isError(m) || m != src.size() || !std::equal(src.begin(), src.end(), back.begin())) {
      problem = what + ": decoded wrong";
    }
  }
  QARN_freeCCtx(c);
  QARN_freeDCtx(d);
  return problem;
}

struct Mix {
  std::vector<Call> calls = callMix();
  std::vector<Bytes> inputs, expected;
  Mix() {
    for (size_t i = 0; i < calls.size(); ++i) {
      inputs.push_back(makeData(calls[i].kind, calls[i].size, static_cast<uint32_t>(i)));
      expected.push_back(oneShot(inputs.back(), calls[i].level));
    }
  }
};

TEST(QarnContextReuse, ManyCallsMatchTheOneShotCalls) {
  const Mix mix;
  ASSERT_GT(mix.calls.size(), 100u);
  EXPECT_EQ(runMix(mix.calls, mix.inputs, mix.expected), "");
}

TEST(QarnContextReuse, EachThreadWithItsOwnContexts) {
  const Mix mix;
  constexpr int kThreads = 4;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts at another point of the mix, so that at any
      // moment the threads work at different levels and sizes.
      std::vector<Call> calls;
      std::vector<Bytes> inputs, expected;
      const size_t n = mix.calls.size();
      for (size_t i = 0; i < n; ++i) {
        const size_t j = (i + static_cast<size_t>(t) * n / kThreads) % n;
        calls.push_back(mix.calls[j]);
        inputs.push_back(mix.inputs[j]);
        expected.push_back(mix.expected[j]);
      }
      problems[t] = runMix(calls, inputs, expected);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
}

TEST(QarnContextReuse, ContextsStayUsableAsStreamsAndAfterErrors) {
  QARN_CCtx* c = QARN_createCCtx();
  QARN_DCtx* d = QARN_createDCtx();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  const Bytes src = makeData(Kind::kText, 50000);
  const Bytes expected = oneShot(src, 3);
  Bytes frame(QARN_compressBound(src.size()));
  Bytes small(100);

  // A stream frame left unfinished, then a whole-buffer call.
  ASSERT_FALSE(QARN_isError(QARN_initCStream_advanced(c, nullptr, 0, levelParams(9), 0)));
  Bytes scratch(QARN_CStreamOutSize());
  StreamOutput o{scratch.data(), scratch.size(), 0};
  StreamInput in{src.data(), 20000, 0};
  ASSERT_FALSE(QARN_isError(QARN_compressStream(c, &o, &in)));
  size_t n = QARN_compressCCtx(c, frame.data(), frame.size(), src.data(), src.size(), 3);
  ASSERT_FALSE(QARN_isError(n));
  EXPECT_TRUE(Bytes(frame.begin(), frame.begin() + n) == expected);
  // Streaming needs a new initialisation.
  o.pos = 0;
  in.pos = 0;
  EXPECT_EQ(QARN_getErrorCode(QARN_compressStream(c, &o, &in)), QARN_error_stageWrong);
  EXPECT_EQ(QARN_getErrorCode(QARN_CCtx_reset(c, QARN_reset_session_only)), QARN_error_stageWrong);

  // Output too small, then the same call with room.
  EXPECT_EQ(QARN_getErrorCode(QARN_compressCCtx(c, small.data(), small.size(), src.data(),
                                                src.size(), 3)),
            QARN_error_dstTooSmall);
  n = QARN_compressCCtx(c, frame.data(), frame.size(), src.data(), src.size(), 3);
  ASSERT_FALSE(QARN_isError(n));
  EXPECT_TRUE(Bytes(frame.begin(), frame.begin() + n) == expected);
  frame.resize(n);

  // Streaming again after initialisation gives a frame that decodes.
  ASSERT_FALSE(QARN_isError(QARN_initCStream_advanced(c, nullptr, 0, levelParams(1), 0)));
  o = {scratch.data(), scratch.size(), 0};
  in = {src.data(), src.size(), 0};
  while (in.pos < in.size) ASSERT_FALSE(QARN_isError(QARN_compressStream(c, &o, &in)));
  size_t r;
  do {
    r = QARN_endStream(c, &o);
    ASSERT_FALSE(QARN_isError(r));
  } while (r != 0);
  const Bytes streamed(scratch.begin(), scratch.begin() + o.pos);

  // Decoding: a stream frame cut in the middle, a whole-buffer call, then
  // too little room, damage, and a stream frame again.
  Bytes back(src.size());
  StreamOutput bo{back.data(), back.size(), 0};
  StreamInput bi{streamed.data(), streamed.size() / 2, 0};
  ASSERT_FALSE(QARN_isError(QARN_decompressStream(d, &bo, &bi)));
  size_t m = QARN_decompressDCtx(d, back.data(), back.size(), frame.data(), frame.size());
  ASSERT_EQ(m, src.size());
  EXPECT_TRUE(back == src);
  EXPECT_EQ(QARN_getErrorCode(
                QARN_decompressDCtx(d, back.data(), back.size() - 1, frame.data(), frame.size())),
            QARN_error_dstTooSmall);
  Bytes damaged = frame;
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_TRUE(
      QARN_isError(QARN_decompressDCtx(d, back.data(), back.size(), damaged.data(), damaged.size())));
  const StreamResult again = streamDecompress(streamed, 999, 4096);
  EXPECT_EQ(again.error, 0u);
  bo = {back.data(), back.size(), 0};
  bi = {streamed.data(), streamed.size(), 0};
  std::fill(back.begin(), back.end(), 0);
  for (int guard = 0; guard < 100 && bi.pos < bi.size; ++guard) {
    ASSERT_FALSE(QARN_isError(QARN_decompressStream(d, &bo, &bi)));
  }
  EXPECT_EQ(bo.pos, src.size());
  EXPECT_TRUE(back == src);

  // No context.
  EXPECT_EQ(QARN_getErrorCode(QARN_compressCCtx(nullptr, frame.data(), frame.size(), src.data(),
                                                src.size(), 3)),
            QARN_error_parameter);
  EXPECT_EQ(QARN_getErrorCode(
                QARN_decompressDCtx(nullptr, back.data(), back.size(), frame.data(), frame.size())),
            QARN_error_parameter);
  EXPECT_EQ(QARN_freeCCtx(nullptr), 0u);
  EXPECT_EQ(QARN_freeDCtx(nullptr), 0u);
  QARN_freeCCtx(c);
  QARN_freeDCtx(d);
}

}  // namespace
}  // namespace qarn_test
