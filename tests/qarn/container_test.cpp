// The mulvex container made by the library: the same bytes as the real
// program at every level and thread count, readable by every decoder, and
// walkable by the frame calls without decoding.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "codec_helpers.h"
#include "qarn/qarn.h"

namespace {

using namespace qarn_test;

// A folder of its own under the temporary directory, removed at the end.
class Scratch {
 public:
  // On failure path_ stays empty, which the destructor reads as nothing to remove.
  Scratch() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char name[] = "/tmp/qarn-container-XXXXXX";
    const char* made = mkdtemp(name);
    path_ = made ? made : "";
  }
  // Without the check for an empty path, a folder that was never made would still send an rm
  // command to the shell.
  ~Scratch() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as empty, so callers that need real content have to check for
// an empty result.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the real program writes for `data` with these arguments, read from
// standard input and written to standard output.
Bytes mulvexCompress(const Bytes& data, const std::string& args) {
  // The folder lives until this function returns. The return value is built from the output file
  // before the destructor removes it, so nothing outlives the call on disk.
  Scratch dir;
  const std::string in = dir.path() + "/in", out = dir.path() + "/out";
  writeFile(in, data);
  // The paths are quoted but args is not: the shell has to split a value such as "--ultra -20"
  // into two options.
  const std::string command =
      std::string("'") + MULVEX_BINARY + "' -q -c " + args + " < '" + in + "' > '" + out + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return readFile(out);
}

// Makes the container in one call, in a buffer of the size the library gives as its bound. On a
// compression error it returns an empty vector and stores the code in *error if the caller passed
// one; on success *error is left untouched.
Bytes container(const Bytes& src, QARN_parameters params, unsigned threads,
                size_t* error = nullptr) {
  const size_t bound = QARN_containerBound(src.size(), params);
  EXPECT_FALSE(QARN_isError(bound));
  Bytes out(bound);
  const size_t n = QARN_compressContainer_advanced(out.data(), out.size(), src.data(), src.size(),
                                                   params, threads);
  if (QARN_isError(n)) {
    if (error) *error = n;
    return {};
  }
  out.resize(n);
  return out;
}

// The (size frame, frame) pairs of a container, walked as a lister would:
// each size frame read, the frame after it measured from its block headers.
struct Pair {
  // Length of the following frame as its size frame states it.
  size_t recorded;
  // Length of the same frame as found from the frame itself; a correct container has the two
  // equal.
  size_t measured;
  // Content size according to the frame's own header, which is independent of both lengths.
  unsigned long long contentSize;
};

// Stops at the first unreadable size frame or frame, records a test failure and returns the pairs
// found so far, so a caller's check of the count fails as well.
std::vector<Pair> walk(const Bytes& c) {
  std::vector<Pair> pairs;
  size_t pos = 0;
  while (pos < c.size()) {
    const size_t recorded = QARN_readSizeFrame(c.data() + pos, c.size() - pos);
    if (QARN_isError(recorded)) {
      ADD_FAILURE() << "no size frame at " << pos;
      break;
    }
    pos += QARN_SIZEFRAME_SIZE;
    const size_t measured = QARN_findFrameCompressedSize(c.data() + pos, c.size() - pos);
    if (QARN_isError(measured)) {
      ADD_FAILURE() << "frame at " << pos << ": " << QARN_getErrorName(measured);
      break;
    }
    // The content size is read at the frame's start, so this has to come before pos moves on.
    pairs.push_back({recorded, measured, QARN_getFrameContentSize(c.data() + pos, c.size() - pos)});
    // The step uses the recorded length, as a reader that trusts the size frames would. A wrong
    // record therefore also puts the next readSizeFrame at the wrong place.
    pos += recorded;
  }
  return pairs;
}

// Decodes the whole container with one QARN_decompress call, which passes over the size frames and
// joins the frames' contents. The spare byte keeps the buffer non-null for empty content, and lets
// a result one byte too long come back as a mismatch instead of an error.
Bytes decodeAll(const Bytes& c, size_t size) {
  Bytes out(size + 1);
  const size_t n = QARN_decompress(out.data(), out.size(), c.data(), c.size());
  if (QARN_isError(n)) {
    ADD_FAILURE() << QARN_getErrorName(n);
    return {};
  }
  out.resize(n);
  return out;
}

// One input with the same setting given twice: level goes to the library, args to the program. The
// two have to agree, or the byte comparison means nothing.
struct ProgramCase {
  const char* name;
  int level;
  Kind kind;
  size_t size;
  const char* args;  // the program's options for this level
};

TEST(QarnContainer, SameBytesAsTheProgramAtEveryThreadCount) {
  const size_t mib = size_t{1} << 20;
  const ProgramCase cases[] = {
      {"empty input", 1, Kind::kText, 0, "-1"},
      {"one byte", 1, Kind::kText, 1, "-1"},
      {"exactly one frame", 1, Kind::kText, 2 * mib, "-1"},
      {"a frame and a bit", 1, Kind::kMixed, 2 * mib + 1000, "-1"},
      {"several frames", 2, Kind::kMixed, 5 * mib + 3, "-2"},
      {"machine code", 3, Kind::kBinary, 700000, "-3"},
      {"level 3 two frames", 3, Kind::kText, 8 * mib + 17, "-3"},
      {"level 19, window capped", 19, Kind::kMixed, 200000, "-19"},
      {"level 20, ultra", 20, Kind::kText, 150000, "--ultra -20"},
  };
  for (const ProgramCase& c : cases) {
    const Bytes src = makeData(c.kind, c.size);
    const Bytes expected = mulvexCompress(src, c.args);
    // Even empty input gives a size frame and a frame, so an empty result can only mean that the
    // program's run or the reading of its output failed.
    ASSERT_FALSE(expected.empty()) << c.name;
    // The program runs once per case. Comparing every thread count with that one result also shows
    // that the number of threads does not affect the bytes.
    for (unsigned threads : {1u, 2u, 3u, 7u}) {
      Bytes out(QARN_containerBound(src.size(), QARN_getContainerParams(c.level)));
      const size_t n =
          QARN_compressContainer(out.data(), out.size(), src.data(), src.size(), c.level, threads);
      ASSERT_FALSE(QARN_isError(n)) << c.name << ": " << QARN_getErrorName(n);
      out.resize(n);
      EXPECT_TRUE(out == expected) << c.name << ", " << threads << " threads";
    }
    // One decode per case is enough, since each library output above was compared with these same
    // bytes.
    EXPECT_TRUE(decodeAll(expected, src.size()) == src) << c.name;
  }
}

TEST(QarnContainer, NoChecksumIsTheProgramsNoCheck) {
  const Bytes src = makeData(Kind::kMixed, 2 * (size_t{1} << 20) + 5);
  QARN_parameters params = QARN_getContainerParams(1);
  params.fParams.checksumFlag = 0;
  EXPECT_TRUE(container(src, params, 3) == mulvexCompress(src, "-1 --no-check"));
}

TEST(QarnContainer, FramesCutAsTheProgramCutsThem) {
  // Frame size 2^(window log + 2), the last frame the rest (empty after an
  // exact multiple), each pair's size frame the frame's true length.
  const QARN_parameters params = QARN_getContainerParams(1);
  // For example, a window log of 10 gives frames of 2^12 = 4096 bytes, and the 2^25 expected for
  // level 19 below corresponds to a window log of 23.
  const size_t frameSize = QARN_containerFrameSize(params);
  EXPECT_EQ(frameSize, size_t{1} << (params.cParams.windowLog + 2));
  EXPECT_EQ(QARN_containerFrameSize(QARN_getContainerParams(19)), size_t{1} << 25);
  EXPECT_EQ(QARN_containerFrameSize(QARN_getContainerParams(22)),
            size_t{1} << (QARN_getParams(22, 0, 0).cParams.windowLog + 2));
  const struct {
    size_t size;
    // Expected count is size / frameSize + 1. Thus frameSize - 1 gives 1, while exactly frameSize
    // gives 2, the second frame being empty.
    size_t pairs;
  } shapes[] = {{0, 1}, {1, 1}, {frameSize - 1, 1}, {frameSize, 2}, {2 * frameSize + 9, 3}};
  for (const auto& shape : shapes) {
    const Bytes src = makeData(Kind::kText, shape.size);
    const Bytes c = container(src, params, 4);
    const std::vector<Pair> pairs = walk(c);
    ASSERT_EQ(pairs.size(), shape.pairs) << shape.size;
    // Content not yet accounted for. With 2 * frameSize + 9 bytes the frames must record
    // frameSize, frameSize and 9; with exactly frameSize they record frameSize and then 0.
    size_t left = shape.size;
    for (const Pair& p : pairs) {
      EXPECT_EQ(p.recorded, p.measured) << shape.size;
      // Every frame records its size, as the program's frames do.
      EXPECT_EQ(p.contentSize, std::min(left, frameSize)) << shape.size;
      left -= std::min(left, frameSize);
    }
    EXPECT_TRUE(decodeAll(c, src.size()) == src) << shape.size;
  }
}

TEST(QarnContainer, ContentSizesRecordedOnRequest) {
  QARN_parameters params = QARN_getContainerParams(1);
  params.fParams.contentSizeFlag = 1;
  const size_t frameSize = QARN_containerFrameSize(params);
  const Bytes src = makeData(Kind::kMixed, 2 * frameSize + 4321);
  const Bytes c = container(src, params, 2);
  const std::vector<Pair> pairs = walk(c);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].contentSize, frameSize);
  EXPECT_EQ(pairs[1].contentSize, frameSize);
  EXPECT_EQ(pairs[2].contentSize, 4321u);
  EXPECT_TRUE(decodeAll(c, src.size()) == src);
  // The recorded sizes must not depend on the thread count either.
  EXPECT_TRUE(container(src, params, 1) == c);
}

