#include "tools/restore/RestoreSealed.h"

#include <filesystem>
#include <iostream>

#include "archive/SealedReader.h"
#include "archive/SealedRestore.h"
#include "archive/ShownText.h"
#include "platform/PathText.h"
#include "platform/Terminal.h"

namespace ombrel::restore {

int RunSealed(const SealedRun& run) {
  FileVolumeSet volumes(run.archive);
  std::string password;
  {
    SealedArchiveReader probe(volumes, "");
    if (!probe.Open() && !probe.passwordRefused()) {
      std::cerr << "Error: " << ShownText(probe.fault()->Describe()) << "\n";
      return 1;
    }
    const bool listing = !run.originalPlaces && run.folder.empty() && !run.test;
    if (probe.info().header.protection == kProtectAesGcm && !listing) {
      if (platform::IsTerminal(platform::StandardStream::kInput)) std::cerr << "Password: " << std::flush;
      if (!platform::ReadSecretLine(password) || password.empty()) {
        std::cerr << "Error: the files of this archive are encrypted, and no password was given\n";
        return 1;
      }
    }
    if (listing) {
      std::cout << ShownText(run.archive) << ": a sealed archive ("
                << (probe.info().header.protection == kProtectAesGcm ? "encrypted" : "not encrypted")
                << ")\nUse --restore (original places), --to FOLDER or --test; the password is read "
                   "from standard input.\n";
      return 0;
    }
  }
  SealedArchiveReader reader(volumes, password);
  reader.SetReadAhead(true);
  if (!reader.Open()) {
    std::cerr << "Error: "
              << (reader.passwordRefused() ? std::string("the password does not open this archive")
                                           : ShownText(reader.fault()->Describe()))
              << "; nothing was written\n";
    return 1;
  }
  if (run.test) {
    SealedEntryHead head;
    std::vector<std::uint8_t> block;
    std::uint64_t entries = 0;
    while (reader.NextEntry(head)) {
      ++entries;
      while (reader.ReadBlock(block)) {
      }
    }
    if (reader.fault()) {
      std::cerr << "Error: " << ShownText(reader.fault()->Describe()) << "\n";
      return 1;
    }
    std::cout << run.archive << ": OK, " << entries << " entries, " << reader.chunksRead() << " chunks verified\n";
    return 0;
  }
  SealedRestoreSettings settings;
  settings.root = run.originalPlaces ? platform::PathFromUtf8("/") : platform::PathFromUtf8(run.folder);
  std::error_code ec;
  std::filesystem::create_directories(settings.root, ec);
  if (!std::filesystem::is_directory(settings.root, ec)) {
    std::cerr << "Error: not a folder: " << ShownText(platform::Utf8FromPath(settings.root)) << "\n";
    return 1;
  }
  settings.originalPlaces = run.originalPlaces;
  settings.fullPath = run.originalPlaces || !run.namesOnly;
  settings.mode = run.options.mode;
  if (!run.options.only.empty()) {
    settings.selected = [&](const SealedEntryHead& head) {
      for (const std::string& only : run.options.only)
        if (MatchesEntryPattern(head.name, only)) return true;
      return false;
    };
  }
  settings.refused = [](const SealedEntryHead& head, const std::string& reason) {
    std::cerr << ShownText(head.name) << ": " << ShownText(reason) << "\n";
  };
  SealedRestoreCounts counts;
  if (!RestoreSealedArchive(reader, settings, counts)) {
    std::cerr << "Error: " << ShownText(reader.fault()->Describe())
              << "; the file at hand was not written, and nothing after it\n";
    return 1;
  }
  std::cout << counts.restored << " restored, " << counts.skipped << " skipped, " << counts.refused
            << " refused\n";
  return counts.refused == 0 ? 0 : 1;
}

}  // namespace ombrel::restore
