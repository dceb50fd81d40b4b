// Feeds arbitrary bytes as a language file (and as the settings file that chooses its section) to
// the loader, and every loaded text as a format to the placeholder filler: a broken or hostile
// translation must never crash, and every key must still get a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lang/pLang.h"
#include "ini/Profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ombrel::ini::ProfileFile;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ProfileFile language = ProfileFile::Parse(bytes);
  // The first line of the input, if any, names the section to use.
  const std::string_view firstLine = bytes.substr(0, bytes.find('\n'));
  const ProfileFile settings =
      ProfileFile::Parse("[Common]\nLanguage=" + std::string(firstLine.substr(0, 64)) + "\n");
  const ombrel::LanguageTexts texts = ombrel::ReadLanguageTexts(settings, language, "/opt/ombrel/");
  const std::vector<std::string> args = {"2", "Daily", "%s%d%n"};
  for (const ombrel::LanguageKey& key : ombrel::LanguageKeys()) {
    if (key.isInteger) continue;
    const auto text = texts.Find(key.name);
    if (!text) std::abort();
    const std::string filled = ombrel::FormatTextArgs(*text, args);
    // Each placeholder adds at most the longest argument.
    if (filled.size() > text->size() * (1 + args[2].size())) std::abort();
  }
  return 0;
}
