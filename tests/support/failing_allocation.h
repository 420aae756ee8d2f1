#pragma once

#include <atomic>

// Replaces the global operator new of the test program that links it, so a
// test can make one chosen allocation fail with std::bad_alloc.
namespace test_support {

// Counts down the allocations of the thread that set it; the one at zero
// fails. Negative: no allocation fails.
extern thread_local long allocationsBeforeFailure;
// Set when an allocation was made to fail; a test clears it before each try.
extern std::atomic<bool> failureInjected;

}  // namespace test_support
