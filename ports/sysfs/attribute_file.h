#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace portable::sysfs {

// The kernel fills a sysfs attribute from one page; anything longer is not
// an attribute, and reading it whole would let a crafted tree make us slurp
// an arbitrary file.
inline constexpr std::size_t kMaxAttributeSize = 4096;

// The raw bytes of the attribute `name` in `directory`, or nothing when it
// is not a plain file (a link, a pipe, a device), cannot be read, or is
// longer than an attribute can be. `directory` must already be resolved
// (free of links) and checked to lie inside the tree.
std::optional<std::string> ReadAttribute(const std::filesystem::path& directory,
                                         const std::string& name);

}  // namespace portable::sysfs
