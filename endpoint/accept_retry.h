#pragma once

#include <chrono>

// How the accept loop rides out failures that pass by themselves, such as
// running out of file descriptors or a connection reset before its accept.
namespace ws_common {

inline constexpr std::chrono::milliseconds kFirstRetryDelay{5};
inline constexpr std::chrono::milliseconds kLongestRetryDelay{1000};

// Whether an accept that failed with this errno value may succeed if tried
// again later. Anything else means the listener itself is broken.
bool IsTransientAcceptError(int error);

// The wait after a failure, given the wait after the one before it in the
// same burst (zero when this failure opens the burst): it starts short and
// doubles up to kLongestRetryDelay, so a lasting shortage costs little CPU
// while a brief one is over almost unnoticed.
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds previous);

}  // namespace ws_common
