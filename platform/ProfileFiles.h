// The operating system's part of profile (INI) files: reading one whole under its lock, and the
// locked, atomic, durable replacement of its text. The rules of the text itself are ini/'s.
//
// A profile file at `path` is serialised by an exclusive lock on the lock file ProfileLockPath(path)
// beside it, which is never renamed: other programs that take the same lock never lose keys to our
// writes, nor we to theirs. Reads take the lock shared when the lock file exists. Waits are
// bounded: a read waits at most 2 s (then reads the file as it stands), a write at most 60 s (then
// fails).
// REQUIRES: an UpdateProfileText edit never reads the same file (it would wait on itself).
//
// Thread-safety: functions only; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/Status.h"

namespace ombrel::platform {

// The lock file of the profile file at `path`: `path` + ".lock".
std::string ProfileLockPath(const std::string& path);

// The whole text of the file, read under its lock; nothing when it is missing or unreadable.
std::optional<std::string> ReadProfileText(const std::string& path);

// Read, change and write in one step under the file's lock: `edit` gets the current text (empty
// when the file is missing) and gives the new one, or an error, which is returned and leaves
// the file as it was. The new text goes to a temporary file beside the file (beside a symbolic
// link's target), is flushed and renamed over it, so that concurrent writers (processes or
// threads) never lose each other's keys. The file's owner, group and mode are kept (the owner as
// far as the process may set it); a new file gets the default mode. When `isPrivate` says so of
// the new text (it holds a secret), the file is readable by its owner only: a new one gets mode
// 0600, an existing one loses every access of group and others, at every such write, whoever
// created it (Windows: the file's access list is left as it is).
Status UpdateProfileText(const std::string& path,
                         const std::function<StatusOr<std::string>(const std::string& text)>& edit,
                         const std::function<bool(const std::string& text)>& isPrivate = {});

}  // namespace ombrel::platform
