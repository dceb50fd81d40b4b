/*
 * Copies files embedded in the program out to disk, writes byte blocks to disk as complete files,
 * and escapes control characters in text. SaveResourceToFile finds its resource through a constant
 * table and hands the bytes to WriteWholeFile, which does the file work and reports failures by
 * exception. No mutable state is kept between calls.
 */
#include "util/pFunc.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <system_error>

#include "platform/PathText.h"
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

// The size test comes first because std::equal reads as many characters of b as a has. Characters
// pass as unsigned char since std::toupper is undefined for negative values other than EOF.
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
  // Optional, so that a resource of zero bytes still counts as found.
  std::optional<std::span<const unsigned char>> data;
  for (const NamedResource& resource : kNamedResources) {
    if (SameName(resource.type, resourceType) && SameName(resource.name, resourceName)) {
      data = platform::FindResource(resource.path);
      break;
    }
  }
  if (!data) throw std::runtime_error("The program has no resource " + label);

  WriteWholeFile(path, *data, "the resource " + label);
}

void WriteWholeFile(const std::string& path, std::span<const unsigned char> data,
                    const std::string& what, bool executable) {
  namespace sfs = std::filesystem;
  // A new file of its own per writer (created exclusively, so never through an existing name or
  // link), so that two writers of one path never share a temporary file.
  std::random_device random;
  std::string temporary;
  std::FILE* file = nullptr;
  // Mode "x" fails on an existing name, so each try draws a new number; other open errors use up
  // the 16 tries too.
  for (int attempt = 0; attempt < 16 && file == nullptr; ++attempt) {
    temporary = path + ".tmp" + std::to_string(random());
    file = platform::OpenCFile(platform::PathFromUtf8(temporary), "wbx");
  }
  if (file == nullptr) throw std::runtime_error("Cannot write " + what + " to " + path);
  const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  // Closing flushes buffered bytes, so a full disk may show only here.
  const bool closed = std::fclose(file) == 0;
  std::error_code error;
  // Set before the rename, so that `path` never names the new file without its execute bits.
  if (written && closed && executable) sfs::permissions(platform::PathFromUtf8(temporary), sfs::perms(0755), error);
  if (!written || !closed) {
    error = std::make_error_code(std::errc::io_error);
  } else if (!error) {
    sfs::rename(platform::PathFromUtf8(temporary), platform::PathFromUtf8(path), error);
  }
  if (error) {
    // A separate code keeps the first error for the message.
    std::error_code ignored;
    sfs::remove(platform::PathFromUtf8(temporary), ignored);
    throw std::runtime_error("Cannot write " + what + " to " + path + ": " + error.message());
  }
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // For example 0x1b splits into 1 and 11 and gives "\x1b". Bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 sequences whole.
        if (byte < 0x20 || byte == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace ombrel
