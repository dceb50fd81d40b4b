// The restore program of self-restoring archives. The archive lies behind the program in its own
// file (the trailer at the end of the file gives where it starts); further volumes lie beside it.
// Without options it shows what the archive holds and how to restore it; with them it restores.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "archive/ArchiveReader.h"
#include "archive/ListPassword.h"
#include "archive/SealedReader.h"
#include "archive/ShownText.h"
#include "platform/PathText.h"
#include "platform/Process.h"
#include "platform/Terminal.h"
#include "tools/restore/Restore.h"
#include "tools/restore/RestoreSealed.h"

namespace {

using namespace ombrel;
using restore::RestoreTexts;

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

// Volumes beside the program; a missing one is named, and on a terminal the user may bring it
// (the archive's text for inserting a disk) and go on.
class RestoreVolumes : public FileVolumeSet {
 public:
  RestoreVolumes(std::string first, const RestoreTexts& texts)
      : FileVolumeSet(std::move(first)), texts_(texts) {}
  std::unique_ptr<ArchiveVolume> OpenVolume(int number, std::string& error) override {
    for (;;) {
      auto volume = FileVolumeSet::OpenVolume(number, error);
      if (volume || number == 1 || !platform::IsTerminal(platform::StandardStream::kInput))
        return volume;
      std::cerr << error << "\n";
      std::string answer;
      if (!platform::AskTerminal(restore::WithNumber(texts_.Text("SelfRest_Disk0"), number) +
                                     " [Enter/cancel] ",
                                 answer) ||
          answer == "c" || answer == "cancel")
        return nullptr;
    }
  }

 private:
  const RestoreTexts& texts_;
};

struct Archive {
  std::string path;
  std::vector<std::string> fields;  // the title's fields
  std::optional<RestoreTexts> texts;
};

// A missing volume is named; any other fault means the archive is damaged.
void PrintFault(const RestoreTexts& texts, const ArchiveFault& fault) {
  if (fault.code == 3 && fault.message.find(" is missing") != std::string::npos) {
    std::cerr << ShownText(texts.Text("Error")) << ": " << ShownText(fault.message) << "\n";
    return;
  }
  std::cerr << ShownText(texts.Text("Error")) << ": " << ShownText(texts.Text("SelfRest_Modify"))
            << "\n"
            << ShownText(fault.Describe()) << "\n";
}

bool AskPassword(const RestoreTexts& texts, std::string& password) {
  if (platform::IsTerminal(platform::StandardStream::kInput))
    std::cerr << texts.Text("SelfRest_Pwrd1") << " " << std::flush;
  return platform::ReadSecretLine(password) && !password.empty();
}

// Where the ELF program at the start of `path` ends (its section header table comes last), or
// nothing when it is no ELF program. A file no longer than that carries no archive.
std::optional<uint64_t> ProgramEnd(const std::string& path) {
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  unsigned char h[64] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[4] != 2 || h[5] != 1)
    return std::nullopt;  // 64-bit little-endian only
  uint64_t shoff = 0;
  for (int k = 7; k >= 0; --k) shoff = shoff << 8 | h[0x28 + k];
  uint64_t entsize = h[0x3A] | h[0x3B] << 8, count = h[0x3C] | h[0x3D] << 8;
  return shoff + entsize * count;
}

