#pragma once

#include <chrono>
#include <string>

// This machine's own certificate for wss:// on loopback: a leaf for
// 127.0.0.1 and localhost that cannot sign anything else, so trusting it
// opens nothing for other sites.
namespace certificate {

// A Mac refuses TLS server certificates valid for longer than 825 days.
inline constexpr std::chrono::hours kCertificateLifetime{824 * 24};
// A certificate this close to its end is replaced, at start or while running.
inline constexpr std::chrono::hours kRenewalMargin{30 * 24};

struct CertificatePems {
  CertificatePems() = default;
  CertificatePems(std::string certificatePem, std::string keyPem);
  CertificatePems(const CertificatePems&) = default;
  CertificatePems(CertificatePems&&) noexcept = default;
  CertificatePems& operator=(const CertificatePems&) = default;
  CertificatePems& operator=(CertificatePems&&) noexcept = default;
  // Overwrites the key's bytes before they go back to the heap.
  ~CertificatePems();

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

}  // namespace certificate
