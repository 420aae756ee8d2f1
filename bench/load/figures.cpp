/*
 * Boils measured times down to rates, percentiles and medians, and counts failures. The
 * calculations sort their own copies, so the caller's samples keep their order. Failures guards
 * its state with a mutex, so threads can share one.
 */
#include "bench/load/figures.h"

#include <algorithm>

namespace load {
namespace {

double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // Needs ascending input. The rank is rounded down: for ten samples 0.99 * 9 = 8.91 picks index
  // 8, not the largest.
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[rank];
}

}  // namespace

double MicrosBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

Summary Summarise(std::vector<double> micros, std::size_t count, double seconds) {
  std::sort(micros.begin(), micros.end());
  Summary summary;
  summary.perSecond = seconds > 0 ? static_cast<double>(count) / seconds : 0;
  summary.p50 = Percentile(micros, 0.50);
  summary.p99 = Percentile(micros, 0.99);
  return summary;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // An even count takes the mean of the middle two: 1, 2, 3, 10 gives 2.5.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Failures::Add(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  // Only the first five texts are kept, while the count goes on.
  if (examples_.size() < 5) examples_.push_back(what);
}

std::size_t Failures::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::vector<std::string> Failures::examples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return examples_;
}

}  // namespace load