TEST(QarnContainer, RoomAndArgumentsAreChecked) {
  const QARN_parameters params = QARN_getContainerParams(1);
  // One and a half frames, so the room runs out in a container of two frames and not in a single
  // one.
  const Bytes src = makeData(Kind::kMixed, 3 * QARN_containerFrameSize(params) / 2);
  const Bytes whole = container(src, params, 2);
  ASSERT_FALSE(whole.empty());
  // Exactly enough room succeeds; one byte less fails, at any thread count.
  for (unsigned threads : {1u, 2u, 5u}) {
    Bytes out(whole.size());
    EXPECT_EQ(QARN_compressContainer_advanced(out.data(), out.size(), src.data(), src.size(),
                                              params, threads),
              whole.size());
    EXPECT_TRUE(out == whole);
    // The buffer is the same, only the stated capacity is one byte short. The call has to report
    // that rather than use the byte that is really there.
    const size_t r = QARN_compressContainer_advanced(out.data(), out.size() - 1, src.data(),
                                                     src.size(), params, threads);
    EXPECT_EQ(QARN_getErrorCode(r), QARN_error_dstTooSmall) << threads;
  }
  Bytes out(64);
  // A null destination with a capacity above zero is refused, and so is a null source with a size
  // above zero.
  EXPECT_EQ(QARN_getErrorCode(QARN_compressContainer(nullptr, 10, src.data(), 1, 1, 1)),
            QARN_error_parameter);
  EXPECT_EQ(QARN_getErrorCode(QARN_compressContainer(out.data(), out.size(), nullptr, 5, 1, 1)),
            QARN_error_parameter);
  QARN_parameters bad = params;
  bad.cParams.windowLog = QARN_WINDOWLOG_MAX + 1;
  EXPECT_TRUE(QARN_isError(QARN_containerFrameSize(bad)));
  EXPECT_TRUE(QARN_isError(QARN_containerBound(10, bad)));
  EXPECT_EQ(QARN_getErrorCode(
                QARN_compressContainer_advanced(out.data(), out.size(), src.data(), 10, bad, 1)),
            QARN_error_parameter);
  // A size this large has to come back as an error result, not as a bound that a caller would go
  // on to allocate.
  EXPECT_TRUE(QARN_isError(QARN_containerBound(static_cast<size_t>(-1) / 2, params)));
  // An empty input with no buffer at all is one empty frame.
  const size_t n = QARN_compressContainer(out.data(), out.size(), nullptr, 0, 3, 0);
  // Errors come back in the same size_t as lengths, so n must be checked before it serves as the
  // end of the range below. The call also shows that a thread count of 0 is accepted.
  ASSERT_FALSE(QARN_isError(n));
  EXPECT_EQ(walk(Bytes(out.begin(), out.begin() + static_cast<long>(n))).size(), 1u);
}

