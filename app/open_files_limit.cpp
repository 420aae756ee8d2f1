/*
 * Raises the soft limit on open files as far as the hard limit and the system allow. The limits
 * are converted from rlim_t to 64-bit numbers, the target is worked out on those, and the result
 * is converted back for setrlimit. A failure is only reported in the returned record, and the
 * process keeps the limit it had.
 */
#include "app/open_files_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__APPLE__)
#include <sys/syslimits.h>
#endif

namespace app {
namespace {

// RLIM_INFINITY differs between platforms. Mapping it to the largest 64-bit value lets min and max
// rank "no limit" above every real one.
std::uint64_t FromRlim(rlim_t value) {
  return value == RLIM_INFINITY ? kUnlimited : static_cast<std::uint64_t>(value);
}

rlim_t ToRlim(std::uint64_t value) {
  return value == kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(value);
}

std::string Text(std::uint64_t value) {
  return value == kUnlimited ? std::string("unlimited") : std::to_string(value);
}

// macOS refuses a soft limit above OPEN_MAX on open files even when the hard
// limit is unlimited, which it is for a launch agent by default.
std::uint64_t SystemCap() {
#if defined(__APPLE__)
  return OPEN_MAX;
#else
  return kUnlimited;
#endif
}

}  // namespace

std::uint64_t WantedSoftLimit(const OpenFilesLimits& limits, std::uint64_t cap) {
  // With soft 256, hard unlimited and a cap of 10240 this gives 10240; a soft limit of 20000 under
  // the same cap stays 20000.
  return std::max(limits.soft, std::min(limits.hard, cap));
}

RaisedLimit RaiseOpenFilesLimit() {
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
    return {"WARN", std::string("cannot read the open files limit: ") + std::strerror(errno)};
  }
  const OpenFilesLimits limits{FromRlim(current.rlim_cur), FromRlim(current.rlim_max)};
  const std::uint64_t wanted = WantedSoftLimit(limits, SystemCap());
  if (wanted == limits.soft) {
    return {"INFO", "open files limit " + Text(limits.soft)};
  }
  // Starting from a copy keeps the hard limit as it was read, so only the soft one changes.
  rlimit raised = current;
  raised.rlim_cur = ToRlim(wanted);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return {"WARN", "open files limit " + Text(limits.soft) + ", could not be raised to " +
                        Text(wanted) + ": " + std::strerror(errno)};
  }
  return {"INFO", "open files limit raised from " + Text(limits.soft) + " to " + Text(wanted)};
}

}  // namespace app
