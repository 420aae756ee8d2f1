#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the raw bytes of a sysfs attribute become registry property values.
namespace portable::sysfs {

bool IsValidUtf8(std::string_view bytes);

// The attribute as text: the one newline the kernel appends is dropped and
// every other byte kept; nothing unless the bytes are valid UTF-8.
std::optional<std::string> AttributeText(const std::optional<std::string>& raw);

// The attribute as a list of names separated by white space ("tty0 ttyS0\n",
// as the kernel lists its active consoles); empty when there is none.
std::vector<std::string> AttributeWords(const std::optional<std::string>& raw);

// The attribute as a number written in hexadecimal digits only ("0a",
// "0403"), as the kernel writes USB descriptor fields.
std::optional<std::int64_t> AttributeHex(const std::optional<std::string>& raw);

// The attribute as a decimal number ("4", "0"), as tty attributes are written.
std::optional<std::int64_t> AttributeDecimal(const std::optional<std::string>& raw);

}  // namespace portable::sysfs