// Levels below 1 act as level 1 and levels above the maximum act as the maximum.
TEST(QarnContainer, LevelsAreClampedAsGetParamsClampsThem) {
  const QARN_parameters low = QARN_getContainerParams(-5);
  const QARN_parameters one = QARN_getContainerParams(1);
  EXPECT_EQ(std::memcmp(&low, &one, sizeof low), 0);
  const QARN_parameters high = QARN_getContainerParams(1000);
  const QARN_parameters top = QARN_getContainerParams(QARN_maxCLevel());
  EXPECT_EQ(std::memcmp(&high, &top, sizeof high), 0);
  for (int level = 1; level <= QARN_maxCLevel(); ++level) {
    const QARN_parameters p = QARN_getContainerParams(level);
    EXPECT_EQ(p.fParams.checksumFlag, 1);
    EXPECT_EQ(p.fParams.contentSizeFlag, 1);
    if (level <= 19) {
      // Up to level 19 the window is capped at 2^23, which keeps a frame at 2^25 bytes or less.
      EXPECT_LE(p.cParams.windowLog, 23u) << level;
    }
  }
}

TEST(QarnContainer, SizeFramesReadAndWritten) {
  uint8_t record[QARN_SIZEFRAME_SIZE];
  EXPECT_EQ(QARN_writeSizeFrame(record, 0xA1B2C3u), size_t{QARN_SIZEFRAME_SIZE});
  // Four bytes of magic, then the payload length 4 and the recorded size, both little-endian:
  // 0xA1B2C3 is stored as C3 B2 A1 00.
  const uint8_t expected[] = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 0xC3, 0xB2, 0xA1, 0};
  EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);
  EXPECT_EQ(QARN_readSizeFrame(record, sizeof record), 0xA1B2C3u);
  EXPECT_TRUE(QARN_isError(QARN_readSizeFrame(record, sizeof record - 1)));
  EXPECT_TRUE(QARN_isError(QARN_readSizeFrame(nullptr, 12)));
  EXPECT_TRUE(QARN_isError(QARN_writeSizeFrame(nullptr, 1)));
  // The size field has 32 bits, so 2^32 is the first value that does not fit.
  EXPECT_TRUE(QARN_isError(QARN_writeSizeFrame(record, size_t{1} << 32)));
  // Another skippable magic, or another payload length, is no size frame.
  for (size_t at : {size_t{0}, size_t{4}}) {
    uint8_t changed[QARN_SIZEFRAME_SIZE];
    std::memcpy(changed, record, sizeof changed);
    // Flipping the lowest bit turns the magic's first byte from 0x50 into 0x51, or the payload
    // length from 4 into 5.
    changed[at] ^= 1;
    EXPECT_EQ(QARN_getErrorCode(QARN_readSizeFrame(changed, sizeof changed)),
              QARN_error_prefixUnknown)
        << at;
  }
}

