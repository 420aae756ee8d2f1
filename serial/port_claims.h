#pragma once

#include <optional>
#include <string>

namespace serial {

// This process's own record of the ports its connections hold, so that a
// second connection asking for a port already open here is refused before
// anything touches the device: a privileged process passes the system's
// exclusive mode, and its own advisory lock would not stop it either.
class PortClaim {
 public:
  // The claim on `path`, or nothing when another connection holds it.
  static std::optional<PortClaim> Take(const std::string& path);

  // The claim moves whole: the moved-from one holds nothing and releases
  // nothing.
  PortClaim(PortClaim&& other) noexcept;
  PortClaim& operator=(PortClaim&& other) noexcept;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim();

  // Lets the next connection have the port; also done on destruction.
  void Release();

 private:
  explicit PortClaim(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> path_;
};

}  // namespace serial
