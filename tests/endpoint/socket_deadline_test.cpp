// The request deadlines' watcher, with deadlines short enough to wait for.
#include "endpoint/socket_deadline.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// Both ends of a connected pair, closed when done.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// What a read on `fd` gives within a few seconds: the bytes, "" at the end of
// the stream, nullopt when nothing came.
std::optional<std::string> ReadSome(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 5000) != 1) {
    return std::nullopt;
  }
  char bytes[16];
  const ssize_t n = ::read(fd, bytes, sizeof bytes);
  return n < 0 ? std::nullopt : std::optional<std::string>(std::string(bytes, std::size_t(n)));
}

TEST(SocketDeadlineTest, EndsTheStreamOfOnlyTheSocketWhoseTimeRanOut) {
  Pair due;
  Pair withdrawn;
  Pair pending;
  std::optional<ws_common::SocketDeadline> withdrawnDeadline;
  withdrawnDeadline.emplace(withdrawn.fds[0], milliseconds(100));
  const ws_common::SocketDeadline pendingDeadline(pending.fds[0], std::chrono::seconds(60));
  const ws_common::SocketDeadline dueDeadline(due.fds[0], milliseconds(100));
  withdrawnDeadline.reset();

  // A reader blocked on the socket sees its end once the time has passed.
  EXPECT_EQ(ReadSome(due.fds[0]), std::optional<std::string>(""));
  EXPECT_TRUE(dueDeadline.Expired());

  // The others still carry bytes both ways, past the first one's time.
  for (Pair* pair : {&withdrawn, &pending}) {
    ASSERT_EQ(::write(pair->fds[1], "in", 2), 2);
    EXPECT_EQ(ReadSome(pair->fds[0]), std::optional<std::string>("in"));
    ASSERT_EQ(::write(pair->fds[0], "out", 3), 3);
    EXPECT_EQ(ReadSome(pair->fds[1]), std::optional<std::string>("out"));
  }
  EXPECT_FALSE(pendingDeadline.Expired());
}

}  // namespace
