// zar create: an archive built by TBackupFile, configured as the backup job configures it (file
// list saved and encrypted with the list password, end tag "MIVK") unless told otherwise.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "archive/Backup.h"
#include "archive/ListPassword.h"
#include "platform/FileSystem.h"
#include "platform/Terminal.h"
#include "tools/zar/Zar.h"

namespace fs = std::filesystem;

namespace ombrel::zar {

namespace {

std::string DefaultHome() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path().string() : self.parent_path().string();
}

// One line on the terminal, redrawn in place.
void DrawProgress(const std::string& name, int percent) {
  constexpr int kWidth = 30;
  int filled = percent * kWidth / 100;
  std::string shown = name.size() > 40 ? "..." + name.substr(name.size() - 37) : name;
  std::cerr << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
            << (percent < 10 ? "  " : percent < 100 ? " " : "") << percent << "% " << shown
            << "\x1b[K" << std::flush;
}

}  // namespace

int CreateCommand(const CreateOptions& options) {
  platform::FileSystemOptions fsOptions;
  fsOptions.programFolder = options.home.empty() ? DefaultHome() : options.home;
  auto fileSystem = platform::NewFileSystem(fsOptions);
  if (!fileSystem.ok()) {
    std::cerr << "zar: " << fileSystem.status().message() << "\n";
    return 1;
  }
  TBackupFile writer(**fileSystem);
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

  bool showProgress = platform::IsTerminal(platform::StandardStream::kError);
  bool drawn = false;
  writer.OnProgress = [&](TBackupFile&, const std::string& name, TPercentage percent, bool&) {
    if (!showProgress) return;
    DrawProgress(name, percent);
    drawn = true;
  };
  bool cancelled = false;
  writer.OnNeedDisk = [&](TBackupFile&, std::uint16_t disk, bool& Continue) {
    if (!options.pause) return;
    if (drawn) std::cerr << "\n";
    std::string answer;
    if (!platform::AskTerminal("Volume " + std::to_string(disk) +
                                   " comes next. Press Enter to go on, or type q to cancel: ",
                               answer) ||
        answer == "q" || answer == "Q") {
      Continue = false;
      cancelled = true;
    }
  };
  int errorCode = 0;
  std::string errorText;
  writer.OnError = [&](TBackupFile&, const int code, const std::string& text) {
    errorCode = code;
    errorText = text;
  };

  std::string archive = fs::absolute(options.archive).lexically_normal().string();
  bool completed;
  if (options.selfRestore.empty()) {
    completed = writer.BackupFiles(options.specs, archive);
  } else {
    // The restore program first; the archive follows it, its start offset in volume 1's trailer.
    std::ifstream program(options.selfRestore, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
    if (!program.good() && !program.eof()) {
      std::cerr << "zar: cannot read " << options.selfRestore << "\n";
      return 1;
    }
    auto created = (*fileSystem)->CreateFile(archive);
    if (!created.ok()) {
      std::cerr << "zar: " << created.status().message() << "\n";
      return 1;
    }
    std::unique_ptr<platform::WritableFile> stream = std::move(*created);
    if (auto written = stream->Write(bytes.data(), bytes.size()); !written.ok()) {
      std::cerr << "zar: " << written.message() << "\n";
      return 1;
    }
    completed = writer.BackupToStream(options.specs, stream, archive,
                                      static_cast<int64_t>(stream->Position()));
    if (stream) {
      if (auto closed = stream->Close(); !closed.ok() && completed) {
        std::cerr << "zar: " << closed.message() << "\n";
        return 1;
      }
    }
    if (completed) {
      // Volume 1 is a program its owner runs to restore the files.
      std::error_code ec;
      std::filesystem::permissions(archive, std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  if (drawn) std::cerr << "\n";
  if (completed) return 0;
  if (errorCode != 0)
    std::cerr << "zar: " << errorText << " (error " << errorCode << "); the archive " << archive
              << " is incomplete\n";
  else
    std::cerr << "zar: " << (cancelled ? "cancelled" : "stopped") << "; the archive " << archive
              << " is incomplete\n";
  return 1;
}

}  // namespace ombrel::zar
