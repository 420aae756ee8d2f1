#include "app/data_folder.h"

#include <string>

namespace app {
namespace {

// A relative folder would depend on where the program was started from;
// the key must not wander with it.
std::optional<std::filesystem::path> Absolute(const char* value) {
  if (value == nullptr || value[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> DataFolder(const char* home, const char* xdgDataHome) {
#ifdef __APPLE__
  (void)xdgDataHome;
  const auto base = Absolute(home);
  if (!base) {
    return std::nullopt;
  }
  return *base / "Library" / "Application Support" / "RigvaneBridge";
#else
  if (const auto data = Absolute(xdgDataHome)) {
    return *data / "rigvane-bridge";
  }
  const auto base = Absolute(home);
  if (!base) {
    return std::nullopt;
  }
  return *base / ".local" / "share" / "rigvane-bridge";
#endif
}

}  // namespace app
