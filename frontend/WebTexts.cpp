/*
 * Holds the English wording of the web pages in one table and hands it out by key, with the
 * wording of the language file laid over it. A new object starts as a full copy of the table, and
 * loading then replaces its values key by key, so the table alone decides which keys exist.
 * Lookups read that private copy and not the file, so a later edit of the file or change of
 * language shows only in an object loaded afterwards. Texts with placeholders are filled in by a
 * single left-to-right pass over the looked-up pattern.
 */
#include "frontend/WebTexts.h"

#include "lang/pLang.h"
#include "ini/Profile.h"

namespace ombrel {

namespace {

using Texts = std::vector<std::pair<std::string_view, std::string_view>>;

// The views point at string literals, which live as long as the program; a view of a temporary
// string must never go in here. A key missing from this table is never looked up in the language
// file, so a new text has to be entered here first. The number and order of the "%s" in a text are
// a contract with the code that formats it: Web_Renamed takes the old name, then the new one. The
// text of a numbered choice carries the number at the end of the field's key, as Web_FTPTls2 does
// beside Web_FTPTls.
const Texts kDefaults = {
    // Both pages.
    {"Web_Title", "Ombrel Service"},
    {"Web_Tasks", "Tasks"},
    {"Web_Manager", "Manager"},
    {"Web_Console", "Console"},
    {"Web_Loading", "Loading..."},
    {"Web_Offline", "The service does not answer. This page tries again by itself."},
    {"Web_NeedToken", "This page needs the console's token: open it from the console (Ombrel... or Manager...), or type the token of the file Console.token."},
    {"Web_NotOurService", "This is not your service: the program at this address does not know the token of this page, so nothing was sent to it. If the service was started again with a new token, open the console again (MivoSvr ctl console-url) or type the new token."},
    {"Web_TooManyConsoles", "Too many consoles open: close a console tab; this page tries again by itself."},
    {"Web_TokenLabel", "Token"},
    {"Web_Open", "Open"},
    {"Web_Close", "Close"},
    {"Web_Cancel", "Cancel"},
    {"Web_Ok", "OK"},
    {"Web_Yes", "Yes"},
    {"Web_No", "No"},
    {"Web_Choose", "Choose"},
    {"Web_Up", "Up"},
    {"Web_Folder", "Folder"},
    {"Web_NoFolders", "No folders here."},
    {"Web_PickFolder", "Choose a folder"},
    {"Web_Task", "Task"},
    {"Web_AllTasks", "All tasks"},
    {"Web_Never", "never"},
    {"Web_None", "none"},
    {"Web_Set", "set"},
    {"Web_Empty", "empty"},
    {"Web_Bytes", "%s bytes"},
    // Task list.
    {"Web_TaskName", "Name"},
    {"Web_Schedule", "Schedule"},
    {"Web_NextRun", "Next run"},
    {"Web_LastRun", "Last run"},
    {"Web_State", "State"},
    {"Web_StateIdle", "idle"},
    {"Web_StateBackup", "backing up"},
    {"Web_StateUpload", "uploading"},
    {"Web_StateWaiting", "waiting for an answer"},
    {"Web_StateNotLoaded", "not in the schedule"},
    {"Web_NoTasks", "No tasks yet. Make one with New."},
    {"Web_New", "New"},
    {"Web_Copy", "Copy"},
    {"Web_Rename", "Rename"},
    {"Web_Delete", "Delete"},
    {"Web_RunNow", "Run now"},
    {"Web_Edit", "Edit"},
    {"Web_NewName", "Name of the task"},
    {"Web_CopyOf", "Copy of %s"},
    {"Web_ConfirmDelete", "Delete the task %s? Its archives stay where they are."},
    {"Web_Started", "A backup of %s has started."},
    {"Web_Saved", "The task %s was saved and the schedules were read again."},
    {"Web_Renamed", "The task %s is now called %s."},
    {"Web_Deleted", "The task %s was deleted."},
    {"Web_Created", "The task %s was made. Fill it in and save it."},
    {"Web_ErrSameNames", "The task %s writes archives of the same names to the same place: one run would replace the other's archive. Give this task another name head, tail or destination."},
    {"Web_ErrRunning", "The task %s is running: delete it once its run has ended."},
    {"Web_Copied", "The task %s was made as a copy of %s. Its archive names start with %s, and it runs on no schedule until you set one and save it."},
    // Schedule in words.
    {"Web_SchedOff", "not scheduled"},
    {"Web_SchedStartUp", "at service start"},
    {"Web_SchedDaily", "daily"},
    {"Web_SchedMonthDays", "on days %s of the month"},
    {"Web_SchedMonthDay", "on day %s of the month"},
    {"Web_SchedNoDay", "no day marked"},
    {"Web_SchedAt", "at %s"},
    {"Web_SchedEvery", "every %s from %s"},
    {"Web_SchedHours", "%s hours"},
    {"Web_SchedHour", "1 hour"},
    {"Web_SchedMinutes", "%s minutes"},
    {"Web_SchedMinute", "1 minute"},
    {"Web_WeekDays", "Sun,Mon,Tue,Wed,Thu,Fri,Sat"},
    {"Web_OutcomeComplete", "complete"},
    {"Web_OutcomeWarnings", "complete with warnings"},
    {"Web_LeftOut", "%s left out or changed (see the event log)"},
    {"Web_OutcomeCancelled", "cancelled"},
    {"Web_OutcomeFailed", "failed"},
    // Editor groups and fields.
    {"Web_GroupWhat", "What to back up"},
    {"Web_GroupWhen", "When"},
    {"Web_GroupWhere", "Where to"},
    {"Web_GroupHow", "How"},
    {"Web_GroupNaming", "Archive name"},
    {"Web_GroupAfter", "After the run"},
    {"Web_CatchUp", "Make up a run missed while the service was not running"},
    {"Web_Keep", "Archives to keep (0: all)"},
    {"Web_NotifyURL", "Ping address (http:// or https://)"},
    {"Web_NotifyCommand", "Command to run for a notice"},
    {"Web_NotifyOn", "Tell of (start, success, fail, cancel, stale; empty: the usual)"},
    {"Web_StaleHours", "Tell when no run completed for this many hours (0: never)"},
    {"Web_Save", "Save"},
    {"Web_Revert", "Undo changes"},
    {"Web_Sources", "Files and folders"},
    {"Web_AddSource", "Add"},
    {"Web_Remove", "Remove"},
    {"Web_BackMode", "Which files"},
    {"Web_BackMode0", "every file"},
    {"Web_BackMode1", "only new and changed files (incremental)"},
    {"Web_ResArchive", "Mark the files as backed up when the run completes"},
    {"Web_AutoBack", "Run on a schedule"},
    {"Web_BackDate", "Days"},
    {"Web_BackDate0", "every day"},
    {"Web_BackDate1", "days of the month"},
    {"Web_BackDate2", "days of the week"},
    {"Web_MDay", "Days of the month"},
    {"Web_WDay", "Days of the week"},
    {"Web_BackTime", "Time (hh:mm or hh:mm:ss)"},
    {"Web_Repeat", "Repeat during the day"},
    {"Web_Interval", "every (minutes)"},
    {"Web_StartBack", "Also run once when the service starts"},
    {"Web_Position", "Destination"},
    {"Web_Position0", "a local folder"},
    {"Web_Position1", "a network folder"},
    {"Web_Position2", "an FTP server"},
    {"Web_LocalPath", "Local folder"},
    {"Web_NetPath", "Network folder (a mounted share)"},
    {"Web_FTPHost", "FTP server"},
    {"Web_FTPPort", "Port"},
    {"Web_FTPPath", "Folder on the server"},
    {"Web_FTPPasv", "Passive mode"},
    {"Web_FTPAuth", "Log in with a user name (otherwise anonymous)"},
    {"Web_FTPUser", "User name"},
    {"Web_FTPPwrd", "Password"},
    {"Web_FTPMail", "E-mail for the anonymous login"},
    {"Web_FTPTls", "FTP over TLS"},
    {"Web_FTPTls0", "off"},
    {"Web_FTPTls1", "when the server offers it"},
    {"Web_FTPTls2", "required"},
    {"Web_FTPTlsPin", "Certificate fingerprint (SHA-256, for a self-signed certificate)"},
    {"Web_InProxy", "Connect through a proxy"},
    {"Web_ProType", "Kind of proxy"},
    {"Web_ProType0", "FTP proxy, USER user@host"},
    {"Web_ProType1", "FTP proxy, SITE host"},
    {"Web_ProType2", "FTP proxy, OPEN host"},
    {"Web_ProType3", "FTP proxy, USER user@proxyuser@host"},
    {"Web_ProType4", "transparent FTP proxy"},
    {"Web_ProType5", "SOCKS 4"},
    {"Web_ProType6", "SOCKS 4A"},
    {"Web_ProType7", "SOCKS 5"},
    {"Web_ProHost", "Proxy server"},
    {"Web_ProPort", "Proxy port"},
    {"Web_ProAuth", "The proxy needs a login"},
    {"Web_ProUser", "Proxy user name"},
    {"Web_ProPwrd", "Proxy password"},
    {"Web_TestConnection", "Test the connection"},
    {"Web_TestingConnection", "Connecting..."},
    {"Web_ConnectionOk", "Logged in and changed to %s. Nothing was uploaded."},
    {"Web_ConnectionFailed", "The connection failed: %s"},
    {"Web_SaveFirst", "Save the task first: the test uses the saved settings."},
    {"Web_CompressRate", "Compression"},
    {"Web_CompressRate0", "none"},
    {"Web_CompressRate1", "fastest"},
    {"Web_CompressRate2", "default"},
    {"Web_CompressRate3", "best"},
    {"Web_UsePassword", "Encrypt the archive"},
    {"Web_ArchiveFormat", "Archive format"},
    {"Web_ArchiveFormat1", "first format (readable by old restore programs; its encryption is not confidential)"},
    {"Web_ArchiveFormat2", "sealed (AES-256-GCM, every block checked, modes and links kept)"},
    {"Web_NotConfidential", "Archives of this task are not confidential: the first format's encryption can be undone without the password."},
    {"Web_UseSealed", "Use the sealed format"},
    {"Web_Shift", "Archive password"},
    {"Web_Password", "Password note in the archive title (never the password itself)"},
    {"Web_Volume", "Split into volumes"},
    {"Web_VolType", "Volume size"},
    {"Web_VolType0", "the size below"},
    {"Web_VolSize", "Volume size (KiB)"},
    {"Web_VolPause", "Ask before each further volume"},
    {"Web_SelfExec", "Self-restoring archive"},
    {"Web_Templet", "Restore program template"},
    {"Web_Comment", "Add a comment to the archive"},
    {"Web_CommentText", "Comment"},
    {"Web_FileH", "Name head"},
    {"Web_FileD", "Date part"},
    {"Web_FileT", "Time part"},
    {"Web_FileE", "Name tail"},
    {"Web_Preview", "Next archive name"},
    {"Web_PasswordKeep", "keep"},
    {"Web_PasswordNew", "new password"},
    {"Web_PasswordClear", "clear"},
    {"Web_Unsaved", "There are unsaved changes."},
    {"Web_PasswordAgain", "the same again"},
    {"Web_ErrPasswordsDiffer", "The two passwords differ: type the same password in both."},
    {"Web_VolumeMissing", "volume %s is missing"},
    {"Web_Saving", "Saving... (waiting for the task file, which a run or another program may be writing)"},
    {"Web_Invalid", "Some fields need attention; nothing was saved."},
    // Validation.
    {"Web_ErrRequired", "This field is needed."},
    {"Web_ErrLineBreak", "A line break cannot be kept in the task file."},
    {"Web_ErrTooLong", "At most %s characters."},
    {"Web_ErrTime", "Not a time of day: write hh:mm or hh:mm:ss, for example 02:00."},
    {"Web_ErrNumber", "A whole number from %s to %s."},
    {"Web_ErrChoice", "Not one of the choices."},
    {"Web_ErrNoDay", "Mark at least one day."},
    {"Web_ErrWildcard", "Wildcards (* and ?) are not allowed in sources."},
    {"Web_ErrNoSources", "Add at least one file or folder."},
    {"Web_ErrFileName", "A file name part cannot hold / or control characters."},
    {"Web_ErrPin", "64 hexadecimal digits, with or without colons."},
    {"Web_ErrTlsProxy", "This proxy kind cannot carry FTP over TLS."},
    {"Web_ErrName", "A task name cannot be empty, start or end with a blank, or hold control characters."},
    {"Web_ErrNameTaken", "There is a task of this name already."},
    {"Web_ErrNoTask", "There is no task %s."},
    {"Web_ErrPasswordLong", "At most 669 characters."},
    {"Web_ErrNeedShift", "An encrypted archive needs a password."},
    {"Web_ErrHost", "A host name or address without blanks."},
    {"Web_ErrAddress", "An http:// or https:// address with a host and no blanks."},
    {"Web_ErrEvents", "Only start, success, fail, cancel and stale, separated by commas or blanks."},
    // Manager.
    {"Web_History", "Run history"},
    {"Web_Archives", "Archives"},
    {"Web_EventLog", "Event log"},
    {"Web_Start", "Start"},
    {"Web_End", "End"},
    {"Web_Outcome", "Outcome"},
    {"Web_Size", "Size"},
    {"Web_Archive", "Archive"},
    {"Web_Error", "Error"},
    {"Web_NoRuns", "No runs recorded yet."},
    {"Web_Volumes", "Volumes"},
    {"Web_Exists", "Present"},
    {"Web_Missing", "missing"},
    {"Web_OnServer", "on the FTP server"},
    {"Web_Test", "Test"},
    {"Web_Browse", "Browse"},
    {"Web_NoArchives", "No archives of this task were found."},
    {"Web_Testing", "Testing..."},
    {"Web_TestOk", "The archive is sound: %s files, %s bytes, %s volumes."},
    {"Web_TestOkOneVolume", "The archive is sound: %s files, %s bytes, one volume."},
    {"Web_TestFailed", "The archive has a fault: %s"},
    {"Web_WrongPassword", "The password does not open this archive (or its data is damaged). Nothing was written."},
    {"Web_NeedPassword", "The archive is encrypted: give its password."},
    {"Web_MissingVolume", "A volume of the archive is missing: %s"},
    {"Web_Fetching", "fetching from the FTP server:"},
    {"Web_FetchLogin", "Could not connect or log in to the FTP server: %s"},
    {"Web_FetchFailed", "The archive could not be fetched from the FTP server: %s"},
    {"Web_ArchivePassword", "Password of the archive (empty: the task's)"},
    {"Web_Entries", "Contents"},
    {"Web_Time", "Time"},
    {"Web_RestoreTo", "Restore to"},
    {"Web_RestoreOriginal", "the original place"},
    {"Web_RestoreFolder", "this folder:"},
    {"Web_Overwrite", "Files that exist"},
    {"Web_OverwriteSkip", "skip"},
    {"Web_OverwriteNewer", "replace when the archive's copy is newer"},
    {"Web_OverwriteAlways", "always replace"},
    {"Web_Restore", "Restore"},
    {"Web_Restoring", "Restoring..."},
    {"Web_NothingChosen", "Choose files or folders to restore."},
    {"Web_RestoreSummary", "%s restored, %s skipped, %s refused."},
    {"Web_Refused", "Refused: %s (%s)"},
    {"Web_BadFolder", "Choose an existing folder (not a link) to restore to."},
    {"Web_Type", "Type"},
    {"Web_Text", "Text"},
    {"Web_Event", "Event"},
    {"Web_Filter", "Filter"},
    {"Web_AnyType", "all types"},
    {"Web_TypeInformation", "information"},
    {"Web_TypeWarning", "warning"},
    {"Web_TypeError", "error"},
    {"Web_NoEvents", "No entries."},
    {"Web_Busy", "Another operation is running; try again when it has ended."},
};

}  // namespace

// Gives the table itself and not a copy, so the reference stays good until the program ends. The
// order is that of the table, with Web_Title first, while All() is sorted by key and begins with
// Web_AddSource. The texts here stay English whatever language has been loaded.
const std::vector<std::pair<std::string_view, std::string_view>>& WebTexts::Defaults() {
  return kDefaults;
}

WebTexts::WebTexts() {
  // The views are turned into strings of this object's own, because Load overwrites the values and
  // must leave the shared table as it is. emplace keeps the first entry of a key: were a key
  // entered twice in the table, its second text would be ignored here though Defaults() would
  // still list both.
  for (const auto& [key, text] : kDefaults) texts_.emplace(std::string(key), std::string(text));
}

// `programFolder` decides only which file is read. The section comes from CurrentTexts(), which is
// not told the folder, so the language in use has to be settled before this is called. The result
// holds exactly the keys of the table: a key that stands only in the language file is not taken
// over.
WebTexts WebTexts::Load(const std::string& programFolder) {
  WebTexts texts;
  // Loaded once, ahead of the loop, so that all the lookups below are answered from the same
  // `file` object instead of opening the file again for each key.
  const ini::ProfileFile file = ini::ProfileFile::Load(LanguageFilePathIn(programFolder));
  // Kept in a local so that the null test and both uses of the name below concern the same object,
  // even if another call of CurrentTexts() would give a different one.
  auto current = CurrentTexts();
  // The null test must come first, as the name is read through `current`. Without current texts,
  // or with an empty language name, the section of kDefaultLanguage is read, so the lookups never
  // run with an empty section name.
  const std::string section = current && !current->LanguageName.empty()
                                  ? current->LanguageName
                                  : std::string(kDefaultLanguage);
  for (auto& [key, text] : texts.texts_) {
    // `text` still holds the English default when it is passed as the fallback, so a key the
    // section lacks keeps its default and a partly translated section gives a mix of both
    // languages. Only the values change during the loop; the keys of the map are const.
    text = file.ReadString(section, key, text);
  }
  return texts;
}

// The reference points into this object's map, so it must not outlive the object: take a copy when
// calling this on a temporary. A caller cannot tell an unknown key from a text that is itself
// empty.
const std::string& WebTexts::Get(std::string_view key) const {
  // Static because a reference to it is returned; a plain local would be gone by the time the
  // caller reads it. It is initialised once, even when several threads come here first.
  static const std::string kMissing;
  // The map compares with std::less<>, so the view is looked up directly, without building a
  // string for each call.
  auto it = texts_.find(key);
  return it == texts_.end() ? kMissing : it->second;
}

// Inserted arguments are not searched again: with the arguments "%s" and "B", Web_Renamed gives
// "The task %s is now called B." Nested wording is built from the inside out: Web_SchedHours with
// "4" gives "4 hours", and Web_SchedEvery with that and "00:00" gives "every 4 hours from 00:00".
// Arguments go in strictly by position, so a translation must name them in the same order as the
// English text.
std::string WebTexts::Format(std::string_view key, const std::vector<std::string>& args) const {
  // For an unknown key the pattern is empty, so the result is empty too and the arguments are
  // dropped.
  const std::string& pattern = Get(key);
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The length test comes before the look at the next character, so a "%" at the very end is
    // copied as it stands. Only "%s" is special: "%d" stays as written, and there is no escape, so
    // "%%s" with "A" gives "%A".
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      // With too few arguments the leftover placeholders vanish from the text instead of showing
      // as "%s"; arguments beyond the last placeholder are ignored.
      if (next < args.size()) out += args[next];
      ++next;
      // Steps over the "s", while the loop's own step takes care of the "%". Without it, "Copy of
      // %s" with "A" would come out as "Copy of As".
      ++i;
    } else {
      // Copied byte by byte, which leaves UTF-8 text whole, since neither "%" nor "s" can occur
      // inside a multi-byte character.
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace ombrel