// The container through QARN_CContainer, input and room handed over in
// pieces of the given sizes.
Bytes streamedContainer(QARN_CContainer* cc, const Bytes& src, QARN_parameters params,
                        unsigned threads, size_t inPiece, size_t room) {
  // Initialising starts a new container, so one object can serve many runs with different
  // parameters and thread counts.
  EXPECT_EQ(QARN_initCContainer(cc, params, threads), 0u);
  Bytes out;
  Bytes buf(room);
  for (size_t at = 0; at < src.size(); at += inPiece) {
    StreamInput in{src.data() + at, std::min(inPiece, src.size() - at), 0};
    // A call may take only part of the piece when the room is small, so it is repeated with fresh
    // room until the piece is used up. Each call's output is copied out before buf is reused.
    while (in.pos < in.size) {
      StreamOutput o{buf.data(), buf.size(), 0};
      const size_t r = QARN_compressContainerStream(cc, &o, &in);
      if (QARN_isError(r)) {
        ADD_FAILURE() << QARN_getErrorName(r);
        return {};
      }
      out.insert(out.end(), buf.data(), buf.data() + o.pos);
    }
  }
  size_t r;
  // A result other than 0 means that output is still waiting. For empty input the loop above never
  // runs, and these calls alone produce the container.
  do {
    StreamOutput o{buf.data(), buf.size(), 0};
    r = QARN_endContainer(cc, &o);
    if (QARN_isError(r)) {
      ADD_FAILURE() << QARN_getErrorName(r);
      return {};
    }
    out.insert(out.end(), buf.data(), buf.data() + o.pos);
  } while (r != 0);
  return out;
}

