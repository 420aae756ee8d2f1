#include "app/certificate_setup.h"

#include <chrono>
#include <exception>
#include <string>

#include "app/data_folder.h"
#include "log/logging.h"

namespace app {
namespace {

Record PlainOnly(const std::string& why) {
  return {"WARN", "wss:// is not served, ws:// only: " + why};
}

}  // namespace

void LogAll(const Records& records) {
  for (const Record& record : records) {
    logging::Log(record.level, record.message);
  }
}

std::optional<ws_common::CertificateStatus> PrepareCertificate(const char* home,
                                                               const char* xdgDataHome,
                                                               Records& records) {
  const auto folder = DataFolder(home, xdgDataHome);
  if (!folder) {
    records.push_back(PlainOnly("no folder for the certificate (HOME is not an absolute path)"));
    return std::nullopt;
  }
  try {
    ws_common::CertificateStatus status =
        ws_common::EnsureCertificate(*folder, std::chrono::system_clock::now());
    if (status.replaced) {
      records.push_back({"WARN", "made a new certificate because " + status.reason +
                                     "; repeat the trust step (RigvaneBridge --trust-certificate) "
                                     "for Safari to reach wss:// again"});
    } else if (status.made) {
      records.push_back({"INFO", "made a certificate for wss:// in " + folder->string()});
    }
    return status;
  } catch (const std::exception& e) {
    records.push_back(PlainOnly(logging::ErrorText(e)));
    return std::nullopt;
  }
}

std::shared_ptr<const ws_common::TlsServer> PrepareTls(unsigned short port, const char* home,
                                                       const char* xdgDataHome, Records& records) {
  const auto status = PrepareCertificate(home, xdgDataHome, records);
  if (!status) {
    return nullptr;
  }
  try {
    auto tls =
        std::make_shared<const ws_common::TlsServer>(status->certificateFile, status->keyFile);
    records.push_back({"INFO", "wss://127.0.0.1:" + std::to_string(port) +
                                   "/control.ws on the same port, certificate " +
                                   status->certificateFile.string() + " (SHA-256 " +
                                   status->fingerprint + ")"});
    return tls;
  } catch (const std::exception& e) {
    records.push_back(PlainOnly(logging::ErrorText(e)));
    return nullptr;
  }
}

}  // namespace app
