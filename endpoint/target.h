#pragma once

#include <string>

namespace ws_common {

struct ParsedTarget {
  std::string path;     // the target up to the first "?"
  std::string session;  // raw value of the last usable "session" parameter
};

// Splits a request target; nothing is decoded.
ParsedTarget ParseTarget(const std::string& target);

}  // namespace ws_common
