#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Resolving paths inside a sysfs tree without letting a crafted tree steer
// reads out of it.
namespace portable::sysfs {

// The names of the entries of `directory` (without "." and ".."), in the
// order the system lists them; nothing when it cannot be listed. Plain
// names: the standard library's directory iterator builds and parses a
// whole path for every entry, which costs more than the listing itself.
std::optional<std::vector<std::string>> ListDirectory(const std::filesystem::path& directory);

// Whether `path` (resolved) lies below `root` (resolved), never at it.
bool IsBelow(const std::filesystem::path& root, const std::filesystem::path& path);

// `path` with every link resolved, or nothing when it does not exist or
// leads out of the tree. One lookup per component of the path and of every
// link met on the way.
std::optional<std::filesystem::path> ResolveBelow(const std::filesystem::path& root,
                                                  const std::filesystem::path& path);

// ResolveBelow for the links sysfs is made of, at the cost of a few system
// calls instead of one per component: sysfs lookups are slow enough that a
// walk of a dozen components costs more than the rest of a scan.
class TreeResolver {
 public:
  // `root` must be resolved already.
  explicit TreeResolver(std::filesystem::path root);
  ~TreeResolver();
  TreeResolver(const TreeResolver&) = delete;
  TreeResolver& operator=(const TreeResolver&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // ResolveBelow(root, directory / name), where `directory` is resolved and
  // is the root or lies below it.
  std::optional<std::filesystem::path> Resolve(const std::filesystem::path& directory,
                                               const std::string& name) const;

 private:
  std::filesystem::path root_;
  int rootFd_ = -1;
};

}  // namespace portable::sysfs
