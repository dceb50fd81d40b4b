#include "platform/Resources.h"

namespace ombrel::platform {

std::optional<std::span<const unsigned char>> FindResource(std::string_view path) {
  for (const EmbeddedResource& resource : EmbeddedResources()) {
    if (resource.path == path) return resource.data;
  }
  return std::nullopt;
}

}  // namespace ombrel::platform
