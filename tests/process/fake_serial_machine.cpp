/*
 * Builds pseudo-terminals, a fake sysfs tree and a list of bind mounts in the test process, then
 * hands out a function that mounts them over /dev and /sys in the process that calls it. The
 * constructor finishes this setup before the function can be obtained, so the function only walks
 * the prepared list. Afterwards the test adds or removes sysfs entries and closes masters to
 * simulate cables. The free functions and the echo thread drive a non-blocking descriptor by
 * trying the call first and polling when nothing moves.
 */
#include "tests/process/fake_serial_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tests/ports/sysfs/sysfs_tree.h"
#include "tests/support/bridge_process.h"

namespace process_test {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Device nodes the program may need besides the ports.
const char* const kPlainDevices[] = {"null", "zero", "random", "urandom"};

struct Pty {
  int master = -1;
  int slave = -1;
  std::string slavePath;
};

Pty OpenPty() {
  Pty pty;
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) {
    ThrowErrno("posix_openpt");
  }
  char name[128];
  if (::ptsname_r(pty.master, name, sizeof name) != 0) ThrowErrno("ptsname_r");
  pty.slavePath = name;
  // With this descriptor held, reads on the master do not fail with EIO whenever the program
  // closes its own end.
  pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty.slave < 0) ThrowErrno("open " + pty.slavePath);
  return pty;
}

}  // namespace

struct FakeSerialMachine::Impl {
  sysfs_test::SysfsTree tree;
  test_support::TempDir stage;
  std::vector<Pty> ptys;
  // (what, where in the stage) pairs to bind, made before any fork.
  std::vector<std::pair<std::string, std::string>> binds;
};

namespace {

// Where the USB device of port `index` hangs in the fake sysfs tree.
std::string UsbDevicePath(int index) {
  return sysfs_test::kRootHub + "/1-" + std::to_string(index + 1);
}

}  // namespace

FakeSerialMachine::FakeSerialMachine(int ports, int unplugged) : impl_(std::make_unique<Impl>()) {
  sysfs_test::AddRootHub(impl_->tree);
  // With ports = 2 and unplugged = 1, indexes 0 and 1 get sysfs entries with serials A0 and A1;
  // index 2 gets only its terminal and bind.
  for (int i = 0; i < ports + unplugged; ++i) {
    if (i < ports) Plug(i, "A" + std::to_string(i));
    impl_->ptys.push_back(OpenPty());
    impl_->binds.emplace_back(impl_->ptys.back().slavePath,
                              (impl_->stage.path() / ("ttyUSB" + std::to_string(i))).string());
  }
  for (const char* name : kPlainDevices) {
    impl_->binds.emplace_back(std::string("/dev/") + name, (impl_->stage.path() / name).string());
  }
}

FakeSerialMachine::~FakeSerialMachine() {
  for (Pty& pty : impl_->ptys) {
    // HangUp leaves -1 here; the slave is closed nowhere else.
    if (pty.master >= 0) ::close(pty.master);
    ::close(pty.slave);
  }
}

std::optional<std::string> FakeSerialMachine::Unavailable() {
  if (::geteuid() != 0) {
    return std::string("needs root: the program's fake serial ports live in a mount namespace");
  }
  // unshare cannot be undone for the caller, so a throwaway child tries it and reports through its
  // exit status.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::string("cannot make a mount namespace here (unshare(CLONE_NEWNS) refused)");
  }
  return std::nullopt;
}

