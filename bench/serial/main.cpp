// The serial channel's speed against the pseudo-terminal it runs over:
// bytes/s and 1-byte round trips of a page -> bridge -> pty echo -> bridge
// -> page loop, beside the same echo driven directly on the pty's slave.
// The bridge runs in a mount namespace of its own where a fake sysfs lists
// the pty as /dev/ttyUSB0 (see tests/process/fake_serial_machine.h), so
// this needs root. Run by scripts/bench.
//
//   rigvane_serial_bench [--rounds N]
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tests/process/fake_serial_machine.h"
#include "tests/support/bridge_process.h"
#include "tests/support/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bridged loop sends whole pieces only, so the total has to stay a multiple of the piece: 16
// MiB / 64 KiB = 256 pieces. Otherwise it would send more than it waits for.
constexpr std::size_t kBulkBytes = 16u << 20;
constexpr std::size_t kBulkPiece = 64 * 1024;
constexpr int kRoundTrips = 2000;

struct Figures {
  double bytesPerSecond = 0;
  double p50Micros = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its own copy because nth_element reorders it. Only the middle slot is put in place, which
// is enough here: 5 values give index 2, and an even count gives the upper of the two middle ones,
// index 1000 of 2000. An empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "rigvane_serial_bench: %s\n", what.c_str());
  std::exit(1);
}

// The page's side of the direct loop: the pty's slave in raw mode, written
// and read at once from one thread.
Figures Direct(int slave) {
  // Raw mode turns off line buffering: the bulk data holds no newline, so a slave in line mode
  // would not hand it to read.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  const std::string piece(kBulkPiece, 'x');
  std::vector<char> in(kBulkPiece);
  Figures figures;

  std::size_t sent = 0;
  std::size_t received = 0;
  const Clock::time_point start = Clock::now();
  while (received < kBulkBytes) {
    // POLLOUT is asked for only while something is left to send. Asking longer would make poll
    // return at once on a writable slave and spin until the last echo is in. Ten seconds without
    // an event ends the run.
    pollfd waiter{slave, static_cast<short>(POLLIN | (sent < kBulkBytes ? POLLOUT : 0)), 0};
    if (::poll(&waiter, 1, 10000) <= 0) Fail("direct loop stalled");
    if (waiter.revents & POLLIN) {
      const ssize_t got = ::read(slave, in.data(), in.size());
      if (got > 0) received += static_cast<std::size_t>(got);
    }
    if ((waiter.revents & POLLOUT) && sent < kBulkBytes) {
      // A write may take less than it was offered, so only what went out is counted; the limit
      // keeps the last write from passing the total.
      const ssize_t put = ::write(slave, piece.data(), std::min(kBulkPiece, kBulkBytes - sent));
      if (put > 0) sent += static_cast<std::size_t>(put);
    }
  }
  figures.bytesPerSecond = kBulkBytes / Seconds(Clock::now() - start);

  std::vector<double> micros;
  char byte = 'a';
  for (int i = 0; i < kRoundTrips; ++i) {
    const Clock::time_point begin = Clock::now();
    if (!process_test::WriteAll(slave, std::string(1, byte)) ||
        process_test::ReadExactly(slave, 1).size() != 1) {
      Fail("direct round trip failed");
    }
    micros.push_back(Seconds(Clock::now() - begin) * 1e6);
  }
  figures.p50Micros = Median(micros);
  return figures;
}

double RoundTrips(unsigned short port, const std::string& com);

// The page's side of the bridge loop: a WebSocket on /serial.ws.
Figures Bridged(unsigned short port, const std::string& com) {
  test_support::WsClient page;
  page.SendWholeFrames();
  if (!page.Connect(port, "/serial.ws?session=bench")) Fail("connect: " + page.UpgradeResponse());
  page.SendText(R"({"cmd":"open","id":1,"com":")" + com + R"(","baudRate":115200})");
  // The reply to open is awaited and checked before the clock starts, so opening the port is not
  // part of the rate.
  const test_support::WsMessage opened = page.Read();
  if (opened.payload.find("\"ok\"") == std::string::npos) Fail("open: " + opened.payload);
  Figures figures;

  const std::string piece(kBulkPiece, 'x');
  std::size_t received = 0;
  // Only binary messages count as echo; anything else ends the program with its payload shown.
  const auto collect = [&](test_support::WsMessage message) {
    if (message.kind != test_support::WsMessage::Kind::kBinary) Fail("bulk: " + message.payload);
    received += message.payload.size();
  };
  const Clock::time_point start = Clock::now();
  // Echo that has arrived is taken after each piece, so it does not pile up until all 256 are
  // sent; the loop below then waits for the rest.
  for (std::size_t sent = 0; sent < kBulkBytes; sent += kBulkPiece) {
    if (!page.SendBinary(piece)) Fail("bulk send failed");
    while (auto message = page.Poll()) collect(std::move(*message));
  }
  while (received < kBulkBytes) collect(page.Read());
  figures.bytesPerSecond = kBulkBytes / Seconds(Clock::now() - start);

  // This connection is closed before RoundTrips opens the same port under another session.
  page.Close();
  figures.p50Micros = RoundTrips(port, com);
  return figures;
}

