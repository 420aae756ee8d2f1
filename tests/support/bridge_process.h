#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Starting the built program for process-level tests and watching its log.
//
//   test_support::BridgeProcess bridge({{"--no-daemon", "--port", std::to_string(port)}});
//   ASSERT_TRUE(bridge.WaitForOutput(test_support::BannerText(port))) << bridge.Output();
//   ... talk to it with test_support::TcpClient ...
//   EXPECT_EQ(bridge.Stop().signal, SIGTERM);
//
// Waits poll every few milliseconds up to kWaitTimeout, which is generous on
// purpose: the machine may be busy compiling.
namespace test_support {

inline constexpr std::chrono::milliseconds kWaitTimeout{20000};

// A fresh directory under the system's temporary folder, removed with all it
// holds when the object goes away. Handy as a HOME.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& content);

// Polls `file` until it contains `text`; false when `timeout` passes first.
bool WaitForFileText(const std::filesystem::path& file, const std::string& text,
                     std::chrono::milliseconds timeout = kWaitTimeout);

// How often `needle` occurs in `text` (non-overlapping).
std::size_t CountOccurrences(const std::string& text, const std::string& needle);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released), for a test to hand to the program.
unsigned short FreePort();

// The message of the start-up record, which is written once the port listens.
std::string BannerText(unsigned short port);

struct BridgeOptions {
  // Arguments after the program name.
  std::vector<std::string> args = {};
  // Changes to the test's own environment: a value sets the variable,
  // std::nullopt removes it (e.g. {"HOME", std::nullopt}). HOME and
  // XDG_DATA_HOME are folders of the process's own unless set here, so the
  // program's certificate never lands in the tester's folders.
  std::map<std::string, std::optional<std::string>> env = {};
  // RLIMIT_NOFILE for the program, soft and hard, when set.
  std::optional<unsigned long> maxOpenFiles = std::nullopt;
  // Runs in the child just before the program starts, e.g. to give it a
  // mount namespace of its own; false ends the child with status 127. Only
  // calls that are safe in a copy of a multi-threaded process belong here.
  std::function<bool()> prepareChild = nullptr;
  // A descriptor the program gets as its standard output (e.g. the write
  // end of a pipe), instead of the file that Output() reads.
  std::optional<int> standardOutput = std::nullopt;
};

// How the program ended: its exit code, or the signal that ended it.
struct Ending {
  bool exited = false;
  int code = -1;
  int signal = 0;
};

// The program (RIGVANE_BRIDGE_BINARY) running as a child process. Its
// standard output, the one it inherits, goes to a file the test can read;
// its standard error stays the test's. Killed and reaped on destruction.
class BridgeProcess {
 public:
  explicit BridgeProcess(const BridgeOptions& options = {});
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Where the program keeps its certificate (empty when it has none).
  const std::filesystem::path& DataFolder() const { return dataFolder_; }

  // All the program has written to its inherited standard output so far.
  std::string Output() const;

  // Polls the output until it contains `text`; false when `timeout` passes.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = kWaitTimeout) const;

  // Waits for the program to end by itself; std::nullopt if it still runs
  // after `timeout`.
  std::optional<Ending> WaitForExit(std::chrono::milliseconds timeout = kWaitTimeout);

  // SIGTERM, then SIGKILL if it has not ended within a while; how it ended.
  Ending Stop();

 private:
  TempDir dir_;
  std::filesystem::path outputFile_;
  std::filesystem::path dataFolder_;
  pid_t pid_ = -1;
  std::optional<Ending> ending_;
};

}  // namespace test_support
