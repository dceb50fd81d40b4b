// zar create: an archive built by TBackupFile, configured as the backup job configures it (file
// list saved and encrypted with the list password, end tag "MIVK") unless told otherwise.
//
// Exit codes as tar's: 0 every argument taken whole; 1 the archive is complete, but something was
// left out or changed while it was read (an argument that matches nothing, a symbolic link below
// a folder, an unreadable file or folder, a file written to meanwhile), each named on standard
// error; 2 no archive (nothing to archive, a failure, a cancel).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "archive/Backup.h"
#include "archive/ListPassword.h"
#include "archive/RestorePath.h"
#include "platform/FileSystem.h"
#include "platform/PathText.h"
#include "platform/Process.h"
#include "platform/Terminal.h"
#include "archive/ShownText.h"
#include "tools/common/Extract.h"
#include "tools/zar/Zar.h"
#include "tools/zar/ZarFiles.h"
#include "tools/zar/ZarProgress.h"

namespace fs = std::filesystem;

namespace ombrel::zar {

namespace {

std::string DefaultHome() {
  const std::string self = platform::ExecutablePath();
  return platform::Utf8FromPath(self.empty() ? fs::current_path() : platform::PathFromUtf8(self).parent_path());
}

constexpr int kExitComplete = 0;
constexpr int kExitWarnings = 1;
constexpr int kExitFailed = 2;

bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string::npos; }

// What the command-line arguments stand for, as the writer's specifications, and the arguments
// that match nothing. Folders are listed for the kinds of their entries only: the writer measures
// the files itself.
struct Sources {
  std::vector<std::string> specs;
  std::vector<std::string> unmatched;
  // The folders the arguments name (below them no link is followed), and what cannot be read.
  std::vector<std::string> roots;
  std::vector<std::string> unreadable;
};

// A folder stands for every file below it, as with tar: hidden ones too; folders reached through
// links below it are not entered (loops). One specification per folder that holds files.
bool AddFolder(platform::FileSystem& fs, const std::string& root, Sources& sources,
               const std::vector<std::string>& excludes) {
  bool any = false;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    auto entries = fs.ListKinds(folder);
    if (!entries.ok()) {
      sources.unreadable.push_back(entries.status().message());
      continue;
    }
    bool hasFiles = false;
    // Folders in reverse, so that they are taken from the back in name order.
    for (auto entry = entries->rbegin(); entry != entries->rend(); ++entry) {
      if (!excludes.empty() && MatchesExclude(RestoreInFolder(folder, entry->name), excludes)) continue;
      if (entry->isFolder && !entry->isSymlink) {
        pending.push_back(RestoreInFolder(folder, entry->name));
      } else if (entry->isRegular || entry->isSymlink) {
        // Links are never followed: the writer names them as left out.
        hasFiles = true;
      }
    }
    if (hasFiles) {
      sources.specs.push_back(RestoreInFolder(folder, "*"));
      any = true;
    }
  }
  return any;
}

// The mask form: "folder/mask", with " /s" for the folders below (those not hidden and not
// reached through links, as the writer walks them). Whether it matches a file, as the writer would.
bool MatchesAFile(platform::FileSystem& fs, const std::string& folder, const std::string& mask, bool recursive) {
  auto entries = fs.ListKinds(folder);
  if (!entries.ok()) return false;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.isRegular && platform::MatchesMask(entry.name, mask)) return true;
  }
  if (!recursive) return false;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.isFolder && !entry.isSymlink && !entry.name.starts_with(".") &&
        MatchesAFile(fs, RestoreInFolder(folder, entry.name), mask, true)) {
      return true;
    }
  }
  return false;
}

