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

constexpr std::chrono::milliseconds kLinger{250};

// The deadlines of every connection, earliest first, and the thread that
// acts on them. The thread starts with the first deadline, looks at them at
// least every kLinger, and ends once it has found none twice in a row. It
// acts only under the mutex, so removing an entry ends its hold on the
// socket. Adding or removing a deadline wakes nobody (a connection's
// deadline is seconds away, the thread's next look at most kLinger), so a
// connection costs the thread nothing until its deadline passes.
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
    if (!running_) {
      // Should this throw, the caller's connection ends and nothing else.
      std::thread([this] { Run(); }).detach();
      running_ = true;
    }
    entries_.emplace(entry->when, entry);
    if (entry->when < nextLook_) {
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
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool foundNone = false;
    for (;;) {
      const Clock::time_point now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first <= now) {
        SocketDeadline::Entry* const entry = entries_.begin()->second;
        entries_.erase(entries_.begin());
        entry->expired = true;
        ::shutdown(entry->socket, SHUT_RDWR);
      }
      if (entries_.empty()) {
        // An idle program keeps no thread for this.
        if (foundNone) {
          running_ = false;
          nextLook_ = Clock::time_point::min();
          return;
        }
        foundNone = true;
      } else {
        foundNone = false;
      }
      nextLook_ = now + kLinger;
      if (!entries_.empty() && entries_.begin()->first < nextLook_) {
        nextLook_ = entries_.begin()->first;
      }
      changed_.wait_until(lock, nextLook_);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, SocketDeadline::Entry*> entries_;
  bool running_ = false;
  // When the thread looks next; min() when it is not running.
  Clock::time_point nextLook_ = Clock::time_point::min();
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
