// Paths between the program's texts and std::filesystem. Inside the program every text, paths
// included, is UTF-8; a std::filesystem::path holds the system's own form (bytes on Linux, UTF-16
// on Windows). Constructing a path from a std::string, or reading one with .string(), goes through
// the ANSI code page on Windows and garbles every name outside it: paths are made and read only
// through these helpers (scripts/check-path-text.sh finds the other forms).
//
// Thread-safety: plain functions without state.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace ombrel::platform {

// The path named by the UTF-8 text `text`. On Windows a text that is not valid UTF-8 is read in
// the ANSI code page (names written by older programs), and an absolute path too long for the
// plain form gets the "\\?\" prefix; on Linux the bytes stand as they are.
std::filesystem::path PathFromUtf8(std::string_view text);

// The UTF-8 text of `path` (without a "\\?\" prefix), with the system's separators.
std::string Utf8FromPath(const std::filesystem::path& path);

// std::fopen for a path, with the system's wide call on Windows.
std::FILE* OpenCFile(const std::filesystem::path& path, const char* mode);

// Creates the new file `path` and opens it for writing, as fopen's "wbx" does (never through an
// existing name or link); with `ownerOnly` its mode is 0600 from the start, whatever the umask
// (POSIX; Windows has no mode to give). Null when it cannot.
std::FILE* CreateCFile(const std::filesystem::path& path, bool ownerOnly);

// Makes the folder `path`, as std::filesystem::create_directory does (false, without an error,
// when a folder is there already); with `ownerOnly` its mode is 0700 from the start (POSIX).
bool CreateFolder(const std::filesystem::path& path, bool ownerOnly, std::error_code& ec);

// `text` as UTF-8: as it stands when it is valid UTF-8; otherwise it was written in the system's
// ANSI code page (what Windows editors wrote for years) and is converted from it on Windows, kept
// as it stands on Linux (whose ANSI code page is bytes as they stand), and `note` says so.
std::string Utf8FromSystemText(std::string_view text, std::string& note);

// The UTF-8 text `text` in the system's ANSI code page, for a reader that expects the older
// programs' text (the maker's web page reads the language name so): converted on Windows, where a
// text the code page cannot hold, or one that is not UTF-8, stays as it stands; as it stands on
// Linux (whose ANSI code page is bytes as they stand).
std::string SystemTextFromUtf8(std::string_view text);

// The roots of the machine's folder tree: "/" on Linux, the drives ("C:/", "D:/") on Windows.
std::vector<std::string> RootFolders();

// Whether paths begin with a drive letter (Windows): a path's root is then "C:/" or a share.
inline constexpr bool kPathsHaveDrives = std::is_same_v<std::filesystem::path::value_type, wchar_t>;

}  // namespace ombrel::platform
