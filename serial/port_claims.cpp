#include "serial/port_claims.h"

#include <mutex>
#include <set>
#include <utility>

namespace serial {

namespace {

std::mutex& ClaimsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: detached connection threads may still release claims
// while the process ends.
std::set<std::string>& Claimed() {
  static auto* const paths = new std::set<std::string>;
  return *paths;
}

}  // namespace

std::optional<PortClaim> PortClaim::Take(const std::string& path) {
  {
    const std::lock_guard<std::mutex> lock(ClaimsMutex());
    if (!Claimed().insert(path).second) return std::nullopt;
  }
  // Made outside the lock: a claim's destructor takes it, and a temporary
  // may be destroyed here.
  return PortClaim(path);
}

PortClaim::PortClaim(PortClaim&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.reset();
}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    other.path_.reset();
  }
  return *this;
}

PortClaim::~PortClaim() { Release(); }

void PortClaim::Release() {
  if (!path_) return;
  const std::lock_guard<std::mutex> lock(ClaimsMutex());
  Claimed().erase(*path_);
  path_.reset();
}

}  // namespace serial
