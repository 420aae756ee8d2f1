#include "certificate/key_pair_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "certificate/certificate.h"

namespace certificate {
namespace {

// Taken while a pair is looked at or written; it is never removed, so every
// process locks the same file.
constexpr char kLockFileName[] = ".lock";

[[noreturn]] void ThrowFileError(const std::string& what, const std::filesystem::path& path,
                                 int error) {
  throw std::runtime_error("cannot " + what + " " + path.string() + ": " +
                           std::generic_category().message(error));
}

// The whole file into `content`, read straight into its final buffer so no
// copy of a key is left behind in memory that is not cleared. False when it
// cannot be opened or read.
bool ReadWhole(const std::filesystem::path& file, std::string& content) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) {
    // One byte more than the size, so a read that fills it shows the file
    // has grown since (it is read again next time).
    content.assign(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    content.resize(got);
  }
  ::close(fd);
  return ok;
}

// Writes `content` to a new file in the folder, then renames it over `target`.
void WriteAtomically(const std::filesystem::path& target, const std::string& content, mode_t mode) {
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp makes the file 0600 before a byte is written.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    ThrowFileError("write", target, errno);
  }
  const auto fail = [&](const char* what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    ThrowFileError(what, target, error);
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) {
    fail("set the mode of");
  }
  if (::fsync(fd) != 0) {
    fail("write");
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ThrowFileError("write", target, error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ThrowFileError("write", target, error);
  }
}

void MakeFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    ThrowFileError("make the folder", folder, error.value());
  }
  // Only the user may list or change what holds the key.
  if (::chmod(folder.c_str(), 0700) != 0) {
    ThrowFileError("set the mode of", folder, errno);
  }
}

// An exclusive lock on the folder's lock file for as long as it lives.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder) {
    const auto file = folder / kLockFileName;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      ThrowFileError("open", file, errno);
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd_);
        ThrowFileError("lock", file, error);
      }
    }
  }
  ~FolderLock() { ::close(fd_); }  // closing drops the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

CertificateStatus EnsureCertificate(const std::filesystem::path& folder,
                                    std::chrono::system_clock::time_point now) {
  CertificateStatus status;
  status.certificateFile = folder / kCertificateFileName;
  status.keyFile = folder / kKeyFileName;
  MakeFolder(folder);
  const FolderLock lock(folder);

  CertificatePems pems;
  const bool hadCertificate = std::filesystem::exists(status.certificateFile);
  if (!hadCertificate) {
    status.reason = "there was none";
  } else if (!ReadWhole(status.certificateFile, pems.certificate)) {
    status.reason = "the certificate file cannot be read";
  } else if (!ReadWhole(status.keyFile, pems.key)) {
    status.reason = "the key file cannot be read";
  } else {
    status.reason = CertificateProblem(pems, now);
  }

  if (status.reason.empty()) {
    // A key left readable by others (copied in by hand, say) is closed up.
    if (::chmod(status.keyFile.c_str(), 0600) != 0) {
      ThrowFileError("set the mode of", status.keyFile, errno);
    }
    status.fingerprint = Fingerprint(pems.certificate);
    return status;
  }

  const CertificatePems fresh = MakeCertificate(now);
  // The key goes first: a crash between the two leaves a pair that does not
  // match, which the next look replaces.
  WriteAtomically(status.keyFile, fresh.key, 0600);
  WriteAtomically(status.certificateFile, fresh.certificate, 0644);
  status.made = true;
  status.replaced = hadCertificate;
  status.fingerprint = Fingerprint(fresh.certificate);
  return status;
}

}  // namespace certificate
