#include "util/pFunc.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <system_error>

#include "platform/Resources.h"

namespace ombrel {

// ---- Program resources ---------------------------------------------------------------------

namespace {

// The program's named resources and the embedded files (below resources/) that hold them.
struct NamedResource {
  std::string_view type;
  std::string_view name;
  std::string_view path;
};
constexpr NamedResource kNamedResources[] = {
    {"LNGFILE", "LANG", "lang/MivoSvr.lng"},
};

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::toupper(x) == std::toupper(y);
         });
}

}  // namespace

void SaveResourceToFile(std::string_view resourceType, std::string_view resourceName,
                        const std::string& path) {
  const std::string label = std::string(resourceType) + "/" + std::string(resourceName);
  std::optional<std::span<const unsigned char>> data;
  for (const NamedResource& resource : kNamedResources) {
    if (SameName(resource.type, resourceType) && SameName(resource.name, resourceName)) {
      data = platform::FindResource(resource.path);
      break;
    }
  }
  if (!data) throw std::runtime_error("The program has no resource " + label);

  // A name of its own per writer, so that two writers of one path never share a temporary file.
  std::random_device random;
  const std::string temporary = path + ".tmp" + std::to_string(random());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(reinterpret_cast<const char*>(data->data()),
                static_cast<std::streamsize>(data->size()));
      out.close();
    }
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw std::runtime_error("Cannot write the resource " + label + " to " + path);
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw std::runtime_error("Cannot write the resource " + label + " to " + path + ": " +
                             error.message());
  }
}

}  // namespace ombrel
