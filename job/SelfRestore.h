// Self-restoring archives (unit pBack): the language block of the title, the template test,
// putting the restore program in front of the archive, and the shipped template "Restore".
//
// A task with SelfExec writes its archive behind a restore program at the archive path. A normal
// template (its name in NormalTplList) is written there by the front-end Mivo.exe, started with
// the archive path and "/e" and waited for, or, where the program folder holds no Mivo.exe, is
// the built-in restore program (Templet/Restore.exe, else the one this program carries); any
// other template is copied from the template folder (name + ".exe"). The front-end gets three arguments: its path, the archive path and
// "/e". The job then appends the archive behind it (TBackupThd::ArchiveStage).
//
// Threads: PrepareSelfRestore runs in a job's worker and holds no lock while the front-end runs,
// so two jobs may run it at once for different archive paths. WriteRestoreTemplateIfMissing runs
// at the start of the service or of `MivoSvr run`.
#pragma once

#include <string>
#include <string_view>

#include "archive/Backup.h"
#include "job/pBack.h"
#include "lang/pLang.h"
#include "platform/FileSystem.h"

namespace ombrel {

inline constexpr std::string_view kFrontEndProgramName = "Mivo.exe";
// Sub-folder of the program folder that holds the template programs.
inline constexpr std::string_view kSelfRestoreTemplateFolder = "Templet";
// The template this product ships, and the resource that carries it.
inline constexpr std::string_view kRestoreTemplateName = "Restore";
inline constexpr std::string_view kRestoreTemplateResource = "templates/Restore.exe";
// The show mode handed to RunAndWait for the front-end: hidden.
inline constexpr std::uint16_t kShowHidden = 0;

// What a self-restoring archive's title gets after the job's four fields: "|" when
// texts.LanguageName is "English" (exactly), else the 48 items of the language block, each with
// its separator.
std::string SelfRestoreTitleExtension(const LanguageTexts& texts);

// Whether `templet` is a normal template: "," + templet + "," occurs in "," + normalTplList + ","
// (case and blanks count).
bool IsNormalTemplate(std::string_view templet, std::string_view normalTplList);

// Where the restore program comes from, and the place it is put.
struct RestoreProgramSource {
  std::string programFolder;  // ends in "/"; holds Mivo.exe and Templet/
  std::string templet;        // the task's template name
  std::string normalTplList;
};

// Deletes nothing; puts the restore program at `archivePath` (which the job has just cleared):
// the front-end for a normal template (the built-in restore program without one), otherwise a copy of Templet/<templet>.exe with the owner's
// execute bit when the template has one. Throws std::runtime_error naming the program or path
// when no usable restore program lies at `archivePath` afterwards; nothing is then left there.
void PutRestoreProgramInPlace(platform::FileSystem& fs, const RestoreProgramSource& source,
                              const std::string& archivePath);

// The job's self-restore preparation (JobEnvironment::prepareSelfRestore): extends the writer's
// title with SelfRestoreTitleExtension(CurrentTexts()) and puts the restore program in place.
void PrepareSelfRestore(TBackupThd& job, TBackupFile& writer, const std::string& archivePath);

// Writes the shipped restore program to `templateFolder` + "Restore.exe" (mode 0755) when no file
// of that name is there; an existing file is never touched. Returns whether it wrote the file;
// false too when this program carries no restore program. Throws std::runtime_error naming the
// path when the file cannot be written.
bool WriteRestoreTemplateIfMissing(const std::string& templateFolder);

}  // namespace ombrel