// The function keeps a bare pointer to Impl, so the machine must outlive every call of it.
std::function<bool()> FakeSerialMachine::PrepareChild() const {
  const Impl* impl = impl_.get();
  return [impl] {
    const char* stage = impl->stage.path().c_str();
    // Order matters: mounts are made private before any is added, or they could propagate back to
    // the host's namespace. The tmpfs makes the stage a mount point, which MS_MOVE needs.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", stage, "tmpfs", 0, "mode=0755") != 0) {
      return false;
    }
    for (const auto& [source, target] : impl->binds) {
      // A bind mount needs an existing target, so an empty file stands in for each node.
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      ::close(fd);
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    // The move carries the binds along. It comes after them because their sources are paths in the
    // old /dev, which it hides.
    return ::mount(stage, "/dev", nullptr, MS_MOVE, nullptr) == 0 &&
           ::mount(impl->tree.Sys().c_str(), "/sys", nullptr, MS_BIND, nullptr) == 0;
  };
}

std::string FakeSerialMachine::Com(int index) const {
  return "/dev/ttyUSB" + std::to_string(index);
}

int FakeSerialMachine::Master(int index) const { return impl_->ptys.at(index).master; }

int FakeSerialMachine::Slave(int index) const { return impl_->ptys.at(index).slave; }

void FakeSerialMachine::HangUp(int index) {
  Pty& pty = impl_->ptys.at(index);
  // Storing -1 makes a second hang-up harmless and keeps the destructor from closing a reused
  // descriptor number.
  if (pty.master >= 0) ::close(std::exchange(pty.master, -1));
}

// Touches only the sysfs tree; a master closed by HangUp stays closed. Index 0 gives device 1-1
// with interface 1-1:1.0 beneath it.
void FakeSerialMachine::Plug(int index, const std::string& serialNumber) {
  const std::string device = UsbDevicePath(index);
  sysfs_test::AddUsbDevice(impl_->tree, device, "0403", "6001",
                           {serialNumber + "\n", "FTDI\n", "FT232R USB UART\n"});
  const std::string interface = device + "/1-" + std::to_string(index + 1) + ":1.0";
  sysfs_test::AddUsbInterface(impl_->tree, interface, "00", "ff");
  sysfs_test::AddUsbSerialTty(impl_->tree, "ttyUSB" + std::to_string(index), interface);
}

void FakeSerialMachine::Unplug(int index) {
  const std::filesystem::path& sys = impl_->tree.Sys();
  // The class link first: a scan that runs meanwhile finds no half-gone port.
  std::filesystem::remove(sys / "class" / "tty" / ("ttyUSB" + std::to_string(index)));
  std::filesystem::remove_all(sys / "devices" / UsbDevicePath(index));
  HangUp(index);
}

namespace {

// True also on a hang-up or error event, which the caller's next read or write then meets. Less
// than a millisecond left counts as expired.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd waiter{fd, events, 0};
  return ::poll(&waiter, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

// The deadline is looked at only when a write makes no progress, so even a zero time-out gets one
// attempt. On false, part of the bytes may already have been sent.
bool WriteAll(int fd, const std::string& bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else if (!WaitFor(fd, POLLOUT, deadline)) {
      return false;
    }
  }
  return true;
}

std::string ReadExactly(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  char chunk[65536];
  while (bytes.size() < count) {
    // Asking for no more than is missing leaves later bytes queued for the next call.
    const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else if (!WaitFor(fd, POLLIN, deadline)) {
      break;
    }
  }
  return bytes;
}

// The descriptor is borrowed and must stay open until destruction. The thread reads stop_ at once,
// which works because stop_ is declared before thread_ and so is initialized first.
EchoDevice::EchoDevice(int fd)
    : thread_([this, fd] {
        char chunk[65536];
        while (!stop_) {
          const ssize_t got = ::read(fd, chunk, sizeof chunk);
          if (got > 0) {
            if (!WriteAll(fd, std::string(chunk, static_cast<std::size_t>(got)))) return;
          } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return;
          } else {
            // The short wait bounds how long an idle thread takes to notice stop_.
            WaitFor(fd, POLLIN, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
          }
        }
      }) {}

EchoDevice::~EchoDevice() {
  // Set before the join, which would otherwise wait on a loop that has no reason to end.
  stop_ = true;
  thread_.join();
}

}  // namespace process_test
