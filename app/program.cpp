#include "app/program.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "app/certificate_setup.h"
#include "app/command_line.h"
#include "app/log_destination.h"
#include "app/open_files_limit.h"
#include "app/trust_certificate.h"
#include "log/logging.h"
#include "version/version.h"

namespace app {

int Run(int argc, const char* const* argv, ws_common::StreamHandler handler) {
  // A log record written into a pipe whose reader has gone (`... | head`)
  // must be lost, not end the process. Sockets already write without the
  // signal; this covers standard output.
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // glibc serves large blocks from mmap, but raises that threshold to the
  // size of every such block freed, up to 32 MiB: after one 16 MiB message
  // its successors live in the arenas and stay resident for good. A fixed
  // threshold (glibc's own starting value) keeps every large block in a
  // mapping of its own that goes back to the system when freed. The request
  // path allocates only small blocks, so it does not notice.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  const CommandLine commandLine = ScanCommandLine(argc, argv);
  if (commandLine.trustCertificate) {
    // A step the user takes in a terminal: everything stays there.
    return TrustCertificate(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"));
  }
  // Still on the inherited standard output: whoever started the program with
  // a bad value sees it there, not in a log file they may never open.
  for (const std::string& value : commandLine.invalidPortValues) {
    logging::Log("ERROR", "Invalid --port value: " + value);
  }
  bool toLogFile = false;
  if (!commandLine.noDaemon) {
    if (const auto logFile = LogFilePath(std::getenv("HOME"))) {
      RedirectStandardOutput(*logFile);
      toLogFile = true;
    }
  }

  try {
    // Never destroyed: detached connection threads use its socket services
    // until the process ends, which may be after this function returns.
    auto* const io = new boost::asio::io_context;
    ws_common::Acceptor acceptor = ws_common::MakeLoopbackAcceptor(*io, commandLine.port);
    // Bound: no other instance serves this port, so the log starts afresh.
    if (toLogFile) {
      EmptyStandardOutput();
    }
    // Settled before the banner, so the program is idle once it is out; its
    // records follow the banner, which stays the log's first line.
    Records tlsRecords;
    auto tls =
        PrepareTls(commandLine.port, std::getenv("HOME"), std::getenv("XDG_DATA_HOME"), tlsRecords);
    logging::Log("INFO", std::string("RigvaneBridge ") + version::kVersion +
                             " running -- ws://127.0.0.1:" + std::to_string(commandLine.port) +
                             "/control.ws (COM ports only).");
    LogAll(tlsRecords);
    const RaisedLimit openFiles = RaiseOpenFilesLimit();
    logging::Log(openFiles.level, openFiles.message);
    ws_common::RunAcceptLoop(*io, acceptor,
                             ws_common::ServeStreams(std::move(tls), std::move(handler)));
  } catch (const std::exception& e) {
    logging::Log("ERROR", "Fatal startup error: " + logging::ErrorText(e));
  }
  // The accept loop ends only by throwing, so every way here is a failure.
  return 1;
}

void Exit(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace app
