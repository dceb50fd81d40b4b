// Where a restore puts an entry: the entry's name (a full path as the writer collected it, either
// a Linux path "/home/ann/report.txt" or a Windows one "C:\Data\report.doc" or
// "\\server\share\report.doc") turned into path components relative to the restore folder.
// Names that could lead outside that folder are refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/PathText.h"

namespace ombrel {

// The components of `name` below its root: "/home/ann/a.txt" -> home, ann, a.txt;
// "C:\Data\a.doc" -> C, Data, a.doc; "\\server\share\a.doc" -> server, share, a.doc. Empty
// components are dropped. False with `error` set for an empty name, a name that is not a full
// path (unless `relativeAllowed`), a NUL byte, or a "." or ".." component.
// With `relativeAllowed` (sealed archives made with zar create -C), a name that is no full path
// is taken relative to the restore folder: "docs/a.txt" -> docs, a.txt.
bool RestoreComponents(std::string_view name, std::vector<std::string>& components,
                       std::string& error, bool relativeAllowed = false);

// Whether `name` is a relative entry name (no "/", drive or "\\server" at its start).
bool IsRelativeEntryName(std::string_view name);

// Where an entry goes back to its original folder: the root (as UTF-8 text) that `components`
// (from RestoreComponents) are then joined to. Where paths have drives, "C:\Data\a.doc" goes back
// to drive C ("C:/", its first component taken off), "\\server\share\a.doc" to that share
// ("//server/share/", two components taken off), and a Linux name to the current drive's root;
// elsewhere every name goes below "/".
std::string OriginalRestoreRoot(std::string_view name, std::vector<std::string>& components,
                                bool pathsHaveDrives = platform::kPathsHaveDrives);

// `folder` and `name` joined by one "/" (texts; a folder that ends in a separator, a root such as
// "/" or "C:/", takes no second one).
std::string RestoreInFolder(const std::string& folder, std::string_view name);

}  // namespace ombrel
