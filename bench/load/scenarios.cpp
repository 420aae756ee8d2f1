/*
 * Drives the bridge as a client would and turns the timings into figures. Each scenario opens its
 * connections through ControlClient, sends framed requests, compares the replies with what is
 * expected and records deviations in the shared Failures. Round trips, sessions and scans collect
 * a latency per operation for Summarise, while pipelining yields a bare rate and the idle scenario
 * a memory figure. A failed connection is recorded, not thrown, so the remaining scenarios still
 * run.
 */
#include "bench/load/scenarios.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/control_client.h"

namespace load {
namespace {

// Builds a distinct name per connection, for example rtt0 and rtt1.
std::string Session(const char* kind, std::size_t n) { return kind + std::to_string(n); }

// Sends get_version `id` and checks the reply; false ends the connection's run.
bool AskVersion(ControlClient& client, unsigned long id, Failures& failures) {
  std::string reply;
  if (!client.Send(ClientTextFrame(VersionRequest(id)))) {
    failures.Add("send failed");
    return false;
  }
  if (client.Read(reply) != ControlClient::Got::kText) {
    failures.Add("no reply to get_version " + std::to_string(id));
    return false;
  }
  // A wrong reply is recorded but still returns true, because the connection answered and can be
  // used further.
  if (reply != VersionReply(id)) {
    failures.Add("wrong reply: " + reply);
  }
  return true;
}

// Body of one client thread. It fills a vector no other thread touches, while failures is shared
// and does its own locking. After a lost connection it returns early, and the latencies gathered
// so far still count.
void RunConnection(const Target& target, std::size_t index, std::size_t count,
                   std::vector<double>& micros, Failures& failures) {
  ControlClient client;
  if (!client.Open(target.port, Session("rtt", index), target.tls)) {
    failures.Add("upgrade failed");
    return;
  }
  // Frames made and replies checked outside the timed part: the figure is
  // the bridge's, as the ping-pong's is the kernel's.
  std::vector<std::string> frames;
  frames.reserve(count);
  // Ids start at 1, so frames[k] carries id k + 1, which is what the reply check below expects.
  for (std::size_t k = 1; k <= count; ++k) frames.push_back(ClientTextFrame(VersionRequest(k)));
  micros.reserve(count);
  std::string reply;
  for (std::size_t k = 0; k < count; ++k) {
    const Clock::time_point sent = Clock::now();
    if (!client.Send(frames[k]) || client.Read(reply) != ControlClient::Got::kText) {
      failures.Add("get_version " + std::to_string(k + 1) + " got no reply");
      return;
    }
    micros.push_back(MicrosBetween(sent, Clock::now()));
    if (reply != VersionReply(k + 1)) failures.Add("wrong reply: " + reply);
  }
  client.Close();
}

// The VmRSS line of /proc/<pid>/status, in KiB.
double ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stod skips the blanks after the colon and stops at the unit, so a line with 5120 kB gives
    // 5120.
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stod(line.substr(6));
  }
  // Also the result when the status file cannot be read, for instance because the process is gone.
  return 0;
}

}  // namespace

// Runs one thread per connection, waits for all of them and merges their latencies, so the
// percentiles cover every connection together.
Summary RoundTrips(const Target& target, std::size_t connections, std::size_t perConnection,
                   Failures& failures) {
  // Sized before any thread starts and not resized afterwards, so the reference each thread holds
  // to its own element stays valid.
  std::vector<std::vector<double>> micros(connections);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < connections; ++c) {
    // The index is captured by value because the loop changes it while threads are starting; the
    // other captures outlive the threads, which are joined below.
    threads.emplace_back([&, c] { RunConnection(target, c, perConnection, micros[c], failures); });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = MicrosBetween(start, Clock::now()) / 1e6;
  std::vector<double> all;
  for (const auto& some : micros) all.insert(all.end(), some.begin(), some.end());
  // Counts completed round trips, not planned ones: if one of 4 connections with 5000 requests
  // stops after 1000, this is 16000.
  const std::size_t done = all.size();
  return Summarise(std::move(all), done, seconds);
}

// Sends all requests as one burst and returns replies per second, or 0 when the connection cannot
// be opened. 100000 replies in 0.8 seconds give 125000.
double Pipelined(const Target& target, std::size_t count, Failures& failures) {
  ControlClient client;
  if (!client.Open(target.port, "pipeline", target.tls)) {
    failures.Add("upgrade failed");
    return 0;
  }
  std::string frames;
  for (std::size_t k = 1; k <= count; ++k) frames += ClientTextFrame(VersionRequest(k));

  const Clock::time_point start = Clock::now();
  // Written from another thread: a burst larger than the socket buffers
  // would otherwise stall both ends.
  std::thread writer([&] {
    if (!client.Send(frames)) failures.Add("pipelined send failed");
  });
  std::string reply;
  std::size_t received = 0;
  for (; received < count; ++received) {
    if (client.Read(reply) != ControlClient::Got::kText) {
      failures.Add("pipelined replies ended after " + std::to_string(received));
      break;
    }
    // Replies must come in the order of the requests, so the one after received replies has to
    // carry id received + 1.
    if (reply != VersionReply(received + 1)) failures.Add("wrong pipelined reply: " + reply);
  }
  const double seconds = MicrosBetween(start, Clock::now()) / 1e6;
  // The writer uses client and frames by reference, so it has to finish before the client is
  // closed. Destroying a thread that was not joined would also end the program.
  writer.join();
  client.Close();
  return seconds > 0 ? static_cast<double>(received) / seconds : 0;
}

