// The comments of qarn.h, followed to the letter by callers written from
// them alone: whatever the piece and room sizes, such a caller gets the
// whole content of complete data and a "truncated" verdict for data cut
// inside a frame, never the other way round.
#include <gtest/gtest.h>

#include <set>

#include "codec_helpers.h"
#include "qarn/qarn.h"

namespace {

using namespace qarn_test;

struct Verdict {
  Bytes output;
  size_t error = 0;
  bool complete = false;
};

// The streaming decoder's caller as the comment of QARN_decompressStream
// describes it: call again while input is left or the result is 1, give the
// next input otherwise; once the last input is used up and the result is
// not 1, 0 means complete and 2 or more truncated.
Verdict literalDecode(const Bytes& data, size_t piece, size_t room) {
  Verdict v;
  QARN_DStream* d = QARN_createDStream();
  EXPECT_GT(QARN_initDStream(d), 0u);  // "a hint (> 0)"
  Bytes buf(room);
  size_t r = 0;
  for (size_t at = 0; at < data.size(); at += piece) {
    StreamInput in{data.data() + at, std::min(piece, data.size() - at), 0};
    do {
      StreamOutput o{buf.data(), buf.size(), 0};
      r = QARN_decompressStream(d, &o, &in);
      if (QARN_isError(r)) {
        v.error = r;
        QARN_freeDStream(d);
        return v;
      }
      v.output.insert(v.output.end(), buf.data(), buf.data() + o.pos);
      // "2 or more: all input given was used".
      if (r >= 2) {
        EXPECT_EQ(in.pos, in.size);
      }
    } while (in.pos < in.size || r == 1);
  }
  v.complete = r == 0;
  QARN_freeDStream(d);
  return v;
}

// The frame boundaries of a stream, from the frame calls.
std::set<size_t> boundaries(const Bytes& data) {
  std::set<size_t> at{0};
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t n = QARN_findFrameCompressedSize(data.data() + pos, data.size() - pos);
    if (QARN_isError(n)) {
      ADD_FAILURE() << QARN_getErrorName(n);
      break;
    }
    pos += n;
    at.insert(pos);
  }
  return at;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes smallFramedContainer(const Bytes& src) {
  // Window 2^10: frames of 4 KiB, so a small input has many of them.
  QARN_parameters params = QARN_getContainerParams(2);
  params.cParams.windowLog = QARN_WINDOWLOG_MIN;
  params.cParams = QARN_adjustCParams(params.cParams, 0, 0);
  Bytes out(QARN_containerBound(src.size(), params));
  const size_t n =
      QARN_compressContainer_advanced(out.data(), out.size(), src.data(), src.size(), params, 3);
  EXPECT_FALSE(QARN_isError(n));
  out.resize(n);
  return out;
}

struct StreamCase {
  const char* name;
  Bytes data;
  Bytes content;
};

std::vector<StreamCase> streamCases() {
  const Bytes text = makeData(Kind::kText, 2 * QARN_BLOCKSIZE_MAX + 333);
  const Bytes mixed = makeData(Kind::kMixed, 9000);
  Bytes code = selfCode();
  code.resize(std::min<size_t>(code.size(), 150000));
  const Bytes skip = {0x5E, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'};
  const Bytes one = streamCompress(text, levelParams(1), 1 << 20, 1 << 20);
  const Bytes bare = streamCompress(mixed, levelParams(3, false), 1 << 20, 1 << 20);
  const Bytes empty = streamCompress({}, levelParams(1), 1, 1);
  return {
      {"one frame", one, text},
      {"no checksum", bare, mixed},
      {"x86 code", streamCompress(code, levelParams(2), 1 << 20, 1 << 20), code},
      {"container of small frames", smallFramedContainer(mixed), mixed},
      {"frames, empty frames, skippable frames", cat({skip, bare, empty, skip, bare, empty, skip}),
       cat({mixed, mixed})},
  };
}

TEST(QarnHeaderContracts, DecompressStreamVerdictFollowedLiterally) {
  for (const StreamCase& c : streamCases()) {
    const std::set<size_t> whole = boundaries(c.data);
    ASSERT_EQ(*whole.rbegin(), c.data.size()) << c.name;
    // Cuts: every frame boundary, and points inside frames.
    std::set<size_t> cuts = whole;
    for (size_t k = 1; k < 12; ++k) cuts.insert(c.data.size() * k / 12);
    for (size_t b : whole) {
      if (b > 0) cuts.insert(b - 1);
      if (b + 1 < c.data.size()) cuts.insert(b + 1);
    }
    cuts.erase(0);
    for (size_t cut : cuts) {
      const Bytes data(c.data.begin(), c.data.begin() + static_cast<long>(cut));
      const bool atBoundary = whole.count(cut) != 0;
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, data.size()}) {
        for (size_t room : {size_t{1}, size_t{5}, size_t{4096}, size_t{QARN_BLOCKSIZE_MAX}}) {
          if (piece == 1 && room > 5 && cut % 3 != 0) continue;  // keeps the run short
          const Verdict v = literalDecode(data, piece, room);
          ASSERT_EQ(v.error, 0u) << c.name << " cut " << cut << ": " << QARN_getErrorName(v.error);
          EXPECT_EQ(v.complete, atBoundary) << c.name << " cut " << cut << " of " << c.data.size()
                                            << ", piece " << piece << ", room " << room;
          ASSERT_LE(v.output.size(), c.content.size());
          EXPECT_TRUE(std::equal(v.output.begin(), v.output.end(), c.content.begin()))
              << c.name << " cut " << cut;
          if (cut == c.data.size()) {
            EXPECT_TRUE(v.output == c.content) << c.name;
          }
        }
      }
    }
  }
}

