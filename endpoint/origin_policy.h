#pragma once

#include <string>

namespace ws_common {

// True for an absent/empty origin, a loopback origin (optionally with an
// all-digit port) and the web application's four https origins.
bool OriginAllowed(const std::string& origin);

// True when `origin` is `base`, alone or followed by ":" and one or more digits.
bool HostMatches(const std::string& origin, const std::string& base);

}  // namespace ws_common
