/*
 * Finds resources by path, first in the embedded table and then in the registered tables in order
 * of registration, so an embedded resource hides a registered one with the same path.
 */
#include "platform/Resources.h"

#include <mutex>

namespace ombrel::platform {

namespace {

struct Registered {
  std::mutex mutex;
  std::vector<std::span<const EmbeddedResource>> tables;
};

// Built on first use, so registrations from other source files' static initialisers find it ready
// in whatever order they run.
Registered& RegisteredTables() {
  static Registered registered;
  return registered;
}

}  // namespace

void RegisterResources(std::span<const EmbeddedResource> resources) {
  Registered& registered = RegisteredTables();
  std::lock_guard lock(registered.mutex);
  registered.tables.push_back(resources);
}

std::optional<std::span<const unsigned char>> FindResource(std::string_view path) {
  for (const EmbeddedResource& resource : EmbeddedResources()) {
    if (resource.path == path) return resource.data;
  }
  Registered& registered = RegisteredTables();
  std::lock_guard lock(registered.mutex);
  for (std::span<const EmbeddedResource> table : registered.tables) {
    for (const EmbeddedResource& resource : table) {
      if (resource.path == path) return resource.data;
    }
  }
  return std::nullopt;
}

}  // namespace ombrel::platform
