// sanitized.h - whether this test binary was built with AddressSanitizer or
// ThreadSanitizer (g++ and clang spell it differently). Tests use it to
// shrink their workload, or to skip what a sanitizer cannot run with
// (preloaded allocators, address-space limits).
#ifndef TESTS_SUPPORT_SANITIZED_H
#define TESTS_SUPPORT_SANITIZED_H

namespace mulvex::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace mulvex::testing

#endif
