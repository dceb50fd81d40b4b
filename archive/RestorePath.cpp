/*
 * Turns an entry name into checked path components and works out the root they are restored under.
 * RestoreComponents recognises the form of the name, picks its separators and splits it;
 * OriginalRestoreRoot then takes the drive or share components off the front. It must get the same
 * name and the untouched components, because it reads the form from the name and the values from
 * the list.
 */
#include "archive/RestorePath.h"

namespace ombrel {

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool IsRelativeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.size() >= 2 && IsLetter(name[0]) && name[1] == ':') return false;
  return !(name.size() >= 2 && name[0] == '\\' && name[1] == '\\');
}

bool RestoreComponents(std::string_view name, std::vector<std::string>& components,
                       std::string& error, bool relativeAllowed) {
  components.clear();
  if (name.empty()) {
    error = "empty entry name";
    return false;
  }
  if (name.find('\0') != std::string_view::npos) {
    error = "entry name holds a NUL byte";
    return false;
  }
  std::string_view separators;
  std::string_view rest;
  // A leading "/" marks a Linux name, where a backslash is an ordinary character: "/a\b" gives the
  // single component "a\b".
  if (name.front() == '/') {
    separators = "/";
    rest = name.substr(1);
  } else if (name.size() >= 2 && IsLetter(name[0]) && name[1] == ':' &&
             (name.size() == 2 || name[2] == '\\' || name[2] == '/')) {
    separators = "\\/";
    // The drive letter becomes a component of its own without the colon, so it can serve as a
    // folder name.
    components.emplace_back(1, name[0]);
    rest = name.substr(2);
  } else if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') {
    separators = "\\/";
    rest = name.substr(2);
  } else if (relativeAllowed && IsRelativeEntryName(name)) {
    // Where paths have drives, a backslash separates too: it must not hide a ".." component.
    separators = platform::kPathsHaveDrives ? "\\/" : "/";
    rest = name;
  } else {
    error = "entry name is not a full path";
    return false;
  }
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t end = rest.find_first_of(separators, pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(pos, end - pos);
    // Compared as whole components, so "..a" passes while "a/../b" is refused.
    if (part == "." || part == "..") {
      error = "entry name holds a \"" + std::string(part) + "\" component";
      components.clear();
      return false;
    }
    if (!part.empty()) components.emplace_back(part);
    pos = end + 1;
  }
  // "C:\" leaves only the drive component and "/" leaves none; neither names a file.
  if (components.empty() || (components.size() == 1 && name.size() >= 2 && name[1] == ':')) {
    error = "entry name names no file";
    components.clear();
    return false;
  }
  return true;
}

std::string OriginalRestoreRoot(std::string_view name, std::vector<std::string>& components,
                                bool pathsHaveDrives) {
  if (!pathsHaveDrives) return "/";
  // "C:\Data\a.doc" arrives as C, Data, a.doc and leaves as root "C:/" with Data, a.doc.
  if (name.size() >= 2 && name[1] == ':' && components.size() > 1) {
    std::string drive = components.front() + ":/";
    components.erase(components.begin());
    return drive;
  }
  // Needs a third component, since server and share are both taken off and something must remain
  // to restore.
  if (name.size() >= 2 && (name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/') &&
      components.size() > 2) {
    std::string share = "//" + components[0] + "/" + components[1] + "/";
    components.erase(components.begin(), components.begin() + 2);
    return share;
  }
  return "/";
}

std::string RestoreInFolder(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace ombrel
