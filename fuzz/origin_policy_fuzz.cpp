// The origin allow-list over arbitrary "Origin" values: whatever it admits
// must be one of the few shapes it promises to admit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "endpoint/origin_policy.h"
#include "fuzz/fuzz_check.h"

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// `origin` is `base` alone or with ":" and at least one digit after it.
bool IsBaseWithPort(const std::string& origin, const std::string& base) {
  if (origin == base) return true;
  if (!StartsWith(origin, base + ":") || origin.size() == base.size() + 1) return false;
  return origin.find_first_not_of("0123456789", base.size() + 1) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }  // nothing to set up

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string origin(reinterpret_cast<const char*>(data), size);

  for (const std::string base : {"http://localhost", "http://127.0.0.1"}) {
    FUZZ_CHECK(ws_common::HostMatches(origin, base) == IsBaseWithPort(origin, base));
  }
  if (ws_common::OriginAllowed(origin)) {
    FUZZ_CHECK(
        origin.empty() || IsBaseWithPort(origin, "http://localhost") ||
        IsBaseWithPort(origin, "http://127.0.0.1") ||
        (StartsWith(origin, "https://") && origin.find_first_of(":/?#@", 8) == std::string::npos));
  }
  return 0;
}
