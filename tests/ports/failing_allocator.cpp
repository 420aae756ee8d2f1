#include "tests/ports/failing_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "tests/stand_in/accounting.h"

// Kept in a file of its own, so that the compiler never sees a test's
// allocations and these frees together and mistakes them for a mismatch.
namespace {
// -1: never fail; otherwise the allocations left before the one that fails.
thread_local long allocationsBeforeFailure = -1;
}  // namespace

namespace failing_allocator {

void FailAfter(long count) { allocationsBeforeFailure = count; }
void Disarm() { allocationsBeforeFailure = -1; }

}  // namespace failing_allocator

void* operator new(std::size_t size) {
  // The platform reports a shortage by its results; only the caller's own
  // allocations are counted and made to fail.
  if (stand_in::InsideStandIn()) {
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
