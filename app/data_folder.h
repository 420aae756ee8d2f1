#pragma once

#include <filesystem>
#include <optional>

namespace app {

// The per-user folder for the program's own files, such as its certificate:
// on macOS HOME/Library/Application Support/RigvaneBridge; elsewhere
// XDG_DATA_HOME/rigvane-bridge, or HOME/.local/share/rigvane-bridge when
// XDG_DATA_HOME is unset or not an absolute path. std::nullopt when no
// absolute folder is named (the arguments are those variables' values, or
// nullptr when unset).
std::optional<std::filesystem::path> DataFolder(const char* home, const char* xdgDataHome);

}  // namespace app
