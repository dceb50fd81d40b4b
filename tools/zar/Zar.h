// The zar commands: create, list, test and extract archives. Each returns the process's exit
// code and prints its one-line failure as "zar: ..." on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/Backup.h"

namespace ombrel::zar {

struct ReadOptions {
  std::string archive;   // volume 1: the .zar file or the self-restoring .exe
  std::string password;  // key of the file entries; empty: read them as plain
  int threads = 0;       // threads that inflate blocks; 0: one per processor
};

// Without `verbose`, the entries' names only, one a line (as tar -t); with it, the header and
// every entry's size and time.
int ListCommand(const ReadOptions& options, bool json, bool verbose = true);
int TestCommand(const ReadOptions& options, bool json);

struct ExtractOptions : ReadOptions {
  // Where files go; empty: the current folder. Each entry goes to its whole path below it.
  std::string folder;
  // Only the file name of each entry, not its folders.
  bool namesOnly = false;
  TRestoreMode mode = rmAll;
  // When given: only the entries these select (MatchesEntryPattern).
  std::vector<std::string> patterns;
  bool verbose = false;        // name every entry on standard output as it is taken
  int stripComponents = 0;     // leading folders left out of every name
};

int ExtractCommand(const ExtractOptions& options);

struct CreateOptions {
  std::string archive;
  std::vector<std::string> specs;
  int level = 2;           // TCompressionLevel: 0 none .. 3 max
  int64_t volumeKiB = 0;   // 0: one volume
  bool incremental = false;
  bool clearArchiveFlag = false;
  std::string title;
  std::string password;    // empty: file entries plain
  std::string endFlag = "MIVK";
  bool pause = false;      // ask on the terminal before each further volume
  std::string home;        // folder of the archive-state store
  int threads = 0;
  std::string selfRestore;  // program to put in front of the archive; empty: a plain archive
  int format = 2;           // 1: the first format; 2: sealed
  // Files and folders whose name or path matches one of these (MatchesExclude) are left out.
  std::vector<std::string> excludes;
  bool verbose = false;     // name every file on standard error as it is stored
  // Sealed format only: sources are taken relative to this folder and their names stored
  // relative to it (as tar -C); empty: the current folder and full paths.
  std::string folder;
};

// Whether `path` (absolute) is left out by one of `patterns`: a pattern matches the name of the
// file or of a folder above it, or the whole path or that of a folder above it; "*" stands for any
// run of characters ("/" included) and "?" for one, as in tar's --exclude.
bool MatchesExclude(const std::string& path, const std::vector<std::string>& patterns);

int CreateCommand(const CreateOptions& options);

// The same commands for sealed archives; the ones above hand them over.
int SealedListCommand(const ReadOptions& options, bool json, bool verbose);
int SealedTestCommand(const ReadOptions& options, bool json);
int SealedExtractCommand(const ExtractOptions& options);

}  // namespace ombrel::zar
