/*
 * Turns a registry snapshot into one line of text per serial node, so that tests can compare whole
 * parent chains as strings. Parents are followed by their index in the snapshot's entries, and
 * each entry met is written as its class and properties. A broken chain fails the running test,
 * but the part described so far is still returned.
 */
#include "tests/platform/sysfs/snapshot_text.h"

#include <cstdio>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

namespace sysfs_test {
namespace {

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Quotes and backslashes are escaped as well, so a bare quote can only be the end of the text.
    // A tab becomes \x09.
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string DescribeEntry(const platform::RegistryEntry& entry) {
  std::string out = entry.classes.empty() ? "?" : entry.classes.front();
  for (const auto& [key, value] : entry.properties) {
    out += " " + key + "=";
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += Quote(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += std::to_string(v);
          } else {
            out += "<other>";
          }
        },
        value);
  }
  return out;
}

}  // namespace

std::vector<std::string> DescribeSerialNodes(const platform::RegistrySnapshot& snapshot) {
  const auto& entries = snapshot.entries;
  std::vector<std::string> nodes;
  for (const auto& entry : entries) {
    if (entry.classes.empty() || entry.classes.front() != "IOSerialBSDClient") continue;
    std::string chain = DescribeEntry(entry);
    std::size_t steps = 0;
    // The index is checked in the body before it is used, and the loop's own step runs only after
    // that check has passed. A sound chain meets an entry once at most, so more steps than entries
    // mean a cycle, which would otherwise never end.
    for (auto parent = entry.parent; parent; parent = entries[*parent].parent) {
      if (*parent >= entries.size() || ++steps > entries.size()) {
        ADD_FAILURE() << "broken parent chain below " << chain;
        break;
      }
      chain += " > " + DescribeEntry(entries[*parent]);
    }
    nodes.push_back(chain);
  }
  return nodes;
}

}  // namespace sysfs_test
