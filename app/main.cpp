#include <utility>

#include "app/program.h"
#include "control/connection.h"

namespace {

// Stands in for the control channel: holds the connection until the peer
// sends something or goes away, then closes it.
void HoldUntilPeerSpeaks(ws_common::Socket socket) {
  char byte = 0;
  boost::system::error_code ignored;
  socket.read_some(boost::asio::buffer(&byte, 1), ignored);
}

}  // namespace

int main(int argc, char** argv) { app::Exit(app::Run(argc, argv, HoldUntilPeerSpeaks)); }
