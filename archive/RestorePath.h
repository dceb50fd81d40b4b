// Where a restore puts an entry: the entry's name (a full path as the writer collected it, either
// a Linux path "/home/ann/report.txt" or a Windows one "C:\Data\report.doc" or
// "\\server\share\report.doc") turned into path components relative to the restore folder.
// Names that could lead outside that folder are refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// The components of `name` below its root: "/home/ann/a.txt" -> home, ann, a.txt;
// "C:\Data\a.doc" -> C, Data, a.doc; "\\server\share\a.doc" -> server, share, a.doc. Empty
// components are dropped. False with `error` set for an empty name, a name that is not a full
// path, a NUL byte, or a "." or ".." component.
bool RestoreComponents(std::string_view name, std::vector<std::string>& components,
                       std::string& error);

}  // namespace ombrel
