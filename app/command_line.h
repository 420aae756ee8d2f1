#pragma once

#include <string>
#include <vector>

namespace app {

inline constexpr unsigned short kDefaultPort = 5999;

// What the command line asks for. Invalid port values are kept, in the order
// they were met, so that the caller can report them once the log is ready.
struct CommandLine {
  unsigned short port = kDefaultPort;
  bool noDaemon = false;
  bool trustCertificate = false;
  std::vector<std::string> invalidPortValues;
};

// Reads "--port N", "--port=N" and "--no-daemon" from argv[1..argc-1]. The
// first valid port value wins and ends the port scan; every other argument is
// ignored. "--no-daemon" counts wherever it stands, even as a port value, and
// so does "--trust-certificate".
CommandLine ScanCommandLine(int argc, const char* const* argv);

}  // namespace app
