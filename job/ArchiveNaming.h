// Where a run's archive files lie and how they are named, and the record a completed run leaves
// in the task file (unit pBack).
//
// The names are computed once, in the thread that creates the job, from the task's naming keys
// and the run's start time (a local calendar time). All functions here are pure except
// RecordCompletedRun, which writes keys of the task file through the profile writer.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ombrel {

// Date patterns by `FileD` (0 none, 1 the sequence number) and time patterns by `FileT`
// (0 none). Values past the end of a table use the key's default pattern (FileD 4, FileT 1).
inline constexpr int kDatePatternCount = 23;
inline constexpr int kTimePatternCount = 8;
inline constexpr std::uint8_t kDefaultFileD = 4;
inline constexpr std::uint8_t kDefaultFileT = 1;
std::string_view DatePattern(std::uint8_t fileD);
std::string_view TimePattern(std::uint8_t fileT);

// Formats `when` with a name pattern. Letters compare without regard to case: "dd" day,
// "ddd"/"dddd" short/long weekday name, "mm" month, "mmm"/"mmmm" short/long month name, "yyyy"
// year, "hh" hour, "nn" minute, "ss" second, "am/pm" AM or PM (and the hour on the 12-hour clock).
// Names come from the C library's LC_TIME locale ("C", English, unless the process set one).
// Only the calendar fields of `when` are used (tm_wday is worked out from the date).
std::string FormatNamePattern(std::string_view pattern, const std::tm& when);

// The naming inputs of a task (keys of the task file).
struct ArchiveNameKeys {
  std::string fileH;
  std::uint8_t fileD = kDefaultFileD;
  std::uint8_t fileT = kDefaultFileT;
  std::string fileE;
  bool selfExec = false;
  int sequence = 0;  // the stored `Sequence`; the name uses Sequence + 1 when FileD is 1
};

// FileH + date part + ("-" + time part) + FileE + ".zar" or ".exe", joined as they are.
std::string ArchiveFileName(const ArchiveNameKeys& keys, const std::tm& start);

// The destination folder, ending in "/": LocalPath for Position 0, NetPath for 1, `tempFolder`
// for 2; any other Position is taken as 0. A relative folder is taken relative to
// `programFolder` (the service's working folder is no place for archives); an empty one gives "/".
std::string ArchiveFolder(std::uint8_t position, std::string_view localPath,
                          std::string_view netPath, std::string_view tempFolder,
                          std::string_view programFolder);

// FTPPath ending in "/" (an empty FTPPath gives "/").
std::string RemoteFolder(std::string_view ftpPath);

// Volume k (k >= 2) of the archive: the name with its last three characters replaced by k in at
// least three digits (Daily.zar -> Daily.002). Volume 1 is the name itself.
std::string VolumeFileName(std::string_view archiveFileName, int k);

// The newest entry of the recent-archive list: the remote path for FTP tasks, else the local one.
inline constexpr int kRecentCount = 11;  // Recent0 (oldest) .. Recent10 (newest)

// Records a completed run in the task's section of the task file (the section that holds the id
// `taskId`, whatever its name now; for a task without id, section `taskName`): `Sequence` :=
// usedSequence when FileD is 1 (usedSequence is the number that went into the name),
// Recent0..Recent9 shifted down by one (each written, empty or not), Recent10 := `newestPath`.
// Read, shift and write are one atomic step under the task file's lock. An error, and nothing
// written, when the task is gone.
platform::Status RecordCompletedRun(const std::string& taskFilePath, std::string_view taskName,
                                    std::uint8_t fileD, int usedSequence,
                                    std::string_view newestPath, std::string_view taskId = {});

}  // namespace ombrel
