/*
 * Routes the global operator new through a countdown held per thread, so a test can make one
 * chosen allocation throw while other threads carry on as usual.
 */
#include "tests/support/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace test_support {

thread_local long allocationsBeforeFailure = -1;
std::atomic<bool> failureInjected{false};

}  // namespace test_support

namespace {

void* Allocate(std::size_t size) {
  // Set to 2, the counter lets two allocations pass and fails the third. It is then -1, so later
  // ones succeed again.
  if (test_support::allocationsBeforeFailure >= 0 &&
      test_support::allocationsBeforeFailure-- == 0) {
    test_support::failureInjected = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like a failure.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
