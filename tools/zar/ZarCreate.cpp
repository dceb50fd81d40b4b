// zar create: an archive built by TBackupFile, configured as the backup job configures it (file
// list saved and encrypted with the list password, end tag "MIVK") unless told otherwise.
//
// Exit codes as tar's: 0 every argument taken whole; 1 the archive is complete, but something was
// left out or changed while it was read (an argument that matches nothing, a symbolic link below
// a folder, an unreadable file or folder, a file written to meanwhile), each named on standard
// error; 2 no archive (nothing to archive, a failure, a cancel).
#include <filesystem>
#include <fstream>
#include <iostream>

#include "archive/Backup.h"
#include "archive/ListPassword.h"
#include "platform/FileSystem.h"
#include "platform/PathText.h"
#include "platform/Process.h"
#include "platform/Terminal.h"
#include "archive/ShownText.h"
#include "tools/common/Extract.h"
#include "tools/zar/Zar.h"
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
bool AddFolder(platform::FileSystem& fs, const std::string& root, Sources& sources) {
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
      if (entry->isFolder && !entry->isSymlink) {
        pending.push_back(InFolder(folder, entry->name));
      } else if (entry->isRegular || entry->isSymlink) {
        // Links are never followed: the writer names them as left out.
        hasFiles = true;
      }
    }
    if (hasFiles) {
      sources.specs.push_back(InFolder(folder, "*"));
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
        MatchesAFile(fs, InFolder(folder, entry.name), mask, true)) {
      return true;
    }
  }
  return false;
}

Sources ResolveSources(platform::FileSystem& fs, const std::vector<std::string>& arguments) {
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
      matched = AddFolder(fs, platform::Utf8FromPath(path), sources);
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
Sources ResolveSealedSources(platform::FileSystem& fs, const std::vector<std::string>& arguments) {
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
    Sources masked = ResolveSources(fs, {argument});
    if (masked.specs.empty()) {
      sources.unmatched.push_back(argument);
    } else {
      sources.specs.push_back(argument);
    }
  }
  return sources;
}

}  // namespace

int CreateCommand(const CreateOptions& options) {
  platform::FileSystemOptions fsOptions;
  fsOptions.programFolder = options.home.empty() ? DefaultHome() : options.home;
  auto fileSystem = platform::NewFileSystem(fsOptions);
  if (!fileSystem.ok()) {
    std::cerr << "zar: " << fileSystem.status().message() << "\n";
    return kExitFailed;
  }
  const bool sealed = options.format == 2;
  // A sealed archive keeps folders and links as they are: its writer takes the paths themselves.
  const Sources sources = sealed ? ResolveSealedSources(**fileSystem, options.specs)
                                 : ResolveSources(**fileSystem, options.specs);
  std::size_t warnings = sources.unmatched.size() + sources.unreadable.size();
  for (const std::string& argument : sources.unmatched)
    std::cerr << "zar: " << ShownText(argument) << ": matches no file\n";
  for (const std::string& message : sources.unreadable) std::cerr << "zar: " << ShownText(message) << "\n";
  if (sources.specs.empty()) {
    std::cerr << "zar: nothing to archive; " << ShownText(options.archive) << " was not written\n";
    return kExitFailed;
  }
  TBackupFile writer(**fileSystem);
  if (sealed) writer.SetFormat(ArchiveFormat::kSealed);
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

  // The total is known once the writer has measured the files, before the first file's event.
  Progress progress("Writing", 0);
  writer.OnProgress = [&](TBackupFile& w, const std::string& name, TPercentage percent, bool&) {
    if (name.empty()) return;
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

  std::string archive = platform::Utf8FromPath(fs::absolute(platform::PathFromUtf8(options.archive)).lexically_normal());
  bool completed;
  if (options.selfRestore.empty()) {
    completed = writer.BackupFiles(sources.specs, archive);
  } else {
    // The restore program first; the archive follows it, its start offset in volume 1's trailer.
    std::ifstream program(platform::PathFromUtf8(options.selfRestore), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
    if (!program.good() && !program.eof()) {
      std::cerr << "zar: cannot read " << options.selfRestore << "\n";
      return kExitFailed;
    }
    auto created = (*fileSystem)->CreateFile(archive);
    if (!created.ok()) {
      std::cerr << "zar: " << created.status().message() << "\n";
      return kExitFailed;
    }
    std::unique_ptr<platform::WritableFile> stream = std::move(*created);
    if (auto written = stream->Write(bytes.data(), bytes.size()); !written.ok()) {
      std::cerr << "zar: " << written.message() << "\n";
      return kExitFailed;
    }
    completed = writer.BackupToStream(sources.specs, stream, archive,
                                      static_cast<int64_t>(stream->Position()));
    if (stream) {
      if (auto closed = stream->Close(); !closed.ok() && completed) {
        std::cerr << "zar: " << closed.message() << "\n";
        return kExitFailed;
      }
    }
    if (completed) {
      // Volume 1 is a program its owner runs to restore the files.
      std::error_code ec;
      std::filesystem::permissions(platform::PathFromUtf8(archive), std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  progress.Clear();
  if (completed) {
    if (warnings == 0) return kExitComplete;
    std::cerr << "zar: " << archive << " is complete, but " << warnings
              << (warnings == 1 ? " source was" : " sources were")
              << " left out or changed while read (named above)\n";
    return kExitWarnings;
  }
  if (errorCode != 0)
    std::cerr << "zar: " << errorText << " (error " << errorCode << "); the archive " << archive
              << " is incomplete\n";
  else
    std::cerr << "zar: " << (cancelled ? "cancelled" : "stopped") << "; the archive " << archive
              << " is incomplete\n";
  return kExitFailed;
}

}  // namespace ombrel::zar
