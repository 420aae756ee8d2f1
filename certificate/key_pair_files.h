#pragma once

#include <chrono>
#include <filesystem>
#include <string>

// The certificate and its key as files in the user's data folder, shared by
// the running program and the trust step.
namespace certificate {

inline constexpr char kCertificateFileName[] = "cert.pem";
inline constexpr char kKeyFileName[] = "key.pem";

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
// crash never leaves half a file. Callers in other processes (the running
// program and the trust step) take turns on a lock file in the folder, so
// two of them never write one pair each over each other. Throws
// std::runtime_error (naming the path) when the folder or the files cannot
// be written.
CertificateStatus EnsureCertificate(const std::filesystem::path& folder,
                                    std::chrono::system_clock::time_point now);

}  // namespace certificate
