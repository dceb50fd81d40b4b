// Paths on Windows are UTF-16: the program's UTF-8 texts are converted at the boundary, never
// through the ANSI code page (which std::filesystem::path would use for a std::string).
#include "platform/PathText.h"

#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

// Longer absolute paths than this take the "\\?\" form, which has no MAX_PATH limit (a folder's
// path must leave room for an 8.3 name below MAX_PATH, hence 248).
constexpr std::size_t kLongPath = 247;

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::wstring WideOf(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // Strict UTF-8 first; a text that is not UTF-8 came from the ANSI code page.
  UINT codePage = CP_UTF8;
  int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide <= 0) {
    codePage = CP_ACP;
    wide = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  }
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), size, out.data(), wide);
  return out;
}

// A name Windows changes or takes for a device in the plain form: one ending in a dot or a blank
// ("name.", "name "), or a reserved device name with or without an extension ("CON", "nul.txt").
bool NeedsVerbatimName(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  if (name.back() == L'.' || name.back() == L' ') return true;
  std::wstring base(name.substr(0, name.find(L'.')));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = static_cast<wchar_t>(::towupper(c));
  if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL") return true;
  return base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT")) && base[3] >= L'1' &&
         base[3] <= L'9';
}

// Whether a component of the path (after its root) needs the "\\?\" form.
bool NeedsVerbatim(std::wstring_view path) {
  std::size_t start = path.size() >= 2 && path[1] == L':' ? 2 : 0;
  while (start < path.size()) {
    std::size_t end = path.find_first_of(L"/\\", start);
    if (end == std::wstring_view::npos) end = path.size();
    if (NeedsVerbatimName(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) {
  std::wstring wide = WideOf(text);
  if ((wide.size() <= kLongPath && !NeedsVerbatim(wide)) || wide.starts_with(L"\\\\?\\")) {
    return std::filesystem::path(std::move(wide));
  }
  const bool drive = wide.size() >= 3 && wide[1] == L':' && IsSeparator(wide[2]);
  const bool share = IsSeparator(wide[0]) && IsSeparator(wide[1]);
  if (!drive && !share) return std::filesystem::path(std::move(wide));
  // The "\\?\" form is taken as it stands: separators are "\" only, "." and ".." resolved first.
  std::wstring plain = std::filesystem::path(std::move(wide)).lexically_normal().native();
  for (wchar_t& c : plain) {
    if (c == L'/') c = L'\\';
  }
  if (drive) return std::filesystem::path(L"\\\\?\\" + plain);
  // The share's leading separators, however many the normal form kept.
  return std::filesystem::path(L"\\\\?\\UNC\\" + plain.substr(plain.find_first_not_of(L'\\')));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  std::wstring_view native = path.native();
  std::string prefix;
  if (native.starts_with(L"\\\\?\\UNC\\")) {
    native.remove_prefix(8);
    prefix = "//";
  } else if (native.starts_with(L"\\\\?\\")) {
    native.remove_prefix(4);
  }
  return prefix + windows::Slashed(windows::Narrow(native));
}

std::string Utf8FromSystemText(std::string_view text, std::string& note) {
  note.clear();
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0) > 0) return std::string(text);
  const UINT codePage = ::GetACP();
  const int wide = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  std::wstring converted(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), size, converted.data(), wide);
  note = "the text is not UTF-8: it is read in the ANSI code page " + std::to_string(codePage);
  return windows::Narrow(converted);
}

std::string SystemTextFromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide <= 0) return std::string(text);
  std::wstring converted(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, converted.data(), wide);
  // No best-fit letters ("e" for "ę"): a character the code page lacks keeps the UTF-8 text.
  BOOL lacking = FALSE;
  const int narrow = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, converted.data(), wide, nullptr, 0,
                                           nullptr, &lacking);
  if (narrow <= 0 || lacking) return std::string(text);
  std::string out(static_cast<std::size_t>(narrow), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, converted.data(), wide, out.data(), narrow, nullptr, nullptr);
  return out;
}

std::vector<std::string> RootFolders() {
  std::vector<std::string> roots;
  const DWORD drives = ::GetLogicalDrives();
  for (int k = 0; k < 26; ++k) {
    if ((drives & (1u << k)) != 0) roots.push_back(std::string(1, static_cast<char>('A' + k)) + ":/");
  }
  return roots;
}

std::FILE* OpenCFile(const std::filesystem::path& path, const char* mode) {
  return ::_wfopen(path.c_str(), windows::Widen(mode).c_str());
}

std::FILE* CreateCFile(const std::filesystem::path& path, bool) { return OpenCFile(path, "wbx"); }

bool CreateFolder(const std::filesystem::path& path, bool, std::error_code& ec) {
  return std::filesystem::create_directory(path, ec);
}

}  // namespace ombrel::platform

namespace ombrel::platform::windows {

std::wstring WidePath(std::string_view path) { return PathFromUtf8(path).native(); }

}  // namespace ombrel::platform::windows