TEST(QarnHeaderContracts, ACallWithNoInputAtABoundaryWaitsForAHeader) {
  // "a call with no input at a frame boundary returns 2 or more": the
  // verdict is the result of the call that used the last input, not of a
  // further call; the stream then takes the next frame as usual.
  const Bytes src = makeData(Kind::kText, 70000);
  const Bytes frame = streamCompress(src, levelParams(1), 1 << 20, 1 << 20);
  QARN_DStream* d = QARN_createDStream();
  Bytes out(src.size());
  for (int round = 0; round < 2; ++round) {
    StreamInput in{frame.data(), frame.size(), 0};
    StreamOutput o{out.data(), out.size(), 0};
    EXPECT_EQ(QARN_decompressStream(d, &o, &in), 0u);
    EXPECT_TRUE(out == src);
    StreamInput none{nullptr, 0, 0};
    StreamOutput more{out.data(), out.size(), 0};
    EXPECT_GE(QARN_decompressStream(d, &more, &none), 2u);
    EXPECT_EQ(more.pos, 0u);
  }
  QARN_freeDStream(d);
}

TEST(QarnHeaderContracts, EndStreamResultBoundsWhatIsLeft) {
  // "a number above 0, at most the bytes still to come": call again with
  // more room until 0, whatever the room per call.
  const Bytes src = makeData(Kind::kMixed, 3 * QARN_BLOCKSIZE_MAX + 11);
  for (size_t room : {size_t{1}, size_t{64}, size_t{5000}, QARN_CStreamOutSize()}) {
    QARN_CStream* c = QARN_createCStream();
    ASSERT_EQ(QARN_initCStream(c, 3), 0u);
    Bytes frame;
    Bytes buf(room);
    StreamInput in{src.data(), src.size(), 0};
    while (in.pos < in.size) {
      StreamOutput o{buf.data(), buf.size(), 0};
      const size_t r = QARN_compressStream(c, &o, &in);
      ASSERT_FALSE(QARN_isError(r));
      EXPECT_GT(r, 0u);  // a size hint
      frame.insert(frame.end(), buf.data(), buf.data() + o.pos);
    }
    std::vector<std::pair<size_t, size_t>> promises;  // (result, bytes so far)
    size_t r;
    do {
      StreamOutput o{buf.data(), buf.size(), 0};
      r = QARN_endStream(c, &o);
      ASSERT_FALSE(QARN_isError(r));
      frame.insert(frame.end(), buf.data(), buf.data() + o.pos);
      if (r != 0) promises.emplace_back(r, frame.size());
    } while (r != 0);
    for (const auto& [left, at] : promises) EXPECT_LE(left, frame.size() - at) << room;
    Bytes back(src.size());
    EXPECT_EQ(QARN_decompress(back.data(), back.size(), frame.data(), frame.size()), src.size());
    EXPECT_TRUE(back == src);
    QARN_freeCStream(c);
  }
}

