// The device side of the browser tests against the real program: makes
// pty-backed serial ports in a mount namespace (fake_serial_machine.h),
// starts the program inside it and plays the devices, taking one command a
// line on standard input and answering on standard output, so a test in
// another language can drive it:
//
//   rigvane_fake_serial_devices --bridge PATH --port N --home DIR
//                               [--ports 2] [--unplugged 1]
//
//   echo I            the device of port I sends back what it receives
//   send I COUNT SEED it sends COUNT bytes of the pattern SEED (the page
//                     helpers' xorshift), then "sent I COUNT"; when the
//                     port takes nothing for a while first,
//                     "stalled I BYTES" with what got in until then
//   type I TEXT       it sends TEXT (no spaces)
//   read I COUNT      it reads COUNT bytes (fewer after 30 s), answered
//                     "ok I HEX" with what came
//   relay I TCPPORT   the device is whatever answers on 127.0.0.1:TCPPORT:
//                     the bytes of port I go there and its bytes come back,
//                     so a test plays a device of any protocol itself
//   hangup I          its device side closes (the line hangs up)
//   unplug I          it leaves the listing and hangs up
//   plug I SERIAL     port I (one of the --unplugged ones) is listed, as
//                     a USB device with that serial number
//   quit              stops the program and ends
//
// Each command is answered "ok I" or "error <why>"; "ended STATUS" says
// the program has ended. The program's own output goes to standard error. Ends the program when
// standard input closes, so a test that dies takes the program with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process/fake_serial_machine.h"

namespace {

using process_test::FakeSerialMachine;

std::mutex outputMutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::cout << line << std::endl;
}

