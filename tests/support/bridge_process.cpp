/*
 * Runs the built program as a child process for tests, with helpers for files, ports and polling.
 * The BridgeProcess constructor prepares arguments, environment and descriptors, then forks and
 * executes the program with its output going to a file in a folder of its own. Output and
 * WaitForOutput read that file back. WaitForExit and Stop reap the child and record how it ended
 * in ending_; once that is set, the child is neither signalled nor waited for again.
 */
#include "tests/support/bridge_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/data_folder.h"
#include "version/version.h"

extern char** environ;

namespace test_support {
namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

template <typename Condition>
bool PollUntil(Condition condition, std::chrono::milliseconds timeout) {
  // The steady clock keeps the limit right when the system time is changed. The condition is tried
  // before the deadline is looked at, so even a timeout of 0 gets one attempt.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Exit status 3 gives exited = true, code 3, signal 0; a death by SIGKILL leaves exited false and
// code -1 and sets signal to SIGKILL.
Ending EndingOf(int status) {
  Ending ending;
  if (WIFEXITED(status)) {
    ending.exited = true;
    ending.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ending.signal = WTERMSIG(status);
  }
  return ending;
}

// Drops each inherited variable named in the changes, then adds those that have a value, so no
// name appears twice. {"HOME", std::nullopt} just removes HOME; {"HOME", "/x"} replaces it.
std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (changes.count(name) == 0) {
      result.push_back(text);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      result.push_back(name + "=" + *value);
    }
  }
  return result;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged while they
// are in use. The null at the end is what execve expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rigvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the path is taken from the string
  // only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    ThrowErrno("mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw for file system errors, which matters in a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

bool WaitForFileText(const std::filesystem::path& file, const std::string& text,
                     std::chrono::milliseconds timeout) {
  // Reads the whole file again on each poll. A file that does not exist yet reads as empty, so
  // waiting may begin before it is created.
  return PollUntil([&] { return ReadFile(file).find(text) != std::string::npos; }, timeout);
}

std::size_t CountOccurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // Continues after the end of each match: in "aaaa" the needle "aa" is found at 0 and 2, which
  // makes 2, not 3.
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

unsigned short FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ThrowErrno("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, which asks the system to pick a free one; getsockname then fills in
  // its choice.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Kept because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind to port 0");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// WaitForOutput looks for this text literally, so it has to change together with the program's own
// message.
std::string BannerText(unsigned short port) {
  return std::string("RigvaneBridge ") + version::kVersion +
         " running -- ws://127.0.0.1:" + std::to_string(port) + "/control.ws (COM ports only).";
}

BridgeProcess::BridgeProcess(const BridgeOptions& options) : outputFile_(dir_.path() / "stdout") {
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a copy of a multi-threaded process are allowed.
  std::vector<std::string> arguments{RIGVANE_BRIDGE_BINARY};
  arguments.insert(arguments.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = Pointers(arguments);
  // The program keeps its certificate in the user's data folder; unless a
  // test says otherwise, that is one of the test's own, never the tester's.
  auto env = options.env;
  // emplace leaves a variable alone that the test has set or removed, so both names are sure to be
  // present for the lookups below.
  env.emplace("XDG_DATA_HOME", (dir_.path() / "data").string());
  env.emplace("HOME", (dir_.path() / "home").string());
  const auto home = env.at("HOME");
  const auto data = env.at("XDG_DATA_HOME");
  // Works out the folder from the values the child will see; a removed variable is passed as null.
  dataFolder_ = app::DataFolder(home ? home->c_str() : nullptr, data ? data->c_str() : nullptr)
                    .value_or(std::filesystem::path());
  std::vector<std::string> environment = ChildEnvironment(env);
  std::vector<char*> envp = Pointers(environment);

  // Close-on-exec applies to these originals only; the copies dup2 makes in the child stay open in
  // the program.
  const int output = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output < 0 || input < 0) {
    ThrowErrno("open child stdio");
  }
  rlimit limit{};
  if (options.maxOpenFiles) {
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Hard as well: the program raises its soft limit to the hard one.
    limit.rlim_cur = *options.maxOpenFiles;
    limit.rlim_max = *options.maxOpenFiles;
  }
  // Read before the fork and before any lower limit applies, so the fallback loop in the child
  // covers the test's full range of descriptors.
  const long maxFd = ::sysconf(_SC_OPEN_MAX);

  pid_ = ::fork();
  if (pid_ == 0) {
    const int childOutput = options.standardOutput.value_or(output);
    // Standard error is left as it is. A failed step ends the child with _exit, which runs no exit
    // handlers and flushes none of the buffers copied from the test; the test sees status 127.
    if (::dup2(input, 0) < 0 || ::dup2(childOutput, 1) < 0) {
      ::_exit(127);
    }
    // Sockets the test holds must not live on in the program, or closing
    // them in the test would not end their connections.
    if (::close_range(3, ~0U, 0) != 0) {
      // Where close_range is not available, closes the descriptors one at a time.
      for (long fd = 3; fd < maxFd; ++fd) {
        ::close(static_cast<int>(fd));
      }
    }
    // Done in the child so that the test process keeps its own limit.
    if (options.maxOpenFiles && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::_exit(127);
    }
    if (options.prepareChild && !options.prepareChild()) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Saved before the close calls can change errno. The parent needs neither descriptor: the child
  // has its own copies.
  const int forkError = errno;
  ::close(output);
  ::close(input);
  if (pid_ < 0) {
    throw std::system_error(forkError, std::generic_category(), "fork");
  }
}

BridgeProcess::~BridgeProcess() {
  // A child already reaped is left alone, since its pid may belong to another process by now.
  // SIGKILL cannot be caught, so the wait needs no timeout.
  if (pid_ > 0 && !ending_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string BridgeProcess::Output() const { return ReadFile(outputFile_); }

bool BridgeProcess::WaitForOutput(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return WaitForFileText(outputFile_, text, timeout);
}

std::optional<Ending> BridgeProcess::WaitForExit(std::chrono::milliseconds timeout) {
  PollUntil(
      [&] {
        // A child can be reaped only once, so later calls answer from the recorded ending.
        if (ending_) {
          return true;
        }
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, and the polling goes on.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          ending_ = EndingOf(status);
        }
        return ending_.has_value();
      },
      timeout);
  return ending_;
}

Ending BridgeProcess::Stop() {
  if (!ending_) {
    ::kill(pid_, SIGTERM);
    // After ten seconds the child is killed outright, and the ending then normally shows SIGKILL,
    // so a test that expects SIGTERM notices.
    if (!WaitForExit(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ending_ = EndingOf(status);
    }
  }
  return *ending_;
}

}  // namespace test_support
