// The library's small contracts: error names, bounds, sizes, parameter and
// stage checks, the version.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "codec_helpers.h"

namespace qarn_test {
namespace {

// Checks the library's API at its edges: how errors are told from sizes, what the size functions
// promise, and which calls a compression stream refuses. An error travels in the same size_t as a
// normal result, as the negated code, so code 1 would be the largest size_t; the tests build such
// values here and also read codes back from real calls. A stream goes through init, compressStream
// and endStream, the last repeated until it returns 0, and a new init makes it usable again after
// a refused call.
size_t errorOf(QARN_ErrorCode code) { return static_cast<size_t>(0) - code; }

TEST(QarnApi, EveryErrorHasItsOwnShortName) {
  std::set<std::string> names;
  // Walks every integer up to maxCode, so a gap in the codes would have to bring a distinct name
  // of its own to pass.
  for (int code = QARN_error_generic; code < QARN_error_maxCode; ++code) {
    size_t r = errorOf(static_cast<QARN_ErrorCode>(code));
    EXPECT_TRUE(QARN_isError(r)) << code;
    EXPECT_EQ(QARN_getErrorCode(r), code);
    const char* name = QARN_getErrorName(r);
    ASSERT_NE(name, nullptr);
    std::string s(name);
    EXPECT_FALSE(s.empty());
    EXPECT_NE(s.back(), '.') << s;
    EXPECT_TRUE(names.insert(s).second) << "duplicate name " << s;
  }
  const std::pair<QARN_ErrorCode, const char*> expected[] = {
      {QARN_error_prefixUnknown, "not Qarn data"},
      {QARN_error_corruption, "damaged data"},
      {QARN_error_checksumWrong, "checksum mismatch"},
      {QARN_error_windowTooLarge, "window larger than the decoder accepts"},
      {QARN_error_dstTooSmall, "output too small"},
      {QARN_error_memory, "out of memory"},
      {QARN_error_parameter, "bad parameters"},
  };
  for (const auto& [code, text] : expected) EXPECT_STREQ(QARN_getErrorName(errorOf(code)), text);
  // Any value has a name, errors or not.
  for (size_t v : {size_t{0}, size_t{1}, size_t{2}, size_t{1} << 40, errorOf(QARN_error_maxCode)}) {
    EXPECT_NE(QARN_getErrorName(v), nullptr);
    // The error range stops just short of maxCode, so even that negated value counts as an
    // ordinary size.
    EXPECT_FALSE(QARN_isError(v));
  }
}

TEST(QarnApi, SizesAndBounds) {
  EXPECT_GE(QARN_CStreamInSize(), 1u);
  EXPECT_GE(QARN_DStreamInSize(), 1u);
  EXPECT_EQ(QARN_DStreamOutSize(), size_t{QARN_BLOCKSIZE_MAX});
  size_t previous = 0;
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{1} << 17, size_t{1} << 25}) {
    size_t b = QARN_compressBound(n);
    EXPECT_FALSE(QARN_isError(b));
    EXPECT_GT(b, n);
    // For n = 1000 the bound must lie above 1000 and below 1065; for n = 0 it must still be at
    // least 1.
    EXPECT_LT(b, n + n / 1000 + 64);
    EXPECT_GE(b, previous);
    previous = b;
  }
  EXPECT_TRUE(QARN_isError(QARN_compressBound(static_cast<size_t>(-1) / 2)));
  EXPECT_STREQ(QARN_versionString(), QARN_VERSION_STRING);
}

