#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificate/key_pair_files.h"
#include "endpoint/tls_server.h"

namespace app {

// Log records kept to be written later, in order.
struct Record {
  const char* level;
  std::string message;
};
using Records = std::vector<Record>;

void LogAll(const Records& records);

// Finds or makes this user's certificate in the data folder named by HOME
// and XDG_DATA_HOME (see DataFolder) and notes what became of it in
// `records`: a WARN when an old one was replaced (its trust must be given
// again) or when there is none to be had, with the reason.
std::optional<certificate::CertificateStatus> PrepareCertificate(const char* home,
                                                                 const char* xdgDataHome,
                                                                 Records& records);

// The TLS side of the listener on `port`, or nullptr (after one WARN saying
// why) when there is no certificate to serve: the program then serves ws://
// alone. Notes the certificate file and its fingerprint in `records`.
std::shared_ptr<const ws_common::TlsServer> PrepareTls(unsigned short port, const char* home,
                                                       const char* xdgDataHome, Records& records);

}  // namespace app
