// Resources compiled into the executable from the files under resources/, and the tables an
// executable registers for itself (MivoSvr carries the restore program this way).
// Thread-safety: the embedded table is immutable; registration is locked and normally happens
// during static initialisation, before any lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ombrel::platform {

struct EmbeddedResource {
  std::string_view path;  // relative to resources/, with "/" separators, e.g. "lang/MivoSvr.lng"
  std::span<const unsigned char> data;
};

// Every embedded resource, sorted by path. Defined by the generated file.
const std::vector<EmbeddedResource>& EmbeddedResources();

// Adds resources found by FindResource after the embedded ones. The table must stay valid for
// the life of the process (a static array of a generated file).
void RegisterResources(std::span<const EmbeddedResource> resources);

// Registers a table when constructed: a generated file defines one at namespace scope.
struct ResourceRegistration {
  explicit ResourceRegistration(std::span<const EmbeddedResource> resources) {
    RegisterResources(resources);
  }
};

// The bytes of the resource at `path`, or nothing when there is none.
std::optional<std::span<const unsigned char>> FindResource(std::string_view path);

}  // namespace ombrel::platform
