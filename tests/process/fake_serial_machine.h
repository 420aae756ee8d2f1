#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Serial ports for the real program without hardware: a fake sysfs tree
// lists USB serial ports ttyUSB0, ttyUSB1, ... and a /dev of its own holds
// each as the slave side of a pseudo-terminal, both mounted over /sys and
// /dev in a mount namespace that only the program sees. The test plays
// each device on the pseudo-terminal's master side.
//
//   if (auto why = process_test::FakeSerialMachine::Unavailable()) GTEST_SKIP() << *why;
//   process_test::FakeSerialMachine machine(2);
//   options.prepareChild = machine.PrepareChild();
//   ... open machine.Com(0) over /serial.ws, talk to machine.Master(0) ...
namespace process_test {

class FakeSerialMachine {
 public:
  // `ports` ports, listed from the start; `unplugged` more whose /dev
  // nodes exist but which no scan lists until Plug.
  explicit FakeSerialMachine(int ports, int unplugged = 0);
  ~FakeSerialMachine();
  FakeSerialMachine(const FakeSerialMachine&) = delete;
  FakeSerialMachine& operator=(const FakeSerialMachine&) = delete;

  // Why this machine cannot be made here (not root, no mount namespaces),
  // or nothing when it can.
  static std::optional<std::string> Unavailable();

  // For BridgeOptions::prepareChild: enters the namespace and mounts.
  std::function<bool()> PrepareChild() const;

  // The path the program lists for port `index`, e.g. "/dev/ttyUSB0".
  std::string Com(int index) const;
  // The device's end, non-blocking; -1 once HangUp closed it.
  int Master(int index) const;
  // A descriptor of the port's slave side the test keeps open, so that
  // the terminal keeps its settings between the program's opens; also
  // good for taking the advisory lock as another program would.
  int Slave(int index) const;
  // The device goes away: closes the master side.
  void HangUp(int index);
  // The USB device of port `index` appears in the listing (its sysfs
  // entries are made), with this serial number; a port listed from the
  // start has "A<index>".
  void Plug(int index, const std::string& serialNumber);
  // The USB device of port `index` leaves the listing and its device side
  // hangs up, as when its cable is pulled.
  void Unplug(int index);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Device-side I/O on a non-blocking descriptor, each giving up after
// `timeout`.
bool WriteAll(int fd, const std::string& bytes,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Exactly `count` bytes, or fewer when the time-out or an error came first.
std::string ReadExactly(int fd, std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A device that sends back whatever it receives, on a thread of its own
// until destroyed.
class EchoDevice {
 public:
  explicit EchoDevice(int fd);
  ~EchoDevice();
  EchoDevice(const EchoDevice&) = delete;
  EchoDevice& operator=(const EchoDevice&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace process_test
