#include "app/certificate_setup.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "app/data_folder.h"
#include "certificate/certificate.h"
#include "log/logging.h"

namespace app {
namespace {

Record PlainOnly(const std::string& why) {
  // Record keeps only the pointer to its level, so the level must outlive the record, as a string
  // literal does.
  return {"WARN", "wss:// is not served, ws:// only: " + why};
}

// What the log says about a certificate that was looked at, if anything.
void Note(const certificate::CertificateStatus& status, const std::filesystem::path& folder,
          Records& records) {
  // Tested before `made`, so a certificate that is both new and a replacement gives only the WARN
  // with the trust step. When neither flag is set, nothing is recorded.
  if (status.replaced) {
    records.push_back({"WARN", "made a new certificate because " + status.reason +
                                   "; repeat the trust step (RigvaneBridge --trust-certificate) "
                                   "for Safari to reach wss:// again (SHA-256 " +
                                   status.fingerprint + ")"});
  } else if (status.made) {
    records.push_back({"INFO", "made a certificate for wss:// in " + folder.string()});
  }
}

}  // namespace

void LogAll(const Records& records) {
  for (const Record& record : records) {
    logging::Log(record.level, record.message);
  }
}

std::optional<certificate::CertificateStatus> PrepareCertificate(const char* home,
                                                                 const char* xdgDataHome,
                                                                 Records& records) {
  const auto folder = DataFolder(home, xdgDataHome);
  if (!folder) {
    records.push_back(PlainOnly("no folder for the certificate (HOME is not an absolute path)"));
    return std::nullopt;
  }
  try {
    certificate::CertificateStatus status =
        certificate::EnsureCertificate(*folder, std::chrono::system_clock::now());
    Note(status, *folder, records);
    return status;
  } catch (const std::exception& e) {
    records.push_back(PlainOnly(logging::ErrorText(e)));
    return std::nullopt;
  }
}

std::shared_ptr<const ws_common::TlsServer> PrepareTls(unsigned short port, const char* home,
                                                       const char* xdgDataHome, Records& records) {
  const auto status = PrepareCertificate(home, xdgDataHome, records);
  // PrepareCertificate has already recorded the reason, so no second WARN is added here.
  if (!status) {
    return nullptr;
  }
  try {
    // The running program renews its certificate as the trust step does, in
    // the same folder, so the two always agree on the current one.
    const std::filesystem::path folder = status->certificateFile.parent_path();
    // The callback owns a copy of the folder because it may run after this function has returned,
    // when `status` is gone. For the same reason it fills a list of its own and not the caller's
    // `records`. It catches nothing, so what EnsureCertificate throws reaches whoever runs it.
    ws_common::CertificateRenewal renewal{
        certificate::kRenewalMargin, [folder] {
          Records renewed;
          Note(certificate::EnsureCertificate(folder, std::chrono::system_clock::now()), folder,
               renewed);
          LogAll(renewed);
        }};
    auto tls = std::make_shared<const ws_common::TlsServer>(status->certificateFile,
                                                            status->keyFile, std::move(renewal));
    // Added only after the server has been built; if its constructor throws, the WARN below takes
    // this record's place.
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
