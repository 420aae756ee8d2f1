#pragma once

#include <chrono>
#include <filesystem>
#include <string>

// This machine's own certificate for wss:// on loopback: a leaf for
// 127.0.0.1 and localhost that cannot sign anything else, so trusting it
// opens nothing for other sites.
namespace ws_common {

// A Mac refuses TLS server certificates valid for longer than 825 days.
inline constexpr std::chrono::hours kCertificateLifetime{824 * 24};
// A certificate this close to its end is replaced at start.
inline constexpr std::chrono::hours kRenewalMargin{30 * 24};

inline constexpr char kCertificateFileName[] = "cert.pem";
inline constexpr char kKeyFileName[] = "key.pem";

struct CertificatePems {
  std::string certificate;
  std::string key;  // secret: never logged, sent or left readable by others
};

// A fresh ECDSA P-256 key and a self-signed SHA-256 certificate for it,
// valid from an hour before `now` until `now` + `lifetime`. Throws
// std::runtime_error when the crypto library fails.
CertificatePems MakeCertificate(std::chrono::system_clock::time_point now,
                                std::chrono::seconds lifetime = kCertificateLifetime);

// The certificate's SHA-256 fingerprint, "AB:CD:...". Throws
// std::runtime_error when `certificatePem` is not a certificate.
std::string Fingerprint(const std::string& certificatePem);

// Why this pair must not be served at `now` ("" when it may): not a
// certificate, not a key, not each other's, or ending within kRenewalMargin.
std::string CertificateProblem(const CertificatePems& pems,
                               std::chrono::system_clock::time_point now);

struct CertificateStatus {
  std::filesystem::path certificateFile;
  std::filesystem::path keyFile;
  // False when the files were kept as they were.
  bool made = false;
  // A certificate was there before and has been replaced: whoever trusted it
  // must trust the new one.
  bool replaced = false;
  std::string reason;  // why it was made: the old one's problem, or none there
  std::string fingerprint;
};

// Keeps the pair in `folder` when it is usable at `now`, otherwise makes a
// new one there. The folder is made 0700, the key written 0600 and the
// certificate 0644, each through a temporary file renamed into place, so a
// crash never leaves half a file. Throws std::runtime_error (naming the
// path) when the folder or the files cannot be written.
CertificateStatus EnsureCertificate(const std::filesystem::path& folder,
                                    std::chrono::system_clock::time_point now);

}  // namespace ws_common