Sources ResolveSources(platform::FileSystem& fs, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& excludes) {
  Sources sources;
  for (const std::string& argument : arguments) {
    std::string text = argument;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    bool recursive = false;
    if (text.size() >= 3 && text[text.size() - 3] == ' ' && text[text.size() - 2] == '/' &&
        (text.back() == 's' || text.back() == 'S')) {
      recursive = true;
      text.resize(text.size() - 3);
      while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    bool matched = false;
    std::error_code ec;
    const fs::path path = text.empty() ? fs::path() : fs::absolute(platform::PathFromUtf8(text), ec).lexically_normal();
    const auto status = text.empty() ? fs::file_status() : fs::status(path, ec);
    if (fs::is_directory(status)) {
      // "folder" and "folder /s" alike: every file below the folder.
      matched = AddFolder(fs, platform::Utf8FromPath(path), sources, excludes);
      sources.roots.push_back(platform::Utf8FromPath(path));
    } else if (fs::is_regular_file(status) && !recursive) {
      // A file named through a link is read where it lies, and stored under that path.
      const fs::path real = fs::canonical(path, ec);
      sources.specs.push_back(platform::Utf8FromPath(ec ? path : real));
      sources.roots.push_back(platform::Utf8FromPath((ec ? path : real).parent_path()));
      matched = true;
    } else if (!text.empty() && (recursive || HasWildcard(platform::Utf8FromPath(path.filename())))) {
      matched = MatchesAFile(fs, platform::Utf8FromPath(path.parent_path()), platform::Utf8FromPath(path.filename()),
                             recursive);
      if (matched) {
        sources.specs.push_back(argument);
        sources.roots.push_back(platform::Utf8FromPath(path.parent_path()));
      }
    }
    if (!matched) sources.unmatched.push_back(argument);
  }
  return sources;
}

// For a sealed archive: every existing path as it is (a folder with everything below it, a link
// as a link), masks as the writer takes them.
Sources ResolveSealedSources(platform::FileSystem& fs, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& excludes) {
  Sources sources;
  for (const std::string& argument : arguments) {
    std::error_code ec;
    const fs::path path = argument.empty() ? fs::path() : fs::absolute(platform::PathFromUtf8(argument), ec).lexically_normal();
    const auto status = argument.empty() ? fs::file_status() : fs::symlink_status(path, ec);
    if (fs::exists(status) || fs::is_symlink(status)) {
      std::string text = platform::Utf8FromPath(path);
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      sources.specs.push_back(text);
      // Below a folder named here no link is followed when files are read.
      sources.roots.push_back(fs::is_directory(status) ? text : platform::Utf8FromPath(path.parent_path()));
      continue;
    }
    Sources masked = ResolveSources(fs, {argument}, excludes);
    if (masked.specs.empty()) {
      sources.unmatched.push_back(argument);
    } else {
      sources.specs.push_back(argument);
    }
  }
  return sources;
}

// A fresh hidden name in `folder` for the archive being written; its volumes are named from it.
std::string TemporaryArchivePath(const fs::path& folder) {
  std::mt19937_64 random(std::random_device{}());
  char name[48];
  std::snprintf(name, sizeof name, ".zar-%016llx.tmp", static_cast<unsigned long long>(random()));
  return platform::Utf8FromPath(folder / platform::PathFromUtf8(name));
}

// Puts the archive written under `temporary` (and its volumes) in place of `archive`: the further
// volumes first, volume 1 last, then the volumes of an earlier archive of that name beyond the new
// ones are removed. Empty, or what failed.
std::string PutInPlace(const std::string& temporary, const std::string& archive) {
  std::error_code ec;
  int volumes = 1;
  while (volumes < ArchiveReader::kMaxVolumes &&
         fs::exists(platform::PathFromUtf8(ArchiveVolumePath(temporary, volumes + 1)), ec))
    ++volumes;
  for (int n = 2; n <= volumes; ++n) {
    fs::rename(platform::PathFromUtf8(ArchiveVolumePath(temporary, n)),
               platform::PathFromUtf8(ArchiveVolumePath(archive, n)), ec);
    if (ec) return "cannot put volume " + std::to_string(n) + " in place: " + ec.message();
  }
  fs::rename(platform::PathFromUtf8(temporary), platform::PathFromUtf8(archive), ec);
  if (ec) return "cannot put " + archive + " in place: " + ec.message();
  for (int n = volumes + 1; n <= ArchiveReader::kMaxVolumes; ++n) {
    if (!fs::remove(platform::PathFromUtf8(ArchiveVolumePath(archive, n)), ec)) break;
  }
  return {};
}

}  // namespace

