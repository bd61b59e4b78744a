// Tests of ErrorSlot: the first report wins a race, require's results, and
// take() readying the slot for the next input.
#include "state/error_slot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mulvex {
namespace {

// Feeds ErrorSlot through its reporting calls and reads it back through take or takeFailure, both
// of which empty it. A report that arrives while another is held is dropped, so the tests check
// failed() around each take and reuse one slot to show that it accepts reports again. The first
// test races threads on a shared slot; the others run fixed sequences on one thread.
TEST(ErrorSlot, RacingReportersLeaveExactlyOneMessage) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    ErrorSlot slot;
    std::latch start(kThreads);
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
      reporters.emplace_back([&, t] {
        // Holds each thread until all eight have arrived, so the reports overlap; otherwise early
        // threads could finish before later ones start.
        start.arrive_and_wait();
        if (t % 2 == 0) {
          slot.record("failure from thread " + std::to_string(t));
        } else {
          EXPECT_FALSE(slot.require(false, "failure from thread " + std::to_string(t)));
        }
      });
    }
    for (auto& reporter : reporters) reporter.join();
    ASSERT_TRUE(slot.failed());
    std::string message = slot.take();
    std::set<std::string> candidates;
    for (int t = 0; t < kThreads; ++t)
      candidates.insert("failure from thread " + std::to_string(t));
    // The eight candidates differ, so a message mixed from two reports would count 0.
    EXPECT_EQ(candidates.count(message), 1u) << message;
    EXPECT_FALSE(slot.failed());
  }
}

TEST(ErrorSlot, RequireRecordsOnlyFalseConditions) {
  struct Case {
    const char* name;
    bool earlierFailure;  // "first" is recorded before the call
    bool condition;
    bool expectedResult;
    const char* expectedMessage;  // after the call; "" when none
  };
  const Case cases[] = {
      {"holds, no failure", false, true, true, ""},
      {"holds, earlier failure", true, true, false, "first"},
      {"fails, no failure", false, false, false, "second"},
      {"fails, earlier failure", true, false, false, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorSlot slot;
    if (c.earlierFailure) slot.record("first");
    EXPECT_EQ(slot.require(c.condition, "second"), c.expectedResult);
    EXPECT_EQ(slot.failed(), *c.expectedMessage != '\0');
    if (slot.failed()) {
      EXPECT_EQ(slot.take(), c.expectedMessage);
    }
  }
}

TEST(ErrorSlot, TakeEmptiesTheSlotForTheNextInput) {
  ErrorSlot slot;
  EXPECT_FALSE(slot.failed());
  slot.record("first");
  slot.record("dropped");
  EXPECT_TRUE(slot.failed());
  EXPECT_EQ(slot.take(), "first");
  EXPECT_FALSE(slot.failed());
  // Succeeds only if neither "first" nor "dropped" outlived the take.
  EXPECT_TRUE(slot.require(true, "unused"));
  slot.record("second");
  EXPECT_TRUE(slot.failed());
  EXPECT_EQ(slot.take(), "second");
}

}  // namespace
}  // namespace mulvex

namespace mulvex {
namespace {

// A system failure keeps errno and the path beside the message; the first
// report wins with its reason or without one; take() empties both.
TEST(ErrorSlotReasons, SystemFailureKeepsErrnoAndPath) {
  ErrorSlot slot;
  slot.recordSystemFailure("Failed to write output", ENOSPC, "out.qrn");
  // Differs from the first report in all three values, so a mix of the two would show in the
  // checks below.
  slot.recordSystemFailure("later", EACCES, "other");
  ErrorSlot::Failure failure = slot.takeFailure();
  EXPECT_EQ(failure.message, "Failed to write output");
  EXPECT_EQ(failure.systemError, ENOSPC);
  EXPECT_EQ(failure.systemPath, "out.qrn");
  EXPECT_FALSE(slot.failed());

  slot.record("plain");
  // EIO must not attach itself to the plain message already held, whose systemError stays 0.
  slot.recordSystemFailure("not kept", EIO);
  failure = slot.takeFailure();
  EXPECT_EQ(failure.message, "plain");
  EXPECT_EQ(failure.systemError, 0);
  EXPECT_EQ(failure.systemPath, "");

  // A nonzero errno alone is no failure; the condition decides.
  errno = EACCES;
  EXPECT_TRUE(slot.requireSystem(true, "unused", "p"));
  EXPECT_FALSE(slot.failed());
  // requireSystem takes the error from errno, so it is set just before the call, to a value other
  // than the earlier EACCES.
  errno = ENOENT;
  EXPECT_FALSE(slot.requireSystem(false, "Failed to open input file"));
  failure = slot.takeFailure();
  EXPECT_EQ(failure.message, "Failed to open input file");
  EXPECT_EQ(failure.systemError, ENOENT);
  EXPECT_EQ(failure.systemPath, "");  // the input itself
  // Taking from an already emptied slot gives an empty string.
  EXPECT_EQ(slot.take(), "");
}

}  // namespace
}  // namespace mulvex
