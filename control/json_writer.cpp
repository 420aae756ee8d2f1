#include "control/json_writer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace portable {

namespace {

// The library's own text for what is hard to match exactly: floating-point
// numbers (shortest round-trip digits and its exponent form), binary values,
// and strings whose invalid UTF-8 it replaces with U+FFFD.
void AppendLibraryText(const nlohmann::json& value, std::string& out) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short. The library's
// decoder accepts exactly these.
bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t trailing = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= trailing) {
      return false;
    }
    if (p[1] < low || p[1] > high) {
      return false;
    }
    for (std::size_t i = 2; i <= trailing; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) {
        return false;
      }
    }
    p += trailing + 1;
  }
  return true;
}

// The quoted, escaped form of valid UTF-8: the short escapes where JSON has
// them, other control bytes as \u00xx in lower-case hex, everything else
// (0x7F and multi-byte characters included) as is.
void AppendQuoted(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      continue;
    }
    out.append(text, run, i - run);
    run = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text, run, std::string_view::npos);
  out += '"';
}

void AppendString(const std::string& text, std::string& out) {
  if (IsValidUtf8(text)) {
    AppendQuoted(text, out);
  } else {
    AppendLibraryText(nlohmann::json(text), out);
  }
}

template <typename Integer>
void AppendInteger(Integer number, std::string& out) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

}  // namespace

void AppendJson(const nlohmann::json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      AppendInteger(value.get<std::int64_t>(), out);
      return;
    case Type::number_unsigned:
      AppendInteger(value.get<std::uint64_t>(), out);
      return;
    case Type::string:
      AppendString(value.get_ref<const std::string&>(), out);
      return;
    case Type::object: {
      out += '{';
      bool first = true;
      // The library keeps members sorted by key and prints them so.
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) out += ',';
        first = false;
        AppendString(member.key(), out);
        out += ':';
        AppendJson(*member, out);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        AppendJson(element, out);
      }
      out += ']';
      return;
    }
    case Type::number_float:
    case Type::binary:
    case Type::discarded:
      AppendLibraryText(value, out);
      return;
  }
  AppendLibraryText(value, out);
}

}  // namespace portable
