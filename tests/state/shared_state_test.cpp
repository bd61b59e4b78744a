// Tests of SharedState with the real Qarn library: one pool per direction,
// lazily created streams that are reused and logged once each at level 4,
// and compression streams that carry the run's parameters.
#include "state/shared_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qarn/qarn.h"

namespace mulvex {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

Options optionsFor(bool decompress, int32_t logLevel) {
  Options options;
  options.decompressMode = decompress;
  options.logLevel = logLevel;
  return options;
}

TEST(SharedState, BuildsOnlyThePoolOfItsDirection) {
  struct Case {
    const char* name;
    bool decompress;
  };
  for (const Case& c : {Case{"compress", false}, Case{"decompress", true}}) {
    SCOPED_TRACE(c.name);
    SharedState state(optionsFor(c.decompress, 2));
    EXPECT_EQ(state.cStreams != nullptr, !c.decompress);
    EXPECT_EQ(state.dStreams != nullptr, c.decompress);
    EXPECT_EQ(state.logWriter.threshold(), 2);
    EXPECT_FALSE(state.errors.failed());
  }
}

// Streams are created only when every existing one is handed out, and each
// creation is traced once at level 4 (and not at all below it).
TEST(SharedState, CreatesStreamsLazilyAndTracesEachCreation) {
  struct Case {
    const char* name;
    bool decompress;
    int32_t logLevel;
    const char* message;
    size_t expectedMessages;
  };
  const Case cases[] = {
      {"compress, traced", false, 4, "Creating new QARN_CStream\n", 2},
      {"compress, quiet", false, 3, "Creating new QARN_CStream\n", 0},
      {"decompress, traced", true, 4, "Creating new QARN_DStream\n", 2},
      {"decompress, quiet", true, 2, "Creating new QARN_DStream\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    {
      SharedState state(optionsFor(c.decompress, c.logLevel));
      auto useTwice = [](auto& pool) {
        void* first;
        {
          auto a = pool->acquire();
          EXPECT_TRUE(a);
          first = a.get();
        }
        auto again = pool->acquire();
        EXPECT_EQ(static_cast<void*>(again.get()), first) << "the idle stream is reused";
        auto other = pool->acquire();
        EXPECT_TRUE(other);
        EXPECT_NE(static_cast<void*>(other.get()), first);
      };
      if (c.decompress) {
        useTwice(state.dStreams);
      } else {
        useTwice(state.cStreams);
      }
    }
    std::string log = GetCapturedStderr();
    EXPECT_EQ(countOf(log, c.message), c.expectedMessages) << log;
    EXPECT_EQ(log.size(), c.expectedMessages * std::strlen(c.message)) << log;
  }
}

// A pooled compression stream, reset as a job resets it, writes a frame that
// the library decompresses back to the input; a pooled decompression stream
// decodes it.
TEST(SharedState, PooledStreamsRoundTripAFrame) {
  std::vector<uint8_t> input(100000);
  uint32_t seed = 12345;
  for (size_t i = 0; i < input.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    input[i] = static_cast<uint8_t>("qarn mulvex "[(seed >> 16) % 12]);
  }

  std::vector<uint8_t> frame(QARN_compressBound(input.size()));
  size_t frameSize = 0;
  {
    SharedState state(optionsFor(false, 2));
    auto stream = state.cStreams->acquire();
    ASSERT_TRUE(stream);
    ASSERT_FALSE(QARN_isError(QARN_CCtx_reset(stream.get(), QARN_reset_session_only)));
    StreamInput in{input.data(), input.size(), 0};
    StreamOutput out{frame.data(), frame.size(), 0};
    while (in.pos < in.size) {
      size_t result = QARN_compressStream(stream.get(), &out, &in);
      ASSERT_FALSE(QARN_isError(result)) << QARN_getErrorName(result);
    }
    size_t left;
    do {
      left = QARN_endStream(stream.get(), &out);
      ASSERT_FALSE(QARN_isError(left)) << QARN_getErrorName(left);
    } while (left != 0);
    frameSize = out.pos;
  }
  ASSERT_GT(frameSize, 0u);
  ASSERT_LT(frameSize, input.size());

  SharedState state(optionsFor(true, 2));
  auto stream = state.dStreams->acquire();
  ASSERT_TRUE(stream);
  ASSERT_FALSE(QARN_isError(QARN_DCtx_reset(stream.get(), QARN_reset_session_only)));
  std::vector<uint8_t> output(input.size() + 16);
  StreamInput in{frame.data(), frameSize, 0};
  StreamOutput out{output.data(), output.size(), 0};
  size_t result;
  do {
    result = QARN_decompressStream(stream.get(), &out, &in);
    ASSERT_FALSE(QARN_isError(result)) << QARN_getErrorName(result);
  } while (result != 0 && (in.pos < in.size || result == 1));
  EXPECT_EQ(result, 0u);
  output.resize(out.pos);
  EXPECT_EQ(output, input);
}

}  // namespace
}  // namespace mulvex