int Show(const Archive& archive, ArchiveReader& reader, const std::string& program) {
  const RestoreTexts& t = *archive.texts;
  const auto& f = archive.fields;
  auto field = [&](std::size_t k) { return k < f.size() ? f[k] : std::string(); };
  std::cout << t.Text("SelfRest_Title") << " - " << t.Text("SelfRest_Desc1") << "\n\n";
  std::cout << t.Text("SelfRest_Info1") << "\n";
  std::cout << "  " << t.Text("SelfRest_File4") << " " << ShownText(archive.path) << "\n";
  std::cout << "  " << t.Text("SelfRest_Task1") << " " << ShownText(field(0)) << "\n";
  std::cout << "  " << t.Text("SelfRest_Time1") << " " << ShownText(field(1)) << "\n";
  std::cout << "  " << t.Text("SelfRest_Comm1") << ": " << ShownText(field(3)) << "\n";
  if (!field(2).empty()) std::cout << "  " << t.Text("SelfRest_Pwrd1") << " ***\n";
  std::cout << "\n" << t.Text("SelfRest_File2") << "\n";

  // The file list gives every file with its time and size without reading the data.
  ArchiveEntryHead head;
  bool listed = false;
  if (reader.NextEntry(head) && head.isFileList) {
    // Line by line as the list is read: its size does not matter.
    listed = reader.ReadFileList([](const FileListItem& line, std::string_view) {
      char prefix[64];
      std::snprintf(prefix, sizeof prefix, "  %12llu  %-19s  ",
                    static_cast<unsigned long long>(line.size), DosTimeText(line.timeStamp).c_str());
      std::cout << prefix << ShownText(line.path) << "\n";
      return true;
    });
  } else if (!reader.fault() && !reader.ended()) {
    do {
      std::cout << "  " << DosTimeText(head.timeStamp) << "  " << ShownText(head.name) << "\n";
    } while (reader.NextEntry(head));
    listed = !reader.fault();
  } else {
    listed = !reader.fault();
  }
  if (!listed) {
    PrintFault(t, *reader.fault());
    return kExitFailed;
  }
  restore::PrintUsage(t, program);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = platform::ExecutablePath();
  if (self.empty()) self = argv[0];

  CLI::App app{"Restores the files of the Ombrel archive carried by this program"};
  bool originalPlaces = false, namesOnly = false, test = false;
  std::string folder;
  restore::RestoreOptions options;
  std::map<std::string, TRestoreMode> modes{{"all", rmAll},
                                            {"no-overwrite", rmNoOverwrite},
                                            {"newer", rmNewer},
                                            {"existing", rmExisting},
                                            {"existing-newer", rmExistingNewer}};
  auto* restoreFlag =
      app.add_flag("--restore", originalPlaces, "Restore every file to its original folder");
  auto* toOption = app.add_option("--to", folder, "Restore below this folder instead");
  restoreFlag->excludes(toOption);
  app.add_flag("--names-only", namesOnly, "With --to: only the file names, not their folders")
      ->needs(toOption);
  app.add_option("--mode", options.mode, "all|no-overwrite|newer|existing|existing-newer")
      ->transform(CLI::CheckedTransformer(modes, CLI::ignore_case));
  app.add_option("--file", options.only, "Restore only this file, or the files below this folder");
  app.add_flag("--test", test, "Read and check every file without writing any")
      ->excludes(restoreFlag)
      ->excludes(toOption);
  std::string archivePath = self;
  app.add_option("--archive", archivePath,
                 "Read this archive (a self-restoring one, or volume 1 of a plain one) instead of "
                 "the one this program carries");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (!SetListPasswordFromEnvironment()) {
    std::cerr << ListPasswordSettingError() << "\n";
    return kExitUsage;
  }

  {
    // Only a regular file is read: opening a FIFO would wait for a writer, a device never ends.
    std::error_code ec;
    const auto status = std::filesystem::status(platform::PathFromUtf8(archivePath), ec);
    if (ec || !std::filesystem::exists(status)) {
      std::cerr << ShownText(archivePath) << ": no such file\n";
      return kExitFailed;
    }
    if (!std::filesystem::is_regular_file(status)) {
      std::cerr << ShownText(archivePath) << " is not a regular file"
                << (std::filesystem::is_fifo(status)            ? " (a FIFO)"
                    : std::filesystem::is_directory(status)     ? " (a folder)"
                    : std::filesystem::is_character_file(status) ||
                            std::filesystem::is_block_file(status)
                        ? " (a device)"
                        : "")
                << ", so it holds no archive\n";
      return kExitFailed;
    }
  }

  if (FileVolumeSet probe(archivePath); IsSealedArchive(probe)) {
    restore::SealedRun run{archivePath, originalPlaces, namesOnly, test, folder, options, argv[0]};
    return restore::RunSealed(run);
  }

  Archive archive;
  archive.path = archivePath;
  RestoreTexts english({});
  std::string password;
  bool asked = false;
  for (;;) {
    const RestoreTexts& t = archive.texts ? *archive.texts : english;
    RestoreVolumes volumes(archive.path, t);
    // Blocks are inflated on every processor; files are still written one after another.
    ArchiveReader reader(volumes, {password, ListPassword(), 0});
    if (!reader.Open()) {
      // A program with nothing behind it is the restore program alone; anything else that does
      // not open is no archive, or a damaged or cut one, and the fault says which.
      std::error_code ec;
      auto end = ProgramEnd(archive.path);
      uint64_t size = std::filesystem::file_size(platform::PathFromUtf8(archive.path), ec);
      bool bare = end && !ec && size <= *end;
      if (bare && reader.fault()->volume == 1) {
        std::cerr << ShownText(archive.path) << " carries no archive: it is a restore program alone\n";
        return kExitFailed;
      }
      PrintFault(t, *reader.fault());
      return kExitFailed;
    }
    if (!archive.texts) {
      archive.fields = SplitTitleFields(reader.header().title);
      archive.texts.emplace(archive.fields);
      // The title's password field is set when the entries are encrypted.
      if (!originalPlaces && folder.empty() && !test)
        return Show(archive, reader, argv[0]);
      if (archive.fields.size() > 2 && !archive.fields[2].empty()) {
        if (!AskPassword(*archive.texts, password)) {
          std::cerr << ShownText(archive.texts->Text("Error"))
                    << ": the files of this archive are encrypted, and no password was given\n";
          return kExitFailed;
        }
        asked = true;
      }
      continue;  // read again with the archive's texts and the password
    }

    // A title of the backup job's form with an empty password field: the files are not
    // encrypted, so a block that does not decode is damage, not a wrong password.
    const bool plainByTitle = archive.fields.size() > 2 && archive.fields[2].empty();
    ExtractCounts counts;
    std::optional<std::string> listDamage;  // the file list cannot be read: why
    if (test) {
      ArchiveEntryHead head;
      std::vector<uint8_t> data;
      while (reader.NextEntry(head)) {
        if (head.isFileList) {
          // The list is checked too: a damaged one fails the test.
          if (!reader.ReadFileList([](const FileListItem&, std::string_view) { return true; })) break;
          continue;
        }
        while (reader.ReadBlock(data)) ++counts.blocks;
        if (reader.fault()) break;
        ++counts.restored;
      }
    } else {
      options.root = originalPlaces ? "/" : folder;
      options.fullPath = originalPlaces || !namesOnly;
      std::error_code ec;
      const std::filesystem::path root = platform::PathFromUtf8(options.root);
      if (!originalPlaces) std::filesystem::create_directories(root, ec);
      if (!originalPlaces && !std::filesystem::is_directory(root, ec)) {
        std::cerr << t.Text("Error") << ": " << t.Text("SelfRest_Path3") << ": " << options.root
                  << "\n";
        return kExitFailed;
      }
      // Nothing is written before a compressed block has shown that the password fits.
      FileVolumeSet plain(archive.path);
      if (CheckPassword(plain, {password, ListPassword()}) == PasswordCheck::kWrong) {
        if (plainByTitle) {
          std::cerr << ShownText(t.Text("Error")) << ": " << ShownText(t.Text("SelfRest_Modify"))
                    << "\nthe first compressed block of a file does not decode, though the "
                       "archive is not encrypted: its data is damaged; nothing was written\n";
          return kExitFailed;
        }
        if (!asked) {
          asked = true;
          if (AskPassword(t, password)) continue;
          std::cerr << ShownText(t.Text("Error"))
                    << ": the first compressed block of a file does not decode: the archive is "
                       "encrypted and no password was given, or its data is damaged; nothing was "
                       "written\n";
          return kExitFailed;
        }
        std::cerr << ShownText(t.Text("Error")) << ": " << ShownText(t.Text("SelfRest_PwEr0")) << "\n";
        return kExitFailed;
      }
      // The files can be restored without the file list, but a list that cannot be read is said.
      {
        ArchiveReader check(plain, {password, ListPassword(), 1});
        ArchiveEntryHead head;
        if (check.Open() && check.NextEntry(head) && head.isFileList &&
            !check.ReadFileList([](const FileListItem&, std::string_view) { return true; })) {
          listDamage = check.fault()->Describe();
          std::cerr << ShownText(*listDamage) << "; the files are restored without the checks it allows\n";
        }
      }
      counts = restore::RestoreEntries(reader, options);
    }
    if (const auto& fault = reader.fault()) {
      // The first block that does not decode: no password, or the wrong one.
      if (IsDecodeFault(*fault) && counts.blocks == 0 && !plainByTitle) {
        if (!asked) {
          asked = true;
          if (AskPassword(t, password)) continue;
        } else {
          std::cerr << ShownText(t.Text("Error")) << ": " << ShownText(t.Text("SelfRest_PwEr0")) << "\n";
          return kExitFailed;
        }
      }
      std::cout << std::flush;
      std::cerr << t.Text("SelfRest_Errs0") << "\n";
      PrintFault(t, *fault);
      return kExitFailed;
    }
    if (test) {
      std::cout << archive.path << ": OK, " << counts.restored << " files, " << reader.volume()
                << (reader.volume() == 1 ? " volume\n" : " volumes\n");
      return kExitOk;
    }
    std::cout << (counts.refused == 0 ? t.Text("SelfRest_Comp0") : t.Text("SelfRest_Errs0"))
              << " " << counts.restored << " restored, " << counts.skipped << " skipped, "
              << counts.refused << " refused\n";
    return counts.refused == 0 && !listDamage ? kExitOk : kExitFailed;
  }
}
