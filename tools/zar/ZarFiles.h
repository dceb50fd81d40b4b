// The files zar makes around the archive it is given: the temporary name an archive is written
// under until it is whole, the copy of an archive read from standard input, and the one written
// to standard output. Each is removed when the command ends, and also when it is interrupted
// (SIGINT, SIGTERM, SIGHUP): an interrupted `zar create` leaves the archive of the same name as it
// was, and no part of the new one.
//
// Thread-safety: for the thread that runs the command (the signal handler only removes files).
#pragma once

#include <string>

namespace ombrel::zar {

// Starts removing the registered files on SIGINT, SIGTERM and SIGHUP (then dies of the signal).
void RemoveTemporariesOnSignal();

// Registers `path` (and, with `volumes`, its volumes path.002 ... beside it) for removal on a
// signal and by RemoveTemporaries; a folder is removed when empty. Up to a few at a time.
void RegisterTemporary(const std::string& path, bool volumes = false);
// Forgets `path` (it was renamed into place or removed).
void ForgetTemporary(const std::string& path);
// Removes every registered file and forgets it.
void RemoveTemporaries();

// Reads standard input whole into a file in a private folder, for the readers (the archive "-").
// Empty with `error` set on failure (standard input is a terminal, or a write fails).
std::string SpoolStandardInput(std::string& error);
// Copies `path` to standard output; false with `error` set.
bool CopyToStandardOutput(const std::string& path, std::string& error);
// A private folder for a temporary file; empty with `error` set.
std::string PrivateFolder(std::string& error);

// The archive's name in messages: a copy of standard input is named "-".
std::string ShownArchiveText(std::string message);

}  // namespace ombrel::zar
