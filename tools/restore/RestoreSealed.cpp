/*
 * Runs the restore program over a sealed archive and returns the process's exit code. A first
 * reader, opened with an empty password, tells whether the archive is readable as it stands,
 * locked or damaged; without a task the run ends there with a listing. Otherwise a password is
 * read if the header calls for one, and a second reader does the test or the restore. The message
 * texts are replaced as more of the archive becomes readable: first the block carried in front of
 * it, then the one in its title. Readers report failure by returning false, so their fault is
 * looked at after each loop.
 */
#include "tools/restore/RestoreSealed.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/ArchiveReader.h"
#include "archive/SelfRestoreBlock.h"
#include "archive/SealedReader.h"
#include "archive/SealedRestore.h"
#include "archive/ShownText.h"
#include "platform/PathText.h"
#include "platform/Terminal.h"

namespace ombrel::restore {

namespace {

RestoreTexts TextsOf(const SealedArchiveInfo& info) { return RestoreTexts(SplitTitleFields(info.title)); }

// The language block that the program part of a self-restoring archive carries in clear (see
// kCarriedTextsMagic), as the fields of a title; none when there is none.
std::vector<std::string> CarriedTexts(ArchiveVolumeSet& volumes) {
  std::string error;
  std::unique_ptr<ArchiveVolume> volume = volumes.OpenVolume(1, error);
  if (!volume) return {};
  const std::uint64_t size = volume->Size();
  unsigned char trailer[kSealedTrailerSize];
  // The size is compared first because the subtraction is unsigned and would wrap for a file
  // shorter than the trailer.
  if (size < sizeof trailer || !volume->ReadAt(size - sizeof trailer, trailer, sizeof trailer) ||
      static_cast<std::uint32_t>(GetI32(trailer + 8)) != kSealedTrailerTag)
    return {};
  const std::int64_t start = GetI64(trailer);
  const std::size_t footer = 4 + kCarriedTextsMagic.size();
  // Start must leave room for the footer before it and lie within the file, or the unsigned
  // offsets below would be meaningless.
  if (start < static_cast<std::int64_t>(footer) || static_cast<std::uint64_t>(start) > size) return {};
  const auto end = static_cast<std::uint64_t>(start) - footer;
  // The footer ends where the archive starts: a 4-byte length, then the magic, with the texts just
  // before it. With a footer of 20 bytes, start 5000 and length 300, the footer is read at 4980
  // and the texts at 4680.
  unsigned char tail[4 + kCarriedTextsMagic.size()];
  if (!volume->ReadAt(end, tail, sizeof tail) ||
      std::string_view(reinterpret_cast<const char*>(tail) + 4, kCarriedTextsMagic.size()) != kCarriedTextsMagic)
    return {};
  // Read as unsigned, so a negative length turns into a huge one; the check against end keeps end
  // - length from wrapping below zero.
  const auto length = static_cast<std::uint32_t>(GetI32(tail));
  if (length == 0 || length > kMaxCarriedTexts || length > end) return {};
  std::string block(length, '\0');
  if (!volume->ReadAt(end - length, block.data(), block.size())) return {};
  // Four empty fields in place of the job's (task, time, password, comment), then the block.
  return SplitTitleFields("|||||" + block);
}

// A missing volume is named; any other fault means the archive is damaged (as for the first
// format).
void PrintFault(const RestoreTexts& t, const ArchiveFault& fault) {
  // The case is told by the wording of the message as well as the code, so rewording it in the
  // reader would make a missing volume show as damage.
  if (fault.code == 3 && fault.message.find(" is missing") != std::string::npos) {
    std::cerr << ShownText(t.Text("Error")) << ": " << ShownText(fault.message) << "\n";
    return;
  }
  std::cerr << ShownText(t.Text("Error")) << ": " << ShownText(t.Text("SelfRest_Modify")) << "\n"
            << ShownText(fault.Describe()) << "\n";
}

// What the program shows when started without a task: the archive, and for one that is not
// encrypted its title's fields; the entries need the password of an encrypted one.
int Show(const SealedRun& run, const RestoreTexts& t, SealedArchiveReader& probe, bool opened) {
  std::cout << t.Text("SelfRest_Title") << " - " << t.Text("SelfRest_Desc1") << "\n\n";
  std::cout << t.Text("SelfRest_Info1") << "\n";
  std::cout << "  " << t.Text("SelfRest_File4") << " " << ShownText(run.archive) << "\n";
  if (opened) {
    const std::vector<std::string> f = SplitTitleFields(probe.info().title);
    // A title with fewer fields shows empty values instead of reading past the end.
    auto field = [&](std::size_t k) { return k < f.size() ? f[k] : std::string(); };
    std::cout << "  " << t.Text("SelfRest_Task1") << " " << ShownText(field(0)) << "\n";
    std::cout << "  " << t.Text("SelfRest_Time1") << " " << ShownText(field(1)) << "\n";
    std::cout << "  " << t.Text("SelfRest_Comm1") << ": " << ShownText(field(3)) << "\n";
    std::cout << "\n" << t.Text("SelfRest_File2") << "\n";
    SealedEntryHead head;
    // NextEntry returns false both at the end and on a fault, so names already printed may be
    // followed by an error and exit code 1.
    while (probe.NextEntry(head)) {
      if (head.kind != kSealedFolder) std::cout << "  " << ShownText(head.name) << "\n";
    }
    if (probe.fault()) {
      PrintFault(t, *probe.fault());
      return 1;
    }
  } else {
    std::cout << "  " << t.Text("SelfRest_Pwrd1") << " ***\n";
  }
  PrintUsage(t, run.program);
  return 0;
}

}  // namespace

int RunSealed(const SealedRun& run) {
  FileVolumeSet volumes(run.archive);
  // Until the title can be read: the texts the program part carries, else the English ones.
  std::optional<RestoreTexts> texts;
  texts.emplace(CarriedTexts(volumes));
  std::string password;
  {
    SealedArchiveReader probe(volumes, "");
    const bool opened = probe.Open();
    // A refused password is an expected answer here and goes on; any other failure to open ends
    // the run.
    if (!opened && !probe.passwordRefused()) {
      PrintFault(*texts, *probe.fault());
      return 1;
    }
    if (opened) texts.emplace(TextsOf(probe.info()));
    // Bound only after the texts were replaced, and gone with this block before they are replaced
    // again below; emplace destroys the object a reference points to.
    const RestoreTexts& t = *texts;
    if (!run.originalPlaces && run.folder.empty() && !run.test) return Show(run, t, probe, opened);
    // This is also reached when Open was refused, so it relies on the header being filled in
    // before the password is checked.
    if (probe.info().header.protection == kProtectAesGcm) {
      // The prompt appears only on a terminal; a piped password is read without one.
      if (platform::IsTerminal(platform::StandardStream::kInput))
        std::cerr << t.Text("SelfRest_Pwrd1") << " " << std::flush;
      if (!platform::ReadSecretLine(password) || password.empty()) {
        std::cerr << ShownText(t.Text("Error"))
                  << ": the files of this archive are encrypted, and no password was given\n";
        return 1;
      }
    }
  }
  SealedArchiveReader reader(volumes, password);
  reader.SetReadAhead(true);
  if (!reader.Open()) {
    if (reader.passwordRefused()) {
      std::cerr << ShownText(texts->Text("Error")) << ": " << ShownText(texts->Text("SelfRest_PwEr0")) << "\n";
    } else {
      PrintFault(*texts, *reader.fault());
    }
    return 1;
  }
  // For an encrypted archive this is the first time the title can be read.
  texts.emplace(TextsOf(reader.info()));
  const RestoreTexts& t = *texts;
  if (run.test) {
    SealedEntryHead head;
    std::vector<std::uint8_t> block;
    std::uint64_t entries = 0;
    while (reader.NextEntry(head)) {
      ++entries;
      // The blocks are read and dropped; reading them is the test. Folders count as entries too,
      // unlike in the listing, which leaves them out.
      while (reader.ReadBlock(block)) {
      }
    }
    if (reader.fault()) {
      PrintFault(t, *reader.fault());
      return 1;
    }
    std::cout << run.archive << ": OK, " << entries << " entries, " << reader.chunksRead() << " chunks verified\n";
    return 0;
  }
  SealedRestoreSettings settings;
  settings.root = run.originalPlaces ? platform::PathFromUtf8("/") : platform::PathFromUtf8(run.folder);
  std::error_code ec;
  // The error code is not looked at: the folder check that follows decides, whether the folder was
  // there before or just made.
  std::filesystem::create_directories(settings.root, ec);
  if (!std::filesystem::is_directory(settings.root, ec)) {
    std::cerr << ShownText(t.Text("Error")) << ": " << ShownText(t.Text("SelfRest_Path3")) << ": "
              << ShownText(platform::Utf8FromPath(settings.root)) << "\n";
    return 1;
  }
  settings.originalPlaces = run.originalPlaces;
  settings.fullPath = run.originalPlaces || !run.namesOnly;
  settings.mode = run.options.mode;
  if (!run.options.only.empty()) {
    // An entry is taken when any one of the --file patterns matches. The lambda refers to run,
    // which outlives the restore call.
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
    std::cout << std::flush;
    std::cerr << ShownText(t.Text("SelfRest_Errs0")) << "\n";
    PrintFault(t, *reader.fault());
    std::cerr << "the file at hand was not written, and nothing after it\n";
    return 1;
  }
  std::cout << (counts.refused == 0 ? t.Text("SelfRest_Comp0") : t.Text("SelfRest_Errs0")) << " "
            << counts.restored << " restored, " << counts.skipped << " skipped, " << counts.refused
            << " refused\n";
  // Skipped files do not count as failure: 8 restored, 2 skipped and 0 refused gives 0, while a
  // single refusal gives 1.
  return counts.refused == 0 ? 0 : 1;
}

}  // namespace ombrel::restore
