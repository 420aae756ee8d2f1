/*
 * Measures what bare loopback TCP costs, as the yardstick for the server's figures. Each
 * measurement opens a listener, forks a child that answers with fixed bytes, and times the client
 * side in the parent. Listening comes before the fork, so the parent may connect before the child
 * has reached accept. The parent reaps the child before it returns or reports a failed exchange.
 */
#include "bench/load/ping_pong.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/load/raw_socket.h"

namespace load {
namespace {

// Answers one connection until it ends or fails. It leaves by _exit, so the child does not flush
// output buffers copied from the parent or run its exit handlers.
[[noreturn]] void Echo(RawListener& listener, std::size_t requestBytes, std::size_t replyBytes) {
  RawSocket peer = listener.Accept();
  std::vector<char> request(requestBytes);
  const std::string reply(replyBytes, 'r');
  while (peer.ReadExactly(request.data(), request.size()) && peer.SendAll(reply)) {
  }
  ::_exit(0);
}

// Accepts exactly the given number of connections, one at a time, so a client that stops early
// leaves it waiting in Accept.
[[noreturn]] void Serve(RawListener& listener, std::size_t requestBytes, std::size_t replyBytes,
                        std::size_t sessions) {
  std::vector<char> request(requestBytes);
  const std::string reply(replyBytes, 'r');
  for (std::size_t k = 0; k < sessions; ++k) {
    RawSocket peer = listener.Accept();
    if (peer.ReadExactly(request.data(), request.size()) && peer.SendAll(reply)) {
      char end;
      peer.ReadSome(&end, 1);  // the client's end of sending
    }
  }
  ::_exit(0);
}

}  // namespace

Summary TcpSessions(std::size_t requestBytes, std::size_t replyBytes, std::size_t sessions) {
  RawListener listener;
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) Serve(listener, requestBytes, replyBytes, sessions);

  const std::string request(requestBytes, 'q');
  std::vector<char> reply(replyBytes);
  std::vector<double> micros;
  micros.reserve(sessions);
  bool ok = true;
  const Clock::time_point start = Clock::now();
  for (std::size_t k = 0; ok && k < sessions; ++k) {
    const Clock::time_point begun = Clock::now();
    RawSocket socket = RawSocket::Connect(listener.port());
    ok =
        socket.valid() && socket.SendAll(request) && socket.ReadExactly(reply.data(), reply.size());
    socket.ShutdownSending();
    char end;
    // Waits for the child's close, so that the timed session covers both directions ending.
    while (ok && socket.ReadSome(&end, 1) > 0) {
    }
    socket.Close();
    micros.push_back(MicrosBetween(begun, Clock::now()));
  }
  const double seconds = MicrosBetween(start, Clock::now()) / 1e6;
  int status = 0;
  // After a failure the child may still be waiting for the remaining sessions, and waitpid would
  // then block.
  if (!ok) ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  if (!ok) throw std::runtime_error("a plain TCP session failed");
  return Summarise(std::move(micros), sessions, seconds);
}

Summary PingPong(std::size_t requestBytes, std::size_t replyBytes, std::size_t roundTrips) {
  RawListener listener;
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) Echo(listener, requestBytes, replyBytes);

  RawSocket socket = RawSocket::Connect(listener.port());
  const std::string request(requestBytes, 'q');
  std::vector<char> reply(replyBytes);
  std::vector<double> micros;
  micros.reserve(roundTrips);
  bool ok = socket.valid();
  // Untimed extra exchanges: 20000 round trips are preceded by 2000, and the clock is restarted at
  // the first one that counts.
  const std::size_t warmUp = roundTrips / 10;
  Clock::time_point start = Clock::now();
  for (std::size_t k = 0; ok && k < warmUp + roundTrips; ++k) {
    if (k == warmUp) start = Clock::now();
    const Clock::time_point sent = Clock::now();
    ok = socket.SendAll(request) && socket.ReadExactly(reply.data(), reply.size());
    if (k >= warmUp) micros.push_back(MicrosBetween(sent, Clock::now()));
  }
  const double seconds = MicrosBetween(start, Clock::now()) / 1e6;
  // The child's read loop ends on this close; waiting for the child first would block both
  // processes.
  socket.Close();
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!ok) throw std::runtime_error("the ping-pong connection failed");
  return Summarise(std::move(micros), roundTrips, seconds);
}

}  // namespace load