TEST(QarnContainer, InPiecesTheSameBytesAsWhole) {
  // Frames of 4 KiB (window 2^10) make many batches of a small input.
  QARN_parameters small = QARN_getContainerParams(2);
  small.cParams.windowLog = QARN_WINDOWLOG_MIN;
  // The other parameters came from the level's original window, so they are adjusted again after
  // the window log was changed.
  small.cParams = QARN_adjustCParams(small.cParams, 0, 0);
  QARN_parameters sized = small;
  sized.fParams.contentSizeFlag = 1;
  const size_t fs = QARN_containerFrameSize(small);
  // The same object goes through every combination below, so state left over from an earlier run
  // would show up as differing bytes.
  QARN_CContainer* cc = QARN_createCContainer();
  ASSERT_NE(cc, nullptr);
  const struct {
    const char* name;
    QARN_parameters params;
    size_t size;
  } shapes[] = {
      {"empty", small, 0},
      {"less than a frame", small, fs - 1},
      {"one frame exactly", small, fs},
      {"three batches exactly", small, 3 * 3 * fs},
      {"many frames and a rest", small, 37 * fs + 1234},
      {"sizes recorded", sized, 11 * fs + 7},
  };
  for (const auto& shape : shapes) {
    const Bytes src = makeData(Kind::kMixed, shape.size);
    // Made on one thread in one call, this is the reference for both thread counts.
    const Bytes whole = container(src, shape.params, 1);
    for (unsigned threads : {1u, 3u}) {
      // 1000 bytes cuts inside frames, fs matches the frame boundaries, and 1 MiB exceeds the
      // largest shape (37 * 4096 + 1234 = 152786 bytes), which hands over the input in one piece.
      for (size_t piece : {size_t{1000}, fs, size_t{1} << 20}) {
        for (size_t room : {size_t{1}, size_t{777}, size_t{1} << 20}) {
          if (room == 1 && piece != fs) continue;  // keeps the run short
          EXPECT_TRUE(streamedContainer(cc, src, shape.params, threads, piece, room) == whole)
              << shape.name << ", " << threads << " threads, piece " << piece << ", room " << room;
        }
      }
    }
  }
  QARN_freeCContainer(cc);
}

TEST(QarnContainer, InPiecesAtTheProgramsFrameSize) {
  // In pieces of 128 KiB this makes 40 full pieces and a last one of 99 bytes.
  const Bytes src = makeData(Kind::kText, 5 * (size_t{1} << 20) + 99);
  QARN_CContainer* cc = QARN_createCContainer();
  EXPECT_TRUE(streamedContainer(cc, src, QARN_getContainerParams(1), 2, 128 * 1024, 65536) ==
              mulvexCompress(src, "-1"));
  QARN_freeCContainer(cc);
}

TEST(QarnContainer, InPiecesCallsOutOfOrderAreRefused) {
  QARN_CContainer* cc = QARN_createCContainer();
  uint8_t room[64];
  const uint8_t data[3] = {1, 2, 3};
  StreamOutput o{room, sizeof room, 0};
  StreamInput in{data, sizeof data, 0};
  // A newly created object has to be initialised before it takes input or can be ended.
  EXPECT_EQ(QARN_getErrorCode(QARN_compressContainerStream(cc, &o, &in)), QARN_error_stageWrong);
  EXPECT_EQ(QARN_getErrorCode(QARN_endContainer(cc, &o)), QARN_error_stageWrong);
  QARN_parameters bad = QARN_getContainerParams(1);
  // Below the smallest window log of 10. The refused call must leave the object usable, as the
  // valid initialisation further down shows.
  bad.cParams.windowLog = 5;
  EXPECT_EQ(QARN_getErrorCode(QARN_initCContainer(cc, bad, 1)), QARN_error_parameter);
  EXPECT_EQ(QARN_getErrorCode(QARN_initCContainer(nullptr, QARN_getContainerParams(1), 1)),
            QARN_error_parameter);
  ASSERT_EQ(QARN_initCContainer(cc, QARN_getContainerParams(1), 1), 0u);
  EXPECT_EQ(QARN_getErrorCode(QARN_compressContainerStream(cc, nullptr, &in)),
            QARN_error_parameter);
  // The same input struct went through the refused calls above, so the final decode to all three
  // bytes also proves that they consumed nothing. What this call writes to o is not collected: the
  // bytes have to stay inside the object until the container is ended.
  EXPECT_EQ(QARN_compressContainerStream(cc, &o, &in), 0u);
  size_t r;
  Bytes out;
  do {
    // Fresh room for each call, since the bytes of the one before have already been appended to
    // out.
    o = StreamOutput{room, sizeof room, 0};
    r = QARN_endContainer(cc, &o);
    ASSERT_FALSE(QARN_isError(r));
    out.insert(out.end(), room, room + o.pos);
  } while (r != 0);
  // Ended: no more input until initialised again.
  in = StreamInput{data, sizeof data, 0};
  EXPECT_EQ(QARN_getErrorCode(QARN_compressContainerStream(cc, &o, &in)), QARN_error_stageWrong);
  EXPECT_TRUE(decodeAll(out, 3) == Bytes(data, data + 3));
  EXPECT_EQ(QARN_freeCContainer(cc), 0u);
  // Freeing null is allowed and reports success.
  EXPECT_EQ(QARN_freeCContainer(nullptr), 0u);
}

}  // namespace
