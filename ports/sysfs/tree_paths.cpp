#include "ports/sysfs/tree_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

namespace portable::sysfs {
namespace fs = std::filesystem;

namespace {

struct Link {
  bool exists = false;              // something is there, link or not
  std::optional<std::string> text;  // what it says, when it is a link
};

Link ReadLink(const fs::path& path) {
  char text[4096];
  const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
  if (length < 0) return Link{errno == EINVAL, std::nullopt};
  if (length == 0 || static_cast<std::size_t>(length) >= sizeof text) return Link{true, {}};
  return Link{true, std::string(text, static_cast<std::size_t>(length))};
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether `relative` names something below the directory `rootFd` through
// real directories only: no link anywhere on the way, the last component
// included, and no way out. One system call, where the kernel has it.
bool IsPlainPathBelow(int rootFd, const fs::path& relative) {
#ifdef SYS_openat2
  // No O_NOFOLLOW: with O_PATH it would open a final link itself and
  // succeed, and the path handed back would still lead wherever the link
  // points. Without it the kernel refuses the final link with ELOOP.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
#else
  (void)rootFd;
  (void)relative;
  return false;
#endif
}

}  // namespace

std::optional<std::vector<std::string>> ListDirectory(const fs::path& directory) {
  DIR* const stream = ::opendir(directory.c_str());
  if (stream == nullptr) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const bool failed = errno != 0;
  ::closedir(stream);
  if (failed) return std::nullopt;
  return names;
}

bool IsBelow(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

std::optional<fs::path> ResolveBelow(const fs::path& root, const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error || !IsBelow(root, resolved)) return std::nullopt;
  return resolved;
}

TreeResolver::TreeResolver(fs::path root)
    : root_(std::move(root)), rootFd_(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

TreeResolver::~TreeResolver() {
  if (rootFd_ >= 0) ::close(rootFd_);
}

std::optional<fs::path> TreeResolver::Resolve(const fs::path& directory,
                                              const std::string& name) const {
  const fs::path path = directory / name;
  if (!IsPlainName(name) || !(directory == root_ || IsBelow(root_, directory))) {
    return ResolveBelow(root_, path);
  }
  const Link link = ReadLink(path);
  if (!link.exists) return std::nullopt;
  // Not a link, in a resolved directory: resolved as it stands.
  if (!link.text) return path;
  // A link written relative to its own directory whose target is a plain
  // path inside the tree is resolved by its text alone. Anything else (an
  // absolute link, links within the target, a kernel without openat2)
  // takes the walk.
  const fs::path target(*link.text);
  const fs::path candidate = (directory / target).lexically_normal();
  if (rootFd_ >= 0 && target.is_relative() && candidate.has_filename() &&
      IsBelow(root_, candidate) && IsPlainPathBelow(rootFd_, candidate.lexically_relative(root_))) {
    return candidate;
  }
  return ResolveBelow(root_, path);
}

}  // namespace portable::sysfs