bool MatchesExclude(const std::string& path, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (pattern.find_first_of("/\\") != std::string::npos) {
      if (MatchesEntryPattern(path, pattern)) return true;
      continue;
    }
    // A pattern without a folder matches the name of the file or of any folder above it.
    std::size_t begin = 0;
    while (begin <= path.size()) {
      std::size_t end = path.find_first_of("/\\", begin);
      if (end == std::string::npos) end = path.size();
      if (end > begin && MatchesEntryPattern(std::string_view(path).substr(begin, end - begin), pattern))
        return true;
      begin = end + 1;
    }
  }
  return false;
}

int CreateCommand(const CreateOptions& options) {
  platform::FileSystemOptions fsOptions;
  fsOptions.programFolder = options.home.empty() ? DefaultHome() : options.home;
  auto fileSystem = platform::NewFileSystem(fsOptions);
  if (!fileSystem.ok()) {
    std::cerr << "zar: " << fileSystem.status().message() << "\n";
    return kExitFailed;
  }
  const bool sealed = options.format == 2;
  // With -C, sources are taken relative to that folder and the names stored relative to it.
  std::string base;
  if (!options.folder.empty()) {
    std::error_code ec;
    const fs::path folder = fs::absolute(platform::PathFromUtf8(options.folder), ec).lexically_normal();
    if (ec || !fs::is_directory(folder, ec)) {
      std::cerr << "zar: " << ShownText(options.folder) << ": no such folder (-C)\n";
      return kExitFailed;
    }
    base = platform::Utf8FromPath(folder);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
  }
  // With -C, a pattern naming folders is taken below that folder, as the names are stored (tar's
  // "docs/*.tmp" with -C /home/anna); a pattern of a name alone matches as anywhere.
  std::vector<std::string> excludes = options.excludes;
  if (!base.empty()) {
    for (std::string& pattern : excludes) {
      if (pattern.find_first_of("/\\") != std::string::npos && pattern.front() != '/' && pattern.front() != '\\')
        pattern = (base == "/" ? base : base + "/") + pattern;
    }
  }
  // The name a path is stored under: below the -C folder, relative to it.
  auto stored = [&](const std::string& path) {
    const std::string prefix = base == "/" ? base : base + "/";
    return !base.empty() && path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
  };
  auto below = [&](const std::string& spec) {
    if (base.empty() || platform::PathFromUtf8(spec).is_absolute()) return spec;
    return RestoreInFolder(base, spec);
  };
  // A sealed archive keeps folders and links as they are: its writer takes the paths themselves.
  // Arguments that an --exclude pattern matches are left out as tar leaves them out: silently.
  std::vector<std::string> specs;
  for (const std::string& given : options.specs) {
    const std::string spec = below(given);
    std::error_code ec;
    const std::string absolute = platform::Utf8FromPath(fs::absolute(platform::PathFromUtf8(spec), ec).lexically_normal());
    if (!base.empty()) {
      // Every name is stored relative to the folder: a source outside it has no such name.
      const std::string prefix = base == "/" ? base : base + "/";
      if (absolute != base && absolute.compare(0, prefix.size(), prefix) != 0) {
        std::cerr << "zar: " << ShownText(given) << ": not below " << ShownText(base)
                  << " (-C); nothing was written\n";
        return kExitFailed;
      }
    }
    if (excludes.empty() || !MatchesExclude(absolute, excludes)) specs.push_back(spec);
  }
  const Sources sources = sealed ? ResolveSealedSources(**fileSystem, specs, excludes)
                                 : ResolveSources(**fileSystem, specs, excludes);
  std::size_t warnings = sources.unmatched.size() + sources.unreadable.size();
  for (const std::string& argument : sources.unmatched)
    std::cerr << "zar: " << ShownText(argument) << ": matches no file\n";
  for (const std::string& message : sources.unreadable) std::cerr << "zar: " << ShownText(message) << "\n";
  const bool toOutput = options.archive == "-";
  const std::string shownArchive = toOutput ? std::string("the archive") : ShownText(options.archive);
  if (sources.specs.empty()) {
    std::cerr << "zar: nothing to archive; " << shownArchive << " was not written\n";
    return kExitFailed;
  }
  // The archive is written under a temporary name beside it (or in a private folder, for standard
  // output) and put in place once whole: a failed, full or interrupted build leaves an earlier
  // archive of the same name as it was.
  std::string archive;
  std::string temporary;
  if (toOutput) {
    std::string error;
    const std::string folder = PrivateFolder(error);
    if (folder.empty()) {
      std::cerr << "zar: " << error << "\n";
      return kExitFailed;
    }
    archive = RestoreInFolder(folder, "archive.zar");
    temporary = archive;
  } else {
    std::error_code ec;
    const fs::path final = fs::absolute(platform::PathFromUtf8(options.archive), ec).lexically_normal();
    archive = platform::Utf8FromPath(final);
    if (fs::is_directory(final, ec)) {
      std::cerr << "zar: " << shownArchive << " is a folder; give the archive's file name\n";
      return kExitFailed;
    }
    temporary = TemporaryArchivePath(final.parent_path());
  }
  RegisterTemporary(temporary, true);
  TBackupFile writer(**fileSystem);
  if (sealed) writer.SetFormat(ArchiveFormat::kSealed);
  writer.SetNamesRelativeTo(base);
  writer.SetSourceRoots(sources.roots);
  writer.SetBackupTitle(options.title);
  writer.SetPassword(options.password);
  writer.SetEncrypt(!options.password.empty());
  writer.SetListPassword(ListPassword());
  writer.SetListEncrypt(true);
  uint32_t endFlag = 0;
  for (int k = 3; k >= 0; --k) endFlag = endFlag << 8 | static_cast<uint8_t>(options.endFlag[k]);
  writer.SetEndFlag(endFlag);
  writer.SetMaxSize(static_cast<int32_t>(options.volumeKiB * 1024));
  writer.SetBackupMode(options.incremental ? bmIncremental : bmAll);
  if (options.clearArchiveFlag) writer.SetSetArchiveFlag(true);
  writer.SetCompressionLevel(static_cast<TCompressionLevel>(options.level));
  writer.SetSaveFileID(true);
  writer.SetThreadCount(options.threads);
  // Never the archive itself nor its volumes (the writer knows only the temporary name), nor
  // what an --exclude pattern matches.
  writer.SetExcludeFile([&](const std::string& path) {
    if (platform::SameFileName(path, archive)) return true;
    const std::string volume2 = ArchiveVolumePath(archive, 2);
    if (path.size() == volume2.size() && platform::SameFileName(path.substr(0, path.size() - 3) + "002", volume2))
      return path.find_first_not_of("0123456789", path.size() - 3) == std::string::npos;
    return !excludes.empty() && MatchesExclude(path, excludes);
  });

  // The total is known once the writer has measured the files, before the first file's event.
  Progress progress("Writing", 0, !options.verbose);
  std::string lastNamed;
  writer.OnProgress = [&](TBackupFile& w, const std::string& name, TPercentage percent, bool&) {
    if (name.empty()) return;
    // The writer reports its own file list too, which is named by nothing the user gave.
    if (options.verbose && name != lastNamed &&
        std::any_of(sources.roots.begin(), sources.roots.end(), [&](const std::string& root) {
          return name.size() > root.size() && name.compare(0, root.size(), root) == 0;
        })) {
      std::cerr << ShownText(stored(name)) << "\n";
      lastNamed = name;
    }
    progress.SetTotal(w.LastTotalSize());
    progress.Update(w.LastTotalSize() / 100 * percent, name);
  };
  bool cancelled = false;
  writer.OnNeedDisk = [&](TBackupFile&, std::uint16_t disk, bool& Continue) {
    if (!options.pause) return;
    progress.Clear();
    std::string answer;
    if (!platform::AskTerminal("Volume " + std::to_string(disk) +
                                   " comes next. Press Enter to go on, or type q to cancel: ",
                               answer) ||
        answer == "q" || answer == "Q") {
      Continue = false;
      cancelled = true;
    }
  };
  writer.OnSkipFile = [&](TBackupFile&, const std::string& path, const std::string& reason) {
    progress.Clear();
    std::cerr << "zar: " << ShownText(path) << ": " << ShownText(reason) << "\n";
    ++warnings;
  };
  int errorCode = 0;
  std::string errorText;
  writer.OnError = [&](TBackupFile&, const int code, const std::string& text) {
    errorCode = code;
    errorText = text;
  };

  bool completed;
  if (options.selfRestore.empty()) {
    completed = writer.BackupFiles(sources.specs, temporary);
  } else {
    // The restore program first; the archive follows it, its start offset in volume 1's trailer.
    std::ifstream program(platform::PathFromUtf8(options.selfRestore), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
    if (!program.good() && !program.eof()) {
      std::cerr << "zar: cannot read " << options.selfRestore << "\n";
      return kExitFailed;
    }
    auto created = (*fileSystem)->CreateFile(temporary);
    if (!created.ok()) {
      std::cerr << "zar: " << created.status().message() << "\n";
      return kExitFailed;
    }
    std::unique_ptr<platform::WritableFile> stream = std::move(*created);
    if (auto written = stream->Write(bytes.data(), bytes.size()); !written.ok()) {
      std::cerr << "zar: " << written.message() << "\n";
      return kExitFailed;
    }
    completed = writer.BackupToStream(sources.specs, stream, temporary,
                                      static_cast<int64_t>(stream->Position()));
    if (stream) {
      if (auto closed = stream->Close(); !closed.ok() && completed) {
        std::cerr << "zar: " << closed.message() << "\n";
        RemoveTemporaries();
        return kExitFailed;
      }
    }
    if (completed) {
      // Volume 1 is a program its owner runs to restore the files.
      std::error_code ec;
      std::filesystem::permissions(platform::PathFromUtf8(temporary), std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  progress.Clear();
  if (completed) {
    std::string error;
    if (toOutput) {
      if (!CopyToStandardOutput(temporary, error)) completed = false;
    } else {
      error = PutInPlace(temporary, archive);
      if (error.empty()) ForgetTemporary(temporary);
      else completed = false;
    }
    RemoveTemporaries();
    if (!completed) {
      std::cerr << "zar: " << ShownText(error) << "\n";
      return kExitFailed;
    }
    if (warnings == 0) return kExitComplete;
    std::cerr << "zar: " << shownArchive << " is complete, but " << warnings
              << (warnings == 1 ? " source was" : " sources were")
              << " left out or changed while read (named above)\n";
    return kExitWarnings;
  }
  RemoveTemporaries();
  const std::string kept = toOutput || !fs::exists(platform::PathFromUtf8(archive))
                               ? std::string("nothing was written")
                               : "the earlier " + ShownText(archive) + " is as it was";
  if (errorCode != 0)
    std::cerr << "zar: " << ShownText(errorText) << " (error " << errorCode << "); " << kept << "\n";
  else
    std::cerr << "zar: " << (cancelled ? "cancelled" : "stopped") << "; " << kept << "\n";
  return kExitFailed;
}

}  // namespace ombrel::zar
