#pragma once

// Running out of memory on demand, for tests that check what a function
// leaves behind when an allocation fails. The replacement of the global
// operator new lives in failing_allocator.cpp; link it into the test.
namespace failing_allocator {

// From now on, on this thread only, the allocation numbered `count` (from
// 0) throws std::bad_alloc; allocations after it succeed again. Allocations
// made inside the IOKit/CoreFoundation stand-in neither count nor fail.
void FailAfter(long count);
// No allocation on this thread fails.
void Disarm();

}  // namespace failing_allocator
