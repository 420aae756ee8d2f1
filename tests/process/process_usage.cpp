/*
 * Counts a process's open descriptors and threads and reads its resident memory from Linux's
 * /proc, then lets a test wait until the first two fall back to a baseline. Each look starts from
 * a fresh ProcessUsage, so a figure that could not be read stays at -1.
 */
#include "tests/process/process_usage.h"

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/support/sanitizers.h"

namespace process_test {
namespace {

long CountDirectoryEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return -1;
  }
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which readdir also returns; descriptor entries have numeric names.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ProcessUsage& usage) {
  return out << usage.openFiles << " fds, " << usage.threads << " threads, " << usage.rssKiB
             << " KiB resident";
}

ProcessUsage ReadUsage(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessUsage usage;
  usage.openFiles = CountDirectoryEntries(proc + "/fd");
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) {
      // stol skips the blanks left after the label.
      usage.threads = std::stol(line.substr(8));
    } else if (line.rfind("VmRSS:", 0) == 0) {
      usage.rssKiB = std::stol(line.substr(6));  // "  1234 kB"
    }
  }
  return usage;
}

ProcessUsage WaitForUsageAtMost(pid_t pid, const ProcessUsage& baseline,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const ProcessUsage now = ReadUsage(pid);
    // A failed read gives -1, which would otherwise pass as below the baseline. Resident memory is
    // not compared.
    if (now.openFiles >= 0 && now.threads >= 0 && now.openFiles <= baseline.openFiles &&
        now.threads <= baseline.threads) {
      return now;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProcessUsage ReadIdleUsage(pid_t pid) {
  constexpr long kRuntimeThreads = test_support::kThreadSanitized ? 1 : 0;
  ProcessUsage usage = ReadUsage(pid);
  if (usage.threads >= 0) {
    // Raising a failed read's -1 would turn it into a believable 0.
    usage.threads += kRuntimeThreads;
  }
  return usage;
}

}  // namespace process_test
