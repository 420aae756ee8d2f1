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
// acts on them. It starts with the first deadline and ends once none has
// been left for kLinger; it acts only under the mutex, so removing an entry
// ends its hold on the socket.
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
        // The thread may be waiting for this one: it waits for the next
        // instead, or, with none left, not for long.
        if (first == entries_.begin()) {
          changed_.notify_one();
        }
        entries_.erase(first);
        return;
      }
    }
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        // An idle program keeps no thread for this; a burst of connections
        // reuses one.
        if (changed_.wait_for(lock, kLinger) == std::cv_status::timeout && entries_.empty()) {
          started_ = false;
          return;
        }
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
