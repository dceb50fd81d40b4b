/*
 * Builds the front part of a self-restoring archive: a runnable restore program at the archive
 * path, and language texts added to the archive's title. PrepareSelfRestore drives this for a job.
 * It extends the title, has PutRestoreProgramInPlace run the front-end or copy a program, and for
 * a sealed archive appends the same texts to that program, which must therefore already be in
 * place. WriteRestoreTemplateIfMissing works apart from any job; the file it leaves in the
 * template folder is the one the built-in path prefers over the carried resource. Failures surface
 * as std::runtime_error.
 */
#include "job/SelfRestore.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "archive/SelfRestoreBlock.h"
#include "platform/PathText.h"
#include "platform/Resources.h"
#include "util/pFunc.h"
#include "util/ProductContact.h"

namespace ombrel {

namespace {

// The fixed keys are tested first because their values are fields, numbers or constants; whatever
// matches none of them is looked up as an ordinary text with Get. Numbers become plain decimal
// digits.
std::string ItemValue(const LanguageTexts& texts, std::string_view key) {
  if (key == kSelfRestoreLanguageName) return texts.LanguageName;
  if (key == kSelfRestoreContactHome) return OMBREL_HOME_ADDRESS;
  if (key == kSelfRestoreContactPage) return OMBREL_HOME_PAGE;
  if (key == kSelfRestoreContactMail) return OMBREL_SUPPORT_MAIL;
  if (key == "FontSize") return std::to_string(texts.FontSize);
  if (key == "FontCharset") return std::to_string(texts.FontCharset);
  return std::string(texts.Get(key));
}

// Template names come from the task file: one that would reach outside the template folder is no
// template at all.
bool IsPlainName(std::string_view name) {
  // The caller appends ".exe", so ".." needs no test of its own: it becomes "...exe", an ordinary
  // file name. A NUL is refused because it would end the path early once it is passed on as a C
  // string.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void CopyTemplate(platform::FileSystem& fs, const std::string& from, const std::string& to) {
  auto in = fs.OpenForRead(from);
  if (!in.ok()) throw std::runtime_error("the self-restore template " + from + " cannot be read: " +
                                         in.status().message());
  auto out = fs.CreateFile(to);
  if (!out.ok())
    throw std::runtime_error("cannot create the self-restoring archive: " + out.status().message());
  std::vector<char> buffer(64 * 1024);
  std::string failure;
  for (;;) {
    auto got = in.value()->Read(buffer.data(), buffer.size());
    if (!got.ok()) {
      failure = got.status().message();
      break;
    }
    // A read of zero bytes is the end of the file and the only way out of the loop that leaves
    // `failure` empty.
    if (*got == 0) break;
    platform::Status written = out.value()->Write(buffer.data(), *got);
    if (!written.ok()) {
      failure = written.message();
      break;
    }
  }
  // Closed on the failure path too, so that the file is no longer open when it is deleted. An
  // error that shows only at closing fails the copy as well, but never replaces an earlier
  // message.
  platform::Status closed = out.value()->Close();
  if (failure.empty() && !closed.ok()) failure = closed.message();
  if (!failure.empty()) {
    // Half a program in front of an archive would make an archive that cannot restore itself.
    (void)fs.DeleteFile(to);
    throw std::runtime_error("cannot copy the self-restore template " + from + " to " + to + ": " +
                             failure);
  }
  namespace sfs = std::filesystem;
  std::error_code ec;
  sfs::perms mode = sfs::status(platform::PathFromUtf8(from), ec).permissions();
  // `ec` has to be tested first: a failed status() yields perms::unknown, which has every execute
  // bit set. Any one execute bit on the template is enough, yet only the owner's is added, so a
  // copy with mode 0600 of a 0755 template ends as 0700.
  if (!ec && (mode & (sfs::perms::owner_exec | sfs::perms::group_exec | sfs::perms::others_exec)) !=
                 sfs::perms::none) {
    sfs::permissions(platform::PathFromUtf8(to), sfs::perms::owner_exec, sfs::perm_options::add, ec);
  }
}

}  // namespace

std::string SelfRestoreTitleExtension(const LanguageTexts& texts) {
  // The result is a single character here, which PrepareSelfRestore relies on to tell that there
  // is no block to carry.
  if (texts.LanguageName == kDefaultLanguage) return "|";
  std::string block;
  // The order of kSelfRestoreItems is the order in the title, and the last item gets its separator
  // too.
  for (const SelfRestoreItem& item : kSelfRestoreItems) {
    block += ItemValue(texts, item.key);
    block += item.separator;
  }
  return block;
}

bool IsNormalTemplate(std::string_view templet, std::string_view normalTplList) {
  // The added commas make the first and last names match like the middle ones and rule out partial
  // matches: with "Plain,Blue" the list is ",Plain,Blue,", where ",Blue," is found but ",Blu," is
  // not.
  const std::string list = "," + std::string(normalTplList) + ",";
  return list.find("," + std::string(templet) + ",") != std::string::npos;
}

static void PutBuiltInRestoreProgram(platform::FileSystem& fs, const std::string& programFolder,
                              const std::string& archivePath) {
  const std::string kept = programFolder + std::string(kSelfRestoreTemplateFolder) + "/" +
                           std::string(kRestoreTemplateName) + ".exe";
  // A missing or empty file here is no error and leads on to the carried resource. Once the file
  // is chosen, though, a failed copy throws and the resource is not tried.
  auto info = fs.Stat(kept);
  if (info.ok() && info.value().isRegular && info.value().size > 0) {
    CopyTemplate(fs, kept, archivePath);
    return;
  }
  auto data = platform::FindResource(kRestoreTemplateResource);
  if (!data || data->empty())
    throw std::runtime_error("no front-end " + programFolder + std::string(kFrontEndProgramName) +
                             " and no built-in restore program to write at " + archivePath);
  auto out = fs.CreateFile(archivePath);
  if (!out.ok())
    throw std::runtime_error("cannot create the self-restoring archive: " + out.status().message());
  platform::Status written = out.value()->Write(data->data(), data->size());
  // Runs even after a failed write, so the file is closed before it is deleted; the write's
  // message wins over the one from closing.
  platform::Status closed = out.value()->Close();
  if (!written.ok() || !closed.ok()) {
    (void)fs.DeleteFile(archivePath);
    throw std::runtime_error("cannot write the restore program to " + archivePath + ": " +
                             (!written.ok() ? written.message() : closed.message()));
  }
  std::error_code ec;
  std::filesystem::permissions(platform::PathFromUtf8(archivePath), std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add, ec);
}

void PutRestoreProgramInPlace(platform::FileSystem& fs, const RestoreProgramSource& source,
                              const std::string& archivePath) {
  const std::string frontEnd = source.programFolder + std::string(kFrontEndProgramName);
  const bool normal = IsNormalTemplate(source.templet, source.normalTplList);
  // Only a normal template depends on the front-end, so any other name skips this test and goes to
  // the template folder.
  if (normal && !fs.Stat(frontEnd).ok()) {
    // No front-end program on this machine: the built-in restore program stands for the normal
    // one, so the default template works everywhere.
    PutBuiltInRestoreProgram(fs, source.programFolder, archivePath);
    return;
  }
  if (normal) {
    // Three arguments, never one text to split: any archive path reaches the front-end whole.
    (void)RunAndWait(std::vector<std::string>{frontEnd, archivePath, "/e"}, kShowHidden);
    // The result of the run is discarded; what lies at the path afterwards decides.
    auto written = fs.Stat(archivePath);
    if (!written.ok() || !written.value().isRegular)
      throw std::runtime_error("the front-end " + frontEnd + " wrote no restore program at " +
                               archivePath);
    // The job's own file would pass the test above even if the front-end had written nothing, so
    // the size is what shows that it did.
    if (written.value().size == 0) {
      (void)fs.DeleteFile(archivePath);
      throw std::runtime_error("the front-end " + frontEnd + " wrote an empty restore program at " +
                               archivePath);
    }
    // The front-end writes into the file the job made (mode 0600); the program must run.
    std::error_code ec;
    std::filesystem::permissions(platform::PathFromUtf8(archivePath), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add, ec);
    return;
  }
  const std::string folder = source.programFolder + std::string(kSelfRestoreTemplateFolder) + "/";
  if (!IsPlainName(source.templet))
    throw std::runtime_error("the self-restore template name \"" + source.templet +
                             "\" is not a file name in " + folder);
  const std::string templatePath = folder + source.templet + ".exe";
  auto info = fs.Stat(templatePath);
  if (!info.ok() || !info.value().isRegular)
    throw std::runtime_error("the self-restore template " + templatePath + " is missing");
  // CopyTemplate would copy an empty file and report success, so it has to be caught here.
  if (info.value().size == 0)
    throw std::runtime_error("the self-restore template " + templatePath + " is empty");
  CopyTemplate(fs, templatePath, archivePath);
}

// Puts the language block behind the restore program at `path` (see kCarriedTextsMagic).
static void AppendCarriedTexts(const std::string& path, const std::string& block) {
  std::string bytes = block;
  // Counts the block alone, without these four bytes or the magic. The caller's limit of
  // kMaxCarriedTexts is checked before the call.
  const auto length = static_cast<std::uint32_t>(block.size());
  // Lowest byte first, whatever the machine's byte order: a block of 300 bytes (0x12C) gives 2C 01
  // 00 00.
  for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((length >> (8 * k)) & 0xFF));
  bytes += kCarriedTextsMagic;
  // Append mode keeps the program's own bytes and puts the texts after them.
  std::ofstream out(platform::PathFromUtf8(path), std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after close(), so one check covers a failed open, a failed write and a failed final
  // flush.
  if (!out) throw std::runtime_error("Cannot write the restore program's texts to " + path);
}

void PrepareSelfRestore(TBackupThd& job, TBackupFile& writer, const std::string& archivePath) {
  // One snapshot serves the title, the list of normal templates and the carried texts, so all
  // three agree even if the language changes meanwhile.
  auto texts = CurrentTexts();
  const std::string extension = SelfRestoreTitleExtension(*texts);
  // Adds to whatever title is set, so a second call for the same writer would add the texts twice.
  writer.SetBackupTitle(writer.BackupTitle() + extension);
  RestoreProgramSource source{.programFolder = job.Environment().programFolder,
                              .templet = job.Task->Templet,
                              .normalTplList = texts->NormalTplList};
  PutRestoreProgramInPlace(*job.Environment().fileSystem, source, archivePath);
  // A sealed archive's title is encrypted: its restore program gets the texts in clear as well.
  if (writer.Format() == ArchiveFormat::kSealed && extension.size() > 1 && extension.size() <= kMaxCarriedTexts) {
    try {
      AppendCarriedTexts(archivePath, extension);
    } catch (...) {
      // The error code form of remove() does not throw for a failed deletion, so the original
      // exception is the one that reaches the caller.
      std::error_code ec;
      std::filesystem::remove(platform::PathFromUtf8(archivePath), ec);
      throw;
    }
  }
}

bool WriteRestoreTemplateIfMissing(const std::string& templateFolder) {
  namespace sfs = std::filesystem;
  auto data = platform::FindResource(kRestoreTemplateResource);
  if (!data) return false;
  const std::string path = templateFolder + std::string(kRestoreTemplateName) + ".exe";
  std::error_code ec;
  // Looks at the name itself without following a link, so even a dangling link counts as present
  // and is left alone.
  if (sfs::exists(sfs::symlink_status(platform::PathFromUtf8(path), ec))) return false;
  // After an error such as a denied access, exists() is false as well. Only a plain "no such file"
  // may lead to writing; anything else leaves open whether a file is there.
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::runtime_error("Cannot look for " + path + ": " + ec.message());
  // Written whole, so that a cut-short write never leaves a broken program that would be kept
  // forever.
  WriteWholeFile(path, *data, "the restore program", /*executable=*/true);
  return true;
}

}  // namespace ombrel
