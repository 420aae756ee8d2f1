#include "app/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace app {
namespace {

// A port value is all of `text` as strtol reads it in base 10 (leading white
// space and a sign included) and lies within 1..65535. `port` is set only
// when the text is valid.
bool ParsePortValue(const std::string& text, unsigned short& port) {
  const char* const begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // strtol leaves `end` at `begin` when it found no digit at all.
  if (end == begin || *end != '\0' || errno == ERANGE || value < 1 || value > 65535) {
    return false;
  }
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

CommandLine ScanCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  static constexpr char kJoined[] = "--port=";
  static constexpr std::size_t kJoinedLength = sizeof kJoined - 1;

  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    std::string value;
    if (argument == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (argument.compare(0, kJoinedLength, kJoined) == 0) {
      value = argument.substr(kJoinedLength);
    } else {
      continue;
    }
    if (ParsePortValue(value, result.port)) {
      break;
    }
    result.invalidPortValues.push_back(value);
  }

  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-daemon") == 0) {
      result.noDaemon = true;
    }
    if (std::strcmp(argv[i], "--trust-certificate") == 0) {
      result.trustCertificate = true;
    }
  }
  return result;
}

}  // namespace app
