// Resources compiled into the executable from the files under resources/.
// Thread-safe: the table is immutable.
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

// The bytes of the resource at `path`, or nothing when there is none.
std::optional<std::span<const unsigned char>> FindResource(std::string_view path);

}  // namespace ombrel::platform
