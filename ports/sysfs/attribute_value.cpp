/*
 * Turns the raw bytes of an attribute into text, a list of words or a number; absent input gives
 * no value, or an empty list. Text and numbers first lose one trailing newline. Text must then
 * pass the UTF-8 check, while both number forms share one digit parser that takes the base. No
 * state is kept between calls.
 */
#include "ports/sysfs/attribute_value.h"

#include <limits>

namespace portable::sysfs {
namespace {

std::string_view WithoutTrailingNewline(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  return bytes;
}

int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  // A letter is refused in base 10, since 'a' gives 10, and a character that matched no range
  // passes through as -1.
  return value < base ? value : -1;
}

// Digits only: no sign, prefix or white space, so that anything the kernel
// would not have written counts as unreadable rather than half-read.
std::optional<std::int64_t> ParseDigits(const std::optional<std::string>& raw, int base) {
  if (!raw) return std::nullopt;
  const std::string_view digits = WithoutTrailingNewline(*raw);
  if (digits.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = DigitValue(c, base);
    // Tested before multiplying, because signed overflow is undefined. In base 10 with value
    // 922337203685477580, a digit 7 still fits and gives the int64 maximum, while an 8 lowers the
    // limit to 922337203685477579 and is refused.
    if (digit < 0 || value > (kMax - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    // Bounds of the second byte exclude overlong forms, surrogates and
    // code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      // ED A0 80 would encode the surrogate U+D800; A0 lies above 9F, so it is refused.
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is invalid; this also keeps bytes[i + k] in
    // range below.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max) return false;
    }
    i += length;
  }
  return true;
}

std::vector<std::string> AttributeWords(const std::optional<std::string>& raw) {
  std::vector<std::string> words;
  if (!raw) return words;
  constexpr std::string_view kSpace = " \t\n";
  const std::string_view text = *raw;
  std::size_t start = text.find_first_not_of(kSpace);
  while (start != std::string_view::npos) {
    const std::size_t end = text.find_first_of(kSpace, start);
    words.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    // After a last word with no space behind it, `end` is npos; a search from there finds nothing,
    // which ends the loop.
    start = text.find_first_not_of(kSpace, end);
  }
  return words;
}

std::optional<std::string> AttributeText(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string_view text = WithoutTrailingNewline(*raw);
  if (!IsValidUtf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::int64_t> AttributeHex(const std::optional<std::string>& raw) {
  return ParseDigits(raw, 16);
}

std::optional<std::int64_t> AttributeDecimal(const std::optional<std::string>& raw) {
  return ParseDigits(raw, 10);
}

}  // namespace portable::sysfs
