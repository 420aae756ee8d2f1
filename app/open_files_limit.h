#pragma once

#include <cstdint>
#include <string>

namespace app {

// Every connection costs descriptors, and a login session's default soft
// limit on them (256 for a macOS launch agent) holds far fewer connections
// than pages may open. The hard limit is what the system lets us have.
struct OpenFilesLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // kUnlimited for none
};

inline constexpr std::uint64_t kUnlimited = UINT64_MAX;

// The soft limit to ask for: the hard one, no more than `cap` (the most a
// process may ask for on this system; kUnlimited where there is no such
// bound), and never less than today's.
std::uint64_t WantedSoftLimit(const OpenFilesLimits& limits, std::uint64_t cap);

// Raises this process's soft limit on open files to WantedSoftLimit; the
// record for the log says what it is now and, when it could not be raised,
// why.
struct RaisedLimit {
  const char* level;
  std::string message;
};
RaisedLimit RaiseOpenFilesLimit();

}  // namespace app