// The same bytes as the page helpers' pattern(n, seed).
std::string Pattern(std::size_t count, std::uint32_t seed) {
  std::string bytes(count, '\0');
  std::uint32_t x = seed != 0 ? seed : 1;
  for (char& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<char>(x & 0xff);
  }
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

// How long the port may take nothing before the device calls itself
// stalled: far longer than a loaded machine's pause between reads, far
// shorter than the test's patience.
constexpr std::chrono::milliseconds kStall{400};

// A device that sends one block of bytes on a thread of its own, saying
// when the port stops taking them and when all went.
class Sender {
 public:
  Sender(int index, int fd, std::string bytes)
      : thread_([this, index, fd, bytes = std::move(bytes)] {
          std::size_t done = 0;
          bool stalled = false;
          while (done < bytes.size() && !stop_) {
            const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (written > 0) {
              done += static_cast<std::size_t>(written);
              continue;
            }
            if (written < 0 && errno != EAGAIN && errno != EINTR) {
              Say("failed " + std::to_string(index) + " " + std::to_string(done));
              return;
            }
            pollfd waiter{fd, POLLOUT, 0};
            const int ready = ::poll(&waiter, 1, static_cast<int>(kStall.count()));
            if (ready == 0 && !stalled) {
              stalled = true;
              Say("stalled " + std::to_string(index) + " " + std::to_string(done));
            }
          }
          if (done == bytes.size())
            Say("sent " + std::to_string(index) + " " + std::to_string(done));
        }) {}
  ~Sender() {
    stop_ = true;
    thread_.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A device played over TCP: copies the bytes of a port's device side to a
// loopback connection and back, on a thread of its own, until either end
// closes or it is stopped.
class Relay {
 public:
  // Connects to 127.0.0.1:`tcpPort`; null when nothing answers there.
  static std::unique_ptr<Relay> Connect(int master, int tcpPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(tcpPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<Relay>(new Relay(master, fd));
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

 private:
  Relay(int master, int socket)
      : socket_(socket), thread_([this, master] {
          char chunk[65536];
          while (!stop_) {
            pollfd ends[2] = {{master, POLLIN, 0}, {socket_, POLLIN, 0}};
            if (::poll(ends, 2, 50) < 0 && errno != EINTR) return;
            for (int from = 0; from < 2; ++from) {
              if (ends[from].revents == 0) continue;
              const int source = ends[from].fd;
              const int sink = from == 0 ? socket_ : master;
              const ssize_t got = ::read(source, chunk, sizeof chunk);
              if (got == 0) return;
              if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return;
              }
              // The socket blocks; the pty side is non-blocking and waited on.
              if (sink == master) {
                if (!process_test::WriteAll(master,
                                            std::string(chunk, static_cast<std::size_t>(got))))
                  return;
              } else if (::send(sink, chunk, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
                return;
              }
            }
          }
        }) {}

  int socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Options {
  std::string bridge;
  std::string port;
  std::string home;
  int ports = 2;
  int unplugged = 1;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--bridge") {
      options.bridge = value;
    } else if (name == "--port") {
      options.port = value;
    } else if (name == "--home") {
      options.home = value;
    } else if (name == "--ports") {
      options.ports = std::atoi(value.c_str());
    } else if (name == "--unplugged") {
      options.unplugged = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && !options.bridge.empty() && !options.port.empty() &&
         !options.home.empty() && options.ports >= 0 && options.unplugged >= 0;
}

// The program in the machine's namespace, its output on our standard
// error, our standard output kept for answers.
pid_t StartBridge(const FakeSerialMachine& machine, const Options& options) {
  const auto prepare = machine.PrepareChild();
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  ::setenv("HOME", options.home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (options.home + "/.local/share").c_str(), 1);
  if (!prepare()) ::_exit(127);
  ::execl(options.bridge.c_str(), options.bridge.c_str(), "--no-daemon", "--port",
          options.port.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << "usage: " << argv[0]
              << " --bridge PATH --port N --home DIR [--ports 2] [--unplugged 1]\n";
    return 2;
  }
  if (auto why = FakeSerialMachine::Unavailable()) {
    std::cerr << *why << "\n";
    return 3;
  }
  // A test that goes away mid-write must not kill us before the program is
  // stopped.
  ::signal(SIGPIPE, SIG_IGN);
  FakeSerialMachine machine(options.ports, options.unplugged);
  const int total = options.ports + options.unplugged;
  const pid_t bridge = StartBridge(machine, options);
  if (bridge < 0) {
    std::cerr << "fork failed\n";
    return 1;
  }

  // Says when the program ends by itself (e.g. its port was taken), so
  // the test need not wait for a banner that never comes.
  std::thread reaper([bridge] {
    int status = 0;
    ::waitpid(bridge, &status, 0);
    Say("ended " +
        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  });

  std::map<int, std::unique_ptr<process_test::EchoDevice>> echoes;
  std::map<int, std::unique_ptr<Sender>> senders;
  std::map<int, std::unique_ptr<Relay>> relays;
  // Ends whatever plays the device of port `index`.
  const auto silence = [&](int index) {
    echoes.erase(index);
    senders.erase(index);
    relays.erase(index);
  };
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    int index = -1;
    words >> command >> index;
    if (command == "quit") break;
    if (index < 0 || index >= total) {
      Say("error no port " + std::to_string(index) + " for: " + line);
      continue;
    }
    if (command == "echo") {
      silence(index);
      if (machine.Master(index) < 0) {
        Say("error port " + std::to_string(index) + " hung up");
        continue;
      }
      echoes[index] = std::make_unique<process_test::EchoDevice>(machine.Master(index));
    } else if (command == "send") {
      std::size_t count = 0;
      std::uint32_t seed = 0;
      if (!(words >> count >> seed) || machine.Master(index) < 0) {
        Say("error cannot send: " + line);
        continue;
      }
      silence(index);
      senders[index] = std::make_unique<Sender>(index, machine.Master(index), Pattern(count, seed));
    } else if (command == "type") {
      std::string text;
      if (!(words >> text) || !process_test::WriteAll(machine.Master(index), text)) {
        Say("error cannot type: " + line);
        continue;
      }
    } else if (command == "read") {
      std::size_t count = 0;
      if (!(words >> count) || machine.Master(index) < 0) {
        Say("error cannot read: " + line);
        continue;
      }
      silence(index);
      Say("ok " + std::to_string(index) + " " +
          Hex(process_test::ReadExactly(machine.Master(index), count)));
      continue;
    } else if (command == "relay") {
      int tcpPort = 0;
      if (!(words >> tcpPort) || machine.Master(index) < 0) {
        Say("error cannot relay: " + line);
        continue;
      }
      silence(index);
      relays[index] = Relay::Connect(machine.Master(index), tcpPort);
      if (!relays[index]) {
        relays.erase(index);
        Say("error cannot reach 127.0.0.1:" + std::to_string(tcpPort));
        continue;
      }
    } else if (command == "hangup") {
      silence(index);
      machine.HangUp(index);
    } else if (command == "unplug") {
      silence(index);
      machine.Unplug(index);
    } else if (command == "plug") {
      std::string serial;
      if (!(words >> serial)) {
        Say("error plug needs a serial number: " + line);
        continue;
      }
      machine.Plug(index, serial);
    } else {
      Say("error unknown command: " + line);
      continue;
    }
    Say("ok " + std::to_string(index));
  }
  echoes.clear();
  senders.clear();
  relays.clear();
  ::kill(bridge, SIGTERM);
  reaper.join();
  return 0;
}
