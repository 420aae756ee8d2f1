#pragma once

#include <sys/types.h>

#include <chrono>
#include <ostream>

// What a running process holds, read from /proc, for tests that check the
// program gives back everything a connection took.
namespace process_test {

struct ProcessUsage {
  long openFiles = -1;  // entries of /proc/PID/fd
  long threads = -1;    // "Threads:" of /proc/PID/status
  long rssKiB = -1;     // "VmRSS:" of /proc/PID/status
};

std::ostream& operator<<(std::ostream& out, const ProcessUsage& usage);

// The usage of `pid` now; fields stay -1 when /proc cannot be read.
ProcessUsage ReadUsage(pid_t pid);

// Polls until `pid` holds no more descriptors and threads than `baseline`,
// or `timeout` passes, and returns the last usage read. Detached
// connection threads end a little after their peers have gone, so a single
// look right after a test's traffic would see them still running.
ProcessUsage WaitForUsageAtMost(pid_t pid, const ProcessUsage& baseline,
                                std::chrono::milliseconds timeout);

}  // namespace process_test
