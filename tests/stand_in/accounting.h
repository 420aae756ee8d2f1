#pragma once

#include <cstddef>
#include <string>

// What tests read to prove that code using the IOKit/CoreFoundation
// stand-in releases every object it obtains exactly once.
namespace stand_in {

struct Accounting {
  // Registry objects (iterators, entries) not yet released.
  std::size_t liveHandles = 0;
  // CoreFoundation values (property values, matching dictionaries) not yet
  // released; the immortal CFSTR constants are not counted.
  std::size_t liveValues = 0;
  // Totals since the process started, so tests can see that a call did
  // obtain objects at all.
  std::size_t handlesCreated = 0;
  std::size_t valuesCreated = 0;
  // Over-releases, uses after release, unknown objects and objects of the
  // wrong kind, counted instead of crashing; the latest one described.
  std::size_t faults = 0;
  std::string lastFault;
};

Accounting ReadAccounting();

// Whether this thread is inside a call to the stand-in. The platform's
// calls report a shortage of memory by their results, never by an
// exception, so a test that makes allocations fail spares these.
bool InsideStandIn();

}  // namespace stand_in
