#include "endpoint/origin_policy.h"

#include <algorithm>
#include <array>

// The web application's registered domain comes from the build (the
// RIGVANE_SITE_DOMAIN cache variable) and is compiled into this file only.
#ifndef RIGVANE_SITE_DOMAIN
#error "RIGVANE_SITE_DOMAIN must name the web application's domain"
#endif

namespace ws_common {

namespace {

// Exact texts only: a browser never adds a port, path or slash to these, so
// anything longer or differently cased is some other page.
const std::array<std::string, 4>& SiteOrigins() {
  static const std::array<std::string, 4> origins = {
      std::string("https://") + RIGVANE_SITE_DOMAIN,
      std::string("https://www.") + RIGVANE_SITE_DOMAIN,
      std::string("https://staging.") + RIGVANE_SITE_DOMAIN,
      std::string("https://www.staging.") + RIGVANE_SITE_DOMAIN,
  };
  return origins;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool HostMatches(const std::string& origin, const std::string& base) {
  if (origin == base) {
    return true;
  }
  const std::string prefix = base + ":";
  if (origin.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  // Any run of digits counts as a port: the page is on this machine whatever
  // number it uses, so there is nothing to gain from a range check.
  const auto port = origin.begin() + static_cast<std::ptrdiff_t>(prefix.size());
  return port != origin.end() && std::all_of(port, origin.end(), IsAsciiDigit);
}

bool OriginAllowed(const std::string& origin) {
  // No origin means a client that is not a web page; those could reach the
  // loopback port with or without our consent anyway.
  if (origin.empty()) {
    return true;
  }
  if (HostMatches(origin, "http://localhost") || HostMatches(origin, "http://127.0.0.1")) {
    return true;
  }
  const auto& site = SiteOrigins();
  return std::find(site.begin(), site.end(), origin) != site.end();
}

}  // namespace ws_common
