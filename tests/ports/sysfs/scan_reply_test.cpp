#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control/reply.h"
#include "tests/ports/sysfs/sysfs_cases.h"
#include "tests/ports/sysfs/sysfs_tree.h"

// scan_com_ports through the whole reply path, ComPortScanner::Scan reading
// /sys and /dev as the program does, with a fake tree mounted over both in
// a mount namespace of a child process. scan_replies.txt holds the replies
// that the earlier way of reading sysfs (into a stand-in IOKit registry)
// gave for the same trees and requests, byte for byte; the trees with a
// kernel console came later, and their replies are those lines' forms with
// the console's port left out.
namespace {

struct Exchange {
  std::string request;
  std::string reply;
};

// Tree case name to its requests and replies, in file order.
std::map<std::string, std::vector<Exchange>> ReadReplies() {
  std::map<std::string, std::vector<Exchange>> replies;
  std::ifstream in(RIGVANE_SCAN_REPLIES);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    replies[line.substr(0, first)].push_back(
        {line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return replies;
}

constexpr int kNoNamespace = 77;

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The replies to `requests`, one a line, made in a child whose /sys and
// /dev are the tree's; nothing when mount namespaces are not allowed here.
std::optional<std::string> RepliesOverTree(const sysfs_test::SysfsTree& tree,
                                           const std::vector<Exchange>& exchanges) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    if (::mount(tree.Sys().c_str(), "/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(tree.Dev().c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      ::_exit(1);
    }
    std::string out;
    for (const Exchange& exchange : exchanges) out += portable::ReplyText(exchange.request) + '\n';
    ::_exit(WriteAll(pipeFds[1], out) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: " + std::to_string(status);
  return out;
}

TEST(ScanReplyTest, FakeTreesGiveTheSameRepliesAsBefore) {
  const auto replies = ReadReplies();
  ASSERT_FALSE(replies.empty()) << "cannot read " << RIGVANE_SCAN_REPLIES;

  std::vector<std::pair<std::string, std::function<void(sysfs_test::SysfsTree&)>>> trees;
  for (const sysfs_test::TreeCase& c : sysfs_test::TreeCases()) trees.emplace_back(c.name, c.build);
  trees.emplace_back("ports out of order",
                     [](sysfs_test::SysfsTree& t) { sysfs_test::AddPortsOutOfOrder(t); });

  std::size_t compared = 0;
  for (const auto& [name, build] : trees) {
    const auto known = replies.find(name);
    if (known == replies.end()) continue;  // a tree added since
    SCOPED_TRACE(name);
    sysfs_test::SysfsTree tree;
    build(tree);
    const std::optional<std::string> got = RepliesOverTree(tree, known->second);
    if (!got) GTEST_SKIP() << "no mount namespace here (needs root)";
    std::string expected;
    for (const Exchange& exchange : known->second) expected += exchange.reply + '\n';
    EXPECT_EQ(*got, expected);
    ++compared;
  }
  // Every recorded tree is still among the cases.
  EXPECT_EQ(compared, replies.size());
}

}  // namespace
