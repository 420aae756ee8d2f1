#include "ports/sysfs/attribute_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portable::sysfs {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> ReadAttribute(const std::filesystem::path& directory,
                                         const std::string& name) {
  // O_NOFOLLOW: attributes are never links, so a link here is a trap.
  // O_NONBLOCK: opening a planted pipe must not hang the scan.
  const FileDescriptor file(::open((directory / name).c_str(),
                                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;

  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  // One byte more than allowed, to tell "exactly full" from "too long".
  std::string bytes(kMaxAttributeSize + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxAttributeSize) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

}  // namespace portable::sysfs
