#include "ports/sysfs/natural_order.h"

namespace portable::sysfs {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digit run starting at `begin`, without its leading zeros (but at least
// one digit); `end` is set past the run.
std::string_view DigitRun(std::string_view text, std::size_t begin, std::size_t& end) {
  end = begin;
  while (end < text.size() && IsDigit(text[end])) ++end;
  std::size_t first = begin;
  while (first + 1 < end && text[first] == '0') ++first;
  return text.substr(first, end - first);
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      // Compared as numbers of any length: more significant digits first.
      const std::string_view left = DigitRun(a, i, i);
      const std::string_view right = DigitRun(b, j, j);
      if (left.size() != right.size()) return left.size() < right.size();
      if (left != right) return left < right;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (i == a.size() && j == b.size()) return a < b;
  return i == a.size();
}

}  // namespace portable::sysfs
