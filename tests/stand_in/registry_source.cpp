#include "tests/stand_in/registry_source.h"

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "tests/stand_in/scoped_registry_source.h"

namespace stand_in {
namespace {

struct Installed {
  std::mutex mutex;
  // Shared so that a call already running keeps its source alive while
  // another thread installs a new one.
  std::shared_ptr<const RegistrySource> source;
};

Installed& TheInstalled() {
  static Installed* installed = new Installed;
  return *installed;
}

// Until a test installs one, the registry is empty: a machine without
// serial ports.
RegistrySource DefaultRegistrySource() {
  return [] { return std::optional<RegistrySnapshot>(RegistrySnapshot{}); };
}

std::shared_ptr<const RegistrySource> CurrentSource() {
  Installed& installed = TheInstalled();
  std::lock_guard<std::mutex> lock(installed.mutex);
  if (!installed.source) {
    installed.source = std::make_shared<const RegistrySource>(DefaultRegistrySource());
  }
  return installed.source;
}

}  // namespace

void SetRegistrySource(RegistrySource source) {
  auto next =
      std::make_shared<const RegistrySource>(source ? std::move(source) : DefaultRegistrySource());
  Installed& installed = TheInstalled();
  std::lock_guard<std::mutex> lock(installed.mutex);
  installed.source = std::move(next);
}

std::optional<RegistrySnapshot> ReadRegistrySnapshot() {
  const std::shared_ptr<const RegistrySource> source = CurrentSource();
  if (!*source) {
    return std::nullopt;
  }
  // A registry that cannot be read is a failed matching call, as on the
  // platform; only running out of memory goes on to the caller.
  try {
    return (*source)();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ScopedRegistrySource::ScopedRegistrySource(RegistrySource source) {
  SetRegistrySource(std::move(source));
}

ScopedRegistrySource::ScopedRegistrySource(RegistrySnapshot snapshot)
    : ScopedRegistrySource(
          [shared = std::make_shared<const RegistrySnapshot>(std::move(snapshot))]() {
            return std::optional<RegistrySnapshot>(*shared);
          }) {}

ScopedRegistrySource::~ScopedRegistrySource() { SetRegistrySource(nullptr); }

RegistrySource FailingRegistrySource() {
  return [] { return std::optional<RegistrySnapshot>(); };
}

}  // namespace stand_in
