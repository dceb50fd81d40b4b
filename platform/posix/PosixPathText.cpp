// Paths on Linux are bytes: the UTF-8 text is the path.
#include "platform/PathText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ombrel::platform {

std::filesystem::path PathFromUtf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string Utf8FromPath(const std::filesystem::path& path) { return path.native(); }

namespace {

// Checks strictly: stray or missing continuation bytes, overlong forms, surrogates and values
// above 0x10FFFF all fail. Empty text passes.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0x1F, which gives 3; the next
    // byte adds 0x29, which makes 0xE9.
    std::uint32_t value = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    // Smallest value for each length: E0 80 80 decodes to 0, below 0x800, and is refused.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

// The text is returned unchanged in either case; a non-empty `note` is the only sign of trouble.
std::string Utf8FromSystemText(std::string_view text, std::string& note) {
  note.clear();
  if (!IsUtf8(text)) note = "the text is not UTF-8: its bytes are read as they stand";
  return std::string(text);
}

std::string SystemTextFromUtf8(std::string_view text) { return std::string(text); }

std::vector<std::string> RootFolders() { return {"/"}; }

std::FILE* OpenCFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

// Returns null with errno set on failure, also when the name already exists.
std::FILE* CreateCFile(const std::filesystem::path& path, bool ownerOnly) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownerOnly ? 0600 : 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    // close and unlink may change errno, so the cause is saved and put back.
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;
  }
  return file;
}

// False with a clear `ec` means the folder was already there; a link to a folder counts too.
// Missing parents are not created.
bool CreateFolder(const std::filesystem::path& path, bool ownerOnly, std::error_code& ec) {
  ec.clear();
  if (::mkdir(path.c_str(), ownerOnly ? 0700 : 0777) == 0) return true;
  const int error = errno;
  struct stat st {};
  if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  ec.assign(error, std::generic_category());
  return false;
}

}  // namespace ombrel::platform
