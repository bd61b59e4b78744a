// thread_start.cpp - pthread_create with a chosen stack size.
#include "concurrency/thread_start.h"

#include <cstddef>
#include <system_error>

namespace mulvex {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MULVEX_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MULVEX_THREAD_SANITIZED 1
#endif
#endif

#ifdef MULVEX_THREAD_SANITIZED
constexpr size_t kStackSize = 0;  // the platform's default
#else
// 512 << 10 is 524288 bytes (512 KiB), more than ten times the deepest call of about 40 KiB.
constexpr size_t kStackSize = size_t{512} << 10;
#endif

}  // namespace

pthread_t startThread(void* (*entry)(void*), void* argument) {
  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  // A size of 0 skips this call, which leaves the default in the attributes. A nonzero result
  // skips the creation below.
  if (result == 0 && kStackSize != 0) result = pthread_attr_setstacksize(&attributes, kStackSize);
  pthread_t thread{};
  if (result == 0) result = pthread_create(&thread, &attributes, entry, argument);
  pthread_attr_destroy(&attributes);
  // The pthread calls return their error number instead of setting errno, so result itself is the
  // exception's code.
  if (result != 0) throw std::system_error(result, std::generic_category(), "pthread_create");
  return thread;
}

}  // namespace mulvex