// 1-byte round trips from a page that only ever waits for its echo, so a
// blocking client costs no more than the direct loop's reads and writes.
double RoundTrips(unsigned short port, const std::string& com) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> page(io);
  page.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  page.handshake("127.0.0.1:" + std::to_string(port), "/serial.ws?session=bench-rtt");
  // The buffer only points at the temporary string, which is enough because write is synchronous;
  // an asynchronous one would need a string that lives longer.
  page.write(net::buffer(R"({"cmd":"open","id":2,"com":")" + com + R"(","baudRate":115200})"));
  boost::beast::flat_buffer in;
  page.read(in);
  if (boost::beast::buffers_to_string(in.data()).find("\"ok\"") == std::string::npos) {
    Fail("open for round trips: " + boost::beast::buffers_to_string(in.data()));
  }
  // Commands go as text, the port's bytes as binary, so the switch comes after open has been
  // answered.
  page.binary(true);
  std::vector<double> micros;
  const char byte = 'a';
  for (int i = 0; i < kRoundTrips; ++i) {
    // read appends to the buffer, so the last message, at first the reply to open, is dropped;
    // otherwise the size check below would count old bytes too.
    in.consume(in.size());
    const Clock::time_point begin = Clock::now();
    page.write(net::buffer(&byte, 1));
    page.read(in);
    micros.push_back(Seconds(Clock::now() - begin) * 1e6);
    if (in.size() != 1) Fail("bridged round trip failed");
  }
  page.close(websocket::close_code::normal);
  return Median(micros);
}

void Row(const std::string& figure, const std::string& value, const std::string& unit,
         const std::string& ratio, const std::string& target, const std::string& verdict) {
  std::printf("| %-46s | %12s | %-10s | %9s | %-16s | %-10s |\n", figure.c_str(), value.c_str(),
              unit.c_str(), ratio.c_str(), target.c_str(), verdict.c_str());
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // ++i steps over the value as well. atoi gives 0 for text that is no number, which max lifts
      // to one round; --rounds without a value ends in the usage message.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: rigvane_serial_bench [--rounds N]\n");
      return 2;
    }
  }
  // A machine that cannot be set up is a skip, not a failure, so the exit status is 0.
  if (auto why = process_test::FakeSerialMachine::Unavailable()) {
    std::printf("serial channel figures skipped: %s\n", why->c_str());
    return 0;
  }
  // Port 0 goes through the bridge, port 1 is driven directly.
  process_test::FakeSerialMachine machine(2);
  const unsigned short port = test_support::FreePort();
  test_support::BridgeOptions options;
  options.args = {"--no-daemon", "--port", std::to_string(port)};
  options.prepareChild = machine.PrepareChild();
  test_support::BridgeProcess bridge(options);
  if (!bridge.WaitForOutput(test_support::BannerText(port))) Fail("bridge did not start");

  std::vector<double> directRate, directP50, bridgedRate, bridgedP50;
  // Both loops run in every round, one after the other, so a slow spell of the machine is likelier
  // to touch both. Each echo device lives in its own block and is gone before the next loop
  // starts.
  for (int round = 0; round < rounds; ++round) {
    Figures direct;
    Figures bridged;
    {
      process_test::EchoDevice echo(machine.Master(1));
      direct = Direct(machine.Slave(1));
    }
    {
      process_test::EchoDevice echo(machine.Master(0));
      bridged = Bridged(port, machine.Com(0));
    }
    directRate.push_back(direct.bytesPerSecond);
    directP50.push_back(direct.p50Micros);
    bridgedRate.push_back(bridged.bytesPerSecond);
    bridgedP50.push_back(bridged.p50Micros);
  }
  // Ratios are taken between the medians, not round by round. Throughput wants a high one: 240
  // MB/s against 400 gives 0.60, met. Latency wants a low one: 25 us against 10 gives 2.5, met.
  const double rate = Median(bridgedRate) / Median(directRate);
  const double p50 = Median(bridgedP50) / Median(directP50);
  std::printf(
      "\nSerial channel over a pseudo-terminal echo, medians of %d rounds of %zu MiB and "
      "%d 1-byte round trips.\n\n",
      rounds, kBulkBytes >> 20, kRoundTrips);
  Row("figure", "value", "unit", "ratio", "target", "");
  Row("direct pty echo loop, throughput", Fixed(Median(directRate) / 1e6, 1), "MB/s", "1.00x", "",
      "");
  Row("direct pty echo loop, 1-byte round trip p50", Fixed(Median(directP50), 1), "us", "1.00x", "",
      "");
  Row("page-bridge-pty echo loop, throughput", Fixed(Median(bridgedRate) / 1e6, 1), "MB/s",
      Fixed(rate, 2) + "x", ">= 0.50x direct", rate >= 0.5 ? "met" : "MISSED");
  Row("page-bridge-pty echo loop, 1-byte p50", Fixed(Median(bridgedP50), 1), "us",
      Fixed(p50, 2) + "x", "<= 3x direct", p50 <= 3 ? "met" : "MISSED");
  // A missed target shows in the table only; the exit status stays 0.
  return 0;
}
