#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// What one measurement yields, and the failures seen while taking it.
namespace load {

using Clock = std::chrono::steady_clock;

double MicrosBetween(Clock::time_point from, Clock::time_point to);

// Rate and latency percentiles of `count` operations done in `seconds`,
// `micros` holding the latency of each (may be empty for throughput only).
struct Summary {
  double perSecond = 0;
  double p50 = 0;
  double p99 = 0;
};

Summary Summarise(std::vector<double> micros, std::size_t count, double seconds);

double Median(std::vector<double> values);

// Wrong replies and broken connections, counted across threads; the first
// few are described so that a run says what went wrong.
class Failures {
 public:
  void Add(const std::string& what);
  std::size_t count() const;
  std::vector<std::string> examples() const;

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::vector<std::string> examples_;
};

}  // namespace load