TEST(QarnApi, BadParametersAndCallsOutOfOrder) {
  QARN_CStream* c = QARN_createCStream();
  ASSERT_NE(c, nullptr);
  Bytes out(1000);
  StreamOutput o{out.data(), out.size(), 0};
  StreamInput in{"abc", 3, 0};
  // Not initialised yet.
  EXPECT_EQ(QARN_getErrorCode(QARN_compressStream(c, &o, &in)), QARN_error_stageWrong);
  EXPECT_EQ(QARN_getErrorCode(QARN_CCtx_reset(c, QARN_reset_session_only)), QARN_error_stageWrong);
  QARN_parameters p = levelParams(3);
  int dict = 0;
  EXPECT_EQ(QARN_getErrorCode(QARN_initCStream_advanced(c, &dict, 4, p, 0)), QARN_error_dictionary);
  // Zero is refused like the other values and does not stand for a default.
  for (unsigned wlog : {0u, 9u, 28u, 40u}) {
    QARN_parameters bad = p;
    bad.cParams.windowLog = wlog;
    EXPECT_EQ(QARN_getErrorCode(QARN_initCStream_advanced(c, nullptr, 0, bad, 0)),
              QARN_error_parameter)
        << wlog;
  }
  QARN_parameters badStrategy = p;
  // Copied from the good parameters, so the strategy alone can cause the refusal.
  badStrategy.cParams.strategy = static_cast<QARN_strategy>(9);
  EXPECT_EQ(QARN_getErrorCode(QARN_initCStream_advanced(c, nullptr, 0, badStrategy, 0)),
            QARN_error_parameter);
  // A pledged size that the input does not match.
  ASSERT_EQ(QARN_initCStream_advanced(c, nullptr, 0, p, 10), 0u);
  // At most three of the ten pledged bytes go in. More could still follow, so this call succeeds
  // and the mismatch shows only when the frame is ended.
  EXPECT_FALSE(QARN_isError(QARN_compressStream(c, &o, &in)));
  EXPECT_EQ(QARN_getErrorCode(QARN_endStream(c, &o)), QARN_error_contentSizeWrong);
  // Input after the end has begun.
  ASSERT_EQ(QARN_initCStream_advanced(c, nullptr, 0, p, 0), 0u);
  // With no output room the end cannot be written, which leaves the frame unfinished but already
  // closed to input, even though the next call offers room.
  StreamOutput none{out.data(), 0, 0};
  EXPECT_GT(QARN_endStream(c, &none), 0u);
  StreamInput more{"abc", 3, 0};
  EXPECT_EQ(QARN_getErrorCode(QARN_compressStream(c, &o, &more)), QARN_error_stageWrong);
  QARN_freeCStream(c);
  EXPECT_EQ(QARN_freeCStream(nullptr), 0u);
  EXPECT_EQ(QARN_freeDStream(nullptr), 0u);
}

TEST(QarnApi, EndStreamReportsWhatIsLeft) {
  // Random bytes hardly shrink, so the frame is far larger than the 10 bytes of room offered
  // first.
  const Bytes src = makeData(Kind::kRandom, 50000);
  QARN_CStream* c = QARN_createCStream();
  ASSERT_EQ(QARN_initCStream_advanced(c, nullptr, 0, levelParams(1), 0), 0u);
  Bytes out(QARN_compressBound(src.size()));
  StreamOutput o{out.data(), 10, 0};
  StreamInput in{src.data(), src.size(), 0};
  // This single call has to take all 50000 bytes despite the tiny output room; otherwise the
  // comparison at the end would fail.
  ASSERT_FALSE(QARN_isError(QARN_compressStream(c, &o, &in)));
  size_t r = QARN_endStream(c, &o);
  EXPECT_GT(r, 0u);
  EXPECT_FALSE(QARN_isError(r));
  // Only the size grows and pos is kept, so the rest of the frame continues right behind the bytes
  // already written, and pos ends as the frame's full length.
  o.size = out.size();
  EXPECT_EQ(QARN_endStream(c, &o), 0u);
  out.resize(o.pos);
  Bytes back;
  EXPECT_FALSE(QARN_isError(wholeDecompress(out, src.size(), &back)));
  EXPECT_TRUE(back == src);
  QARN_freeCStream(c);
}

}  // namespace
}  // namespace qarn_test
