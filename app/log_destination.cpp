#include "app/log_destination.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace app {

std::optional<std::filesystem::path> LogFilePath(const char* home) {
  if (home == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(home) / "Library/Logs/RigvaneBridge.log";
}

void RedirectStandardOutput(const std::filesystem::path& logFile) {
  // A directory that cannot be made shows up as a failed reopen below.
  std::error_code ignored;
  std::filesystem::create_directories(logFile.parent_path(), ignored);
  if (std::freopen(logFile.c_str(), "a", stdout) == nullptr) {
    // Nothing is left to report to: the old standard output is gone.
    [[maybe_unused]] std::FILE* const ignored_result = std::freopen("/dev/null", "w", stdout);
  }
}

void EmptyStandardOutput() {
  std::fflush(stdout);
  // Fails harmlessly on /dev/null; nothing is left to report to otherwise.
  [[maybe_unused]] const int ignored = ::ftruncate(::fileno(stdout), 0);
}

}  // namespace app
