#pragma once

#include <chrono>
#include <optional>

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

// How long the accept loop must go without a failure before the next one
// counts as a new burst.
inline constexpr std::chrono::seconds kBurstQuietPeriod{5};

// Tells which failures open a burst, and so get a log record. While a
// shortage of descriptors eases, a connection or two gets through between
// failures; those failures still belong to the same burst.
class FailureBursts {
 public:
  // Whether a failure at `now` opens a new burst.
  bool Opens(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> lastFailure_;
};

}  // namespace ws_common
