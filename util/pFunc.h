// Small routines shared by several parts of the service (unit pFunc).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include <string_view>

namespace ombrel {

// ---- Program resources ---------------------------------------------------------------------

// Writes all bytes of the program's resource `resourceType`/`resourceName` (names compare
// without regard to case) to `path`, creating the file or replacing an existing one. The file
// appears whole or not at all: it is written under a temporary name beside `path` and renamed.
// Throws std::runtime_error naming the resource or the path when the resource is unknown or the
// file cannot be written.
void SaveResourceToFile(std::string_view resourceType, std::string_view resourceName,
                        const std::string& path);

// Writes `data` to `path`, creating the file or replacing an existing one; the file appears whole
// or not at all: it is written to a new file of its own beside `path` and renamed over it. With
// `executable` the file gets mode 0755. Throws std::runtime_error "Cannot write <what> to <path>".
void WriteWholeFile(const std::string& path, std::span<const unsigned char> data,
                    const std::string& what, bool executable = false);

// ---- Processes, folders, versions, status picture ------------------------------------------

// Starts the program of `commandLine` (split by the Windows rules; the program is the first part,
// so a path with blanks must be quoted), waits until it ends and gives its exit code; 1 when it
// cannot be started. Never uses a shell. The whole command line is used, however long: there is
// no fixed buffer to cut it to. `showMode` is accepted for the callers' sake; on this host
// programs have no window to show.
std::uint32_t RunAndWait(const std::string& commandLine, std::uint16_t showMode);
// The same with the program and its arguments given one by one: nothing is split or quoted, so
// blanks, quotes and " /e " inside a path stay part of it.
std::uint32_t RunAndWait(const std::vector<std::string>& args, std::uint16_t showMode);

// The service's private temporary folder, ending in "/": made on the first call (mode 0700, under
// $TMPDIR or /tmp) and the same folder for every later call until RemoveTempFolder. Throws
// std::runtime_error when it cannot be made.
std::string GetTempFolder();
// Removes the folder made by GetTempFolder with everything in it; the next GetTempFolder makes a
// new one.
void RemoveTempFolder();
// The name of the lock file inside a folder made by GetTempFolder: the process holds its lock for
// as long as it keeps the folder, so a folder whose lock is free belongs to a process that ended
// without removing it (killed, crashed, a power cut).
inline constexpr const char* kTempOwnerFile = ".owner";
// Removes the folders GetTempFolder made (beside this process's own one; nothing when this process
// has made none) whose process has ended: their
// volumes of FTP uploads, file lists and other temporary files. Only folders named as GetTempFolder
// names them and holding the owner file are touched. Gives a line for each folder removed or not
// removable.
std::vector<std::string> RemoveDeadTempFolders();

// The version of the program file at `path` as four numbers joined by "." (for example 1.0.0.7):
// the product's version for the running program; the empty text for a file without version
// information (every other file: programs on this host carry none).
std::string FileVersionText(const std::string& path);

// `a` when `flag` is true, else `b`.
inline std::string Choose(bool flag, std::string a, std::string b) { return flag ? a : b; }

// `text` with its control characters written as escapes ("\n", "\r", "\t", "\x1b", and "\\"
// for a backslash), so that a name or a peer's text shown to people or logged cannot break lines
// or drive a terminal.
std::string EscapeControlCharacters(std::string_view text);

// The stand-in of an image control: the picture it shows and its background colour.
struct StatusImage {
  int pictureIndex = -1;  // -1: only the background
  std::uint32_t background = 0;
};
// The stand-in of an image list: how many pictures it holds.
struct ImageList {
  int count = 0;
};
// Covers `image` with `background`, then draws picture `index` of `list` on it (an index outside
// the list leaves only the background).
void DrawStatusImage(StatusImage& image, const ImageList& list, int index, std::uint32_t background);

}  // namespace ombrel
