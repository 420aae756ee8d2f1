#include "endpoint/socket_deadline.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ws_common {

struct SocketDeadline::Entry {
  int socket;
  std::chrono::steady_clock::time_point when;
  std::atomic<bool> expired{false};
};

namespace {

using Clock = std::chrono::steady_clock;

// The deadlines of every connection, earliest first, and the thread that
// acts on them. It starts with the first deadline and lives as long as the
// process; it acts only under the mutex, so removing an entry ends its hold
// on the socket.
class Watch {
 public:
  static Watch& Instance() {
    // Never destroyed: connection threads may still remove their entries
    // while the process ends.
    static Watch* const watch = new Watch;
    return *watch;
  }

  void Add(SocketDeadline::Entry* entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      // Should this throw, the caller's connection ends and nothing else.
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    const auto at = entries_.emplace(entry->when, entry);
    if (at == entries_.begin()) {
      changed_.notify_one();
    }
  }

  void Remove(SocketDeadline::Entry* entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = entries_.equal_range(entry->when);
    for (; first != last; ++first) {
      if (first->second == entry) {
        entries_.erase(first);
        return;
      }
    }
  }

 private:
  [[noreturn]] void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const Clock::time_point next = entries_.begin()->first;
      if (Clock::now() < next) {
        changed_.wait_until(lock, next);
        continue;
      }
      SocketDeadline::Entry* const entry = entries_.begin()->second;
      entries_.erase(entries_.begin());
      entry->expired = true;
      ::shutdown(entry->socket, SHUT_RDWR);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, SocketDeadline::Entry*> entries_;
  bool started_ = false;
};

}  // namespace

std::string RequestOverdue() {
  return "no complete request within " + std::to_string(kRequestDeadline.count()) + " s";
}

SocketDeadline::SocketDeadline(int socket, std::chrono::steady_clock::duration after)
    : entry_(std::make_unique<Entry>()) {
  entry_->socket = socket;
  entry_->when = Clock::now() + after;
  Watch::Instance().Add(entry_.get());
}

SocketDeadline::~SocketDeadline() { Watch::Instance().Remove(entry_.get()); }

bool SocketDeadline::Expired() const { return entry_->expired; }

}  // namespace ws_common
