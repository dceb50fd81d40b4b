// Feeds arbitrary bytes to the profile reader and editor: no crash, no hang, and a key just
// written reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ini/Profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrel::ini;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ProfileFile file = ProfileFile::Parse(text);
  for (const std::string& section : file.SectionNames()) {
    (void)file.ReadString(section, "Path0", "");
    (void)file.ReadInteger(section, "PathCount", 0, true);
  }
  (void)ParseProfileInteger(text.substr(0, 32), true);

  StatusOr<std::string> edited = EditProfileText(text, "Fuzz Task", "Sequence", "42");
  if (edited.ok()) {
    ProfileFile after = ProfileFile::Parse(*edited);
    if (after.ReadString("fuzz task", "SEQUENCE", "") != "42") std::abort();
  }
  return 0;
}
