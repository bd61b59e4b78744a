// wait_helpers.h - bounded waits for the tests of blocking operations, so a
// fault fails the test instead of hanging it.
#ifndef MULVEX_TESTS_CONCURRENCY_WAIT_HELPERS_H
#define MULVEX_TESTS_CONCURRENCY_WAIT_HELPERS_H

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace mulvex::test {

// Long enough for the slowest machine under a sanitizer.
inline constexpr std::chrono::seconds kGenerousTimeout{10};
// Long enough that a thread which should be blocked would normally have
// finished if it were not.
inline constexpr std::chrono::milliseconds kShortWait{50};

template <class R>
bool completes(const std::future<R>& future) {
  return future.wait_for(kGenerousTimeout) == std::future_status::ready;
}

template <class R>
bool stillBlocked(const std::future<R>& future) {
  return future.wait_for(kShortWait) == std::future_status::timeout;
}

// One short wait for the lot, then none of them may have completed.
template <class R>
bool allStillBlocked(const std::vector<std::future<R>>& futures) {
  std::this_thread::sleep_for(kShortWait);
  for (const auto& future : futures) {
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::timeout) return false;
  }
  return true;
}

}  // namespace mulvex::test

#endif