// Times whole sessions one after another: opening, one get_version exchange and closing. With a
// TLS target the handshake falls inside the timed part.
Summary Sessions(const Target& target, std::size_t count, Failures& failures) {
  // Everything the client sends is made before the clock runs, and one
  // client object serves every session, so the figure is the bridge's.
  std::vector<std::string> sessions;
  std::vector<std::string> frames;
  std::vector<std::string> replies;
  for (std::size_t k = 0; k < count; ++k) {
    sessions.push_back(Session("s", k));
    frames.push_back(ClientTextFrame(VersionRequest(k + 1)));
    replies.push_back(VersionReply(k + 1));
  }
  ControlClient client;
  std::string reply;
  std::vector<double> micros;
  micros.reserve(count);
  const Clock::time_point start = Clock::now();
  for (std::size_t k = 0; k < count; ++k) {
    const Clock::time_point begun = Clock::now();
    if (!client.Open(target.port, sessions[k], target.tls)) {
      failures.Add("session upgrade failed");
      // Goes on with the next session, which opens a connection of its own; the failed one adds no
      // latency.
      continue;
    }
    if (!client.Send(frames[k]) || client.Read(reply) != ControlClient::Got::kText) {
      failures.Add("session " + std::to_string(k) + " got no reply");
      continue;
    }
    if (reply != replies[k]) failures.Add("wrong reply: " + reply);
    if (!client.Close()) {
      failures.Add("session close failed");
      continue;
    }
    micros.push_back(MicrosBetween(begun, Clock::now()));
  }
  const double seconds = MicrosBetween(start, Clock::now()) / 1e6;
  return Summarise(std::move(micros), count, seconds);
}

// Times scans one at a time on a single connection. A lost connection ends the run, while a wrong
// reply is recorded and its latency kept.
Summary ScanRoundTrips(const Target& target, std::size_t count, Failures& failures) {
  ControlClient client;
  if (!client.Open(target.port, "scan", target.tls)) {
    failures.Add("upgrade failed");
    return {};
  }
  std::vector<double> micros;
  micros.reserve(count);
  std::string reply;
  const Clock::time_point start = Clock::now();
  for (std::size_t k = 1; k <= count; ++k) {
    const std::string id = std::to_string(k);
    const Clock::time_point sent = Clock::now();
    if (!client.Send(ClientTextFrame(R"({"cmd":"scan_com_ports","id":)" + id + "}")) ||
        client.Read(reply) != ControlClient::Got::kText) {
      failures.Add("scan connection failed");
      break;
    }
    micros.push_back(MicrosBetween(sent, Clock::now()));
    // The ports listed depend on the machine, so only the text before and after the list is
    // compared.
    const std::string head = R"({"cmd":"scan_com_ports","id":)" + id + R"(,"ports":[)";
    const std::string tail = R"(],"status":"ok"})";
    // The size test stops head and tail from matching overlapping text and keeps the subtraction
    // below from wrapping. An empty port list passes, as the reply is then exactly head plus tail.
    if (reply.compare(0, head.size(), head) != 0 || reply.size() < head.size() + tail.size() ||
        reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0) {
      failures.Add("wrong scan reply: " + reply);
    }
  }
  const double seconds = MicrosBetween(start, Clock::now()) / 1e6;
  client.Close();
  const std::size_t done = micros.size();
  return Summarise(std::move(micros), done, seconds);
}

// Compares the bridge's resident memory before and after opening the connections and divides the
// growth by the number opened: from 5000 to 9000 KiB with 200 open gives 20 KiB each.
double IdleConnectionKiB(const Target& target, std::size_t count, Failures& failures) {
  const double before = ResidentKiB(target.pid);
  // Holds every client until the second reading, so that all the connections are open at the same
  // time.
  std::vector<ControlClient> clients(count);
  std::size_t open = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // One request each, so every connection is past its upgrade and its
    // thread is parked in the message loop's read.
    if (!clients[k].Open(target.port, Session("idle", k), target.tls) ||
        !AskVersion(clients[k], 1, failures)) {
      failures.Add("idle connection " + std::to_string(k) + " failed");
      // Leaves this connection out of the divisor.
      continue;
    }
    ++open;
  }
  // Nothing more happens in the bridge now; give its last thread a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double after = ResidentKiB(target.pid);
  // Closed only after the second reading, since closing earlier could let the bridge release the
  // memory being measured.
  for (ControlClient& client : clients) client.Close();
  return open > 0 ? (after - before) / static_cast<double>(open) : 0;
}

}  // namespace load
