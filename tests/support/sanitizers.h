#pragma once

// Which sanitizer this test build (and so the program it tests, built with
// the same flags) runs under. GCC says so with macros, clang with
// __has_feature.
namespace test_support {

#if defined(__has_feature)
#define RIGVANE_HAS_FEATURE(x) __has_feature(x)
#else
#define RIGVANE_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || RIGVANE_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__) || RIGVANE_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

#undef RIGVANE_HAS_FEATURE

}  // namespace test_support
