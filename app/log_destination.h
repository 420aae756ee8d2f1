#pragma once

#include <filesystem>
#include <optional>

namespace app {

// Where the log file lives for a given value of HOME (nullptr when HOME is
// not set, which means: keep the log on the inherited standard output). The
// path is HOME / "Library/Logs/RigvaneBridge.log" by the filesystem append
// rule, so an empty HOME gives a path relative to the working directory and a
// HOME ending in "/" does not double the slash.
std::optional<std::filesystem::path> LogFilePath(const char* home);

// Reopens standard output on `logFile` for appending, after creating its
// missing parent directories. When the file cannot be opened, standard output
// leads to /dev/null instead and the records are lost. Reports nothing.
//
// The file is not emptied here: another instance may still be writing it,
// and a start that then fails (the port is taken) must add its fatal record
// after that instance's records, not wipe them. Every write lands at the end
// of the file, whoever else writes it or empties it.
void RedirectStandardOutput(const std::filesystem::path& logFile);

// Empties the file standard output leads to, once this instance owns the
// log: after it has bound its port. Writes go on at the (new) end.
void EmptyStandardOutput();

}  // namespace app