TEST(QarnHeaderContracts, CompressBoundHoldsEveryFrame) {
  // "Room that always holds one whole frame ... whatever the data".
  for (Kind kind : {Kind::kRandom, Kind::kZeros, Kind::kMixed}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{QARN_BLOCKSIZE_MAX}, size_t{300001}}) {
      const Bytes src = makeData(kind, size);
      Bytes out(QARN_compressBound(size));
      for (int level : {1, 3, 19}) {
        EXPECT_FALSE(
            QARN_isError(QARN_compress(out.data(), out.size(), src.data(), src.size(), level)))
            << kindName(kind) << " " << size << " level " << level;
      }
    }
  }
}

TEST(QarnHeaderContracts, ContextsAndStreamsAsTheirCommentsSay) {
  const Bytes src = makeData(Kind::kText, 50000);
  Bytes frame(QARN_compressBound(src.size()));
  Bytes back(src.size());
  // "afterwards cctx must be initialised again ... before streaming calls,
  // which otherwise report QARN_error_stageWrong".
  QARN_CCtx* c = QARN_createCCtx();
  ASSERT_EQ(QARN_initCStream(c, 1), 0u);
  const size_t n = QARN_compressCCtx(c, frame.data(), frame.size(), src.data(), src.size(), 1);
  ASSERT_FALSE(QARN_isError(n));
  StreamInput in{src.data(), src.size(), 0};
  StreamOutput o{back.data(), back.size(), 0};
  EXPECT_EQ(QARN_getErrorCode(QARN_compressStream(c, &o, &in)), QARN_error_stageWrong);
  EXPECT_EQ(QARN_getErrorCode(QARN_endStream(c, &o)), QARN_error_stageWrong);
  EXPECT_EQ(QARN_initCStream(c, 1), 0u);
  EXPECT_FALSE(QARN_isError(QARN_compressStream(c, &o, &in)));
  // "With QARN_reset_session_only: drops whatever is left of the current
  // frame": the next frame is what a fresh stream makes.
  EXPECT_EQ(QARN_CCtx_reset(c, QARN_reset_session_only), 0u);
  Bytes again(QARN_compressBound(src.size()));
  in = StreamInput{src.data(), src.size(), 0};
  o = StreamOutput{again.data(), again.size(), 0};
  ASSERT_FALSE(QARN_isError(QARN_compressStream(c, &o, &in)));
  ASSERT_EQ(QARN_endStream(c, &o), 0u);
  again.resize(o.pos);
  EXPECT_TRUE(again == streamCompress(src, QARN_getParams(1, 0, 0), 1 << 20, 1 << 20));
  QARN_freeCCtx(c);

  // "Any unfinished stream frame of dctx is dropped; afterwards dctx expects
  // the start of a new frame, as after QARN_DCtx_reset".
  frame.resize(n);
  QARN_DCtx* d = QARN_createDCtx();
  for (int way = 0; way < 2; ++way) {
    in = StreamInput{frame.data(), frame.size() / 2, 0};
    o = StreamOutput{back.data(), back.size(), 0};
    EXPECT_GE(QARN_decompressStream(d, &o, &in), 2u);
    if (way == 0) {
      EXPECT_EQ(QARN_decompressDCtx(d, back.data(), back.size(), frame.data(), frame.size()),
                src.size());
    } else {
      EXPECT_EQ(QARN_DCtx_reset(d, QARN_reset_session_only), 0u);
    }
    in = StreamInput{frame.data(), frame.size(), 0};
    o = StreamOutput{back.data(), back.size(), 0};
    EXPECT_EQ(QARN_decompressStream(d, &o, &in), 0u) << way;
    EXPECT_TRUE(back == src) << way;
  }
  QARN_freeDCtx(d);

  // "Releases the stream (NULL is accepted). Returns 0."
  EXPECT_EQ(QARN_freeCStream(nullptr), 0u);
  EXPECT_EQ(QARN_freeDStream(nullptr), 0u);
  EXPECT_EQ(QARN_freeCCtx(nullptr), 0u);
  EXPECT_EQ(QARN_freeDCtx(nullptr), 0u);
  // "A short, plain description of any result (never NULL)"; "the error
  // code of a result; QARN_error_none for any non-error value".
  for (size_t r : {size_t{0}, size_t{1}, size_t{12345}, static_cast<size_t>(-1),
                   static_cast<size_t>(-QARN_error_maxCode)}) {
    EXPECT_NE(QARN_getErrorName(r), nullptr);
    if (!QARN_isError(r)) {
      EXPECT_EQ(QARN_getErrorCode(r), QARN_error_none) << r;
    }
  }
}

}  // namespace
