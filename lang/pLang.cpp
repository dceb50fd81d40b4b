/*
 * Turns a settings file and a language file into one set of display texts, using the table kKeys
 * for key names, defaults and the member each value goes to. LoadLanguage reads both files, lets
 * ReadLanguageTexts fill a new set, and swaps it into a slot guarded by a mutex; CurrentTexts
 * hands out a shared pointer to the set in that slot. Published sets are const, so readers need
 * the lock only to copy the pointer. Lookups by key name walk the same table. The remaining
 * functions write the language file when it is absent, pick a font name and put arguments into
 * message texts.
 */
#include "lang/pLang.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "util/pFunc.h"
#include "platform/PathText.h"

namespace ombrel {
namespace {

using ini::ProfileFile;

// One key: its name and default, and where a load stores it. Exactly one target is set.
struct KeySpec {
  // Name and default are views of string literals, so the copies that LanguageKeys hands out stay
  // valid for the whole run of the program.
  std::string_view name;
  std::string_view defaultValue;
  // The targets are pointers to members, not to data: the table belongs to no particular set, and
  // each load or lookup applies them to its own object with ".*". The two console targets are
  // applied to the consoleWindow_ inside a LanguageTexts.
  std::string LanguageTexts::*text = nullptr;
  int LanguageTexts::*number = nullptr;
  std::string ConsoleWindowTexts::*consoleText = nullptr;
  int ConsoleWindowTexts::*consoleNumber = nullptr;
};

// These four helpers fill KeySpec by position, so their nullptrs must follow the order of its
// fields. A further kind of target needs a change in each helper and a branch of its own in
// ReadLanguageTexts, whose last branch takes whatever is left as a console number.
constexpr KeySpec Text(std::string_view name, std::string_view value,
                       std::string LanguageTexts::*member) {
  return {name, value, member, nullptr, nullptr, nullptr};
}
constexpr KeySpec Number(std::string_view name, std::string_view value,
                         int LanguageTexts::*member) {
  return {name, value, nullptr, member, nullptr, nullptr};
}
constexpr KeySpec ConsoleText(std::string_view name, std::string_view value,
                              std::string ConsoleWindowTexts::*member) {
  return {name, value, nullptr, nullptr, member, nullptr};
}
constexpr KeySpec ConsoleNumber(std::string_view name, std::string_view value,
                                int ConsoleWindowTexts::*member) {
  return {name, value, nullptr, nullptr, nullptr, member};
}

using T = LanguageTexts;
using C = ConsoleWindowTexts;

// The built-in defaults, in the order of the shipped file. Integer defaults are written as text
// and converted once.
constexpr KeySpec kKeys[] = {
    // General keys.
    Text("FontName", "", &T::FontName),
    Number("FontSize", "8", &T::FontSize),
    Number("FontCharset", "1", &T::FontCharset),
    Text("HelpFile", "Mivo.Hlp", &T::HelpFile),
    Number("LangSevrIdBase", "1000", &T::LangSevrIdBase),
    Text("Warning", "Warning", &T::Warning),
    Text("Information", "Information", &T::Information),
    Text("Error", "Error", &T::Error),
    Text("NormalTplList", "Normal", &T::NormalTplList),
    // Backup messages.
    Text("BackupComplete", "Backup <%s> complete!", &T::BackupComplete),
    Text("BackupCancel", "Backup <%s> is cancelled!", &T::BackupCancel),
    Text("BackupError", "Backup <%s> error!", &T::BackupError),
    Text("VolPause", "Please insert disk [%d], then press <OK> to continue backup <%s>.",
         &T::VolPause),
    Text("BackupLeftOut", "Backup <%s> did not save %s of its files and folders as they were: %s",
         &T::BackupLeftOut),
    Text("BackupRunning", "Backup <%s> is running already: this run does not start.",
         &T::BackupRunning),
    // Self-restoring archives.
    Text("SelfRest_Caption", "Ombrel (Self-Restore)", &T::SelfRest_Caption),
    Text("SelfRest_Title", "Ombrel (Self-Restore)", &T::SelfRest_Title),
    Text("SelfRest_Modify", "Self-Restore archive is corrupted!", &T::SelfRest_Modify),
    Text("SelfRest_Desc1", "Ombrel Self-Restore Archive", &T::SelfRest_Desc1),
    Text("SelfRest_Info1", "Backup Information:", &T::SelfRest_Info1),
    Text("SelfRest_Task1", "Task Name:", &T::SelfRest_Task1),
    Text("SelfRest_Time1", "Backup Time:", &T::SelfRest_Time1),
    Text("SelfRest_Pwrd1", "Pass&word:", &T::SelfRest_Pwrd1),
    Text("SelfRest_Comm1", "Co&mment", &T::SelfRest_Comm1),
    Text("SelfRest_File2", "Select Restore Files", &T::SelfRest_File2),
    Text("SelfRest_Alls2", "&Select All", &T::SelfRest_Alls2),
    Text("SelfRest_Clrs2", "Clear A&ll", &T::SelfRest_Clrs2),
    Text("SelfRest_Mode2", "Restore &Mode:", &T::SelfRest_Mode2),
    Text("SelfRest_SAll2", "All Files", &T::SelfRest_SAll2),
    Text("SelfRest_SDel2", "No Overwrite", &T::SelfRest_SDel2),
    Text("SelfRest_SNew2", "Newer Files", &T::SelfRest_SNew2),
    Text("SelfRest_SExi2", "Existing Files", &T::SelfRest_SExi2),
    Text("SelfRest_SExN2", "Existing Newer Files", &T::SelfRest_SExN2),
    Text("SelfRest_Path3", "Select Restore Flder", &T::SelfRest_Path3),
    Text("SelfRest_Orgi3", "&Original Flder", &T::SelfRest_Orgi3),
    Text("SelfRest_NewP3", "N&ew Flder:", &T::SelfRest_NewP3),
    Text("SelfRest_Brow3", "&Browse...", &T::SelfRest_Brow3),
    Text("SelfRest_Dirs3", "Select restore Flder", &T::SelfRest_Dirs3),
    Text("SelfRest_Full3", "Restore &Full Path", &T::SelfRest_Full3),
    Text("SelfRest_Exec4", "Start Restore", &T::SelfRest_Exec4),
    Text("SelfRest_File4", "Backup archive:", &T::SelfRest_File4),
    Text("SelfRest_Task4", "Task Name:", &T::SelfRest_Task4),
    Text("SelfRest_Time4", "Backup Time:", &T::SelfRest_Time4),
    Text("SelfRest_Rest4", "Restore File:", &T::SelfRest_Rest4),
    Text("SelfRest_Prev0", "&Previous", &T::SelfRest_Prev0),
    Text("SelfRest_Next0", "&Next", &T::SelfRest_Next0),
    Text("SelfRest_Rest0", "&Restore", &T::SelfRest_Rest0),
    Text("SelfRest_Help0", "&Help", &T::SelfRest_Help0),
    Text("SelfRest_Canc0", "&Cancel", &T::SelfRest_Canc0),
    Text("SelfRest_Comp0", "Restore complete.", &T::SelfRest_Comp0),
    Text("SelfRest_Errs0", "Restore error!", &T::SelfRest_Errs0),
    Text("SelfRest_Disk0", "Please insert disk [%d], then press <OK> to continue.",
         &T::SelfRest_Disk0),
    Text("SelfRest_PwEr0", "Incorrect password!", &T::SelfRest_PwEr0),
    // FTP status words.
    Text("FtpTran_Resolving", "Resolving hostname", &T::FtpTran_Resolving),
    Text("FtpTran_Connecting", "Connecting to", &T::FtpTran_Connecting),
    Text("FtpTran_Connected", "Connected", &T::FtpTran_Connected),
    Text("FtpTran_Disconnecting", "Disconnecting", &T::FtpTran_Disconnecting),
    Text("FtpTran_Disconnected", "Disconnected", &T::FtpTran_Disconnected),
    Text("FtpTran_Transfer", "Transferring", &T::FtpTran_Transfer),
    Text("FtpTran_Complete", "Transfer complete", &T::FtpTran_Complete),
    Text("FtpTran_Established", "Connection established", &T::FtpTran_Established),
    Text("FtpTran_Abort", "Transfer aborted", &T::FtpTran_Abort),
    Text("FtpTran_Speed", "Speed:", &T::FtpTran_Speed),
    Text("FtpTran_Remain", "Remaining:", &T::FtpTran_Remain),
    Text("FtpTran_KBpS", "KB/s", &T::FtpTran_KBpS),
    // Service texts.
    Text("ServiceName", "Ombrel Service", &T::ServiceName),
    Text("ServiceHint", "Ombrel Service", &T::ServiceHint),
    Text("ServiceLog", "Ombrel Service", &T::ServiceLog),
    Text("ServiceStart", "Start", &T::ServiceStart),
    Text("ServicePause", "Pause", &T::ServicePause),
    Text("ServiceContinue", "Continue", &T::ServiceContinue),
    Text("ServiceStop", "Stop", &T::ServiceStop),
    Text("ServiceShutdown", "Shutdown", &T::ServiceShutdown),
    Text("ServiceRun", "Running", &T::ServiceRun),
    Text("ServiceBackuping", "Doing Backup", &T::ServiceBackuping),
    Text("ServiceUploading", "Uploading", &T::ServiceUploading),
    // Console button and tray-menu captions.
    Text("ServiceMenuReload", "&Reload...", &T::ServiceMenuReload),
    Text("ServiceMenuPause", "&Pause", &T::ServiceMenuPause),
    Text("ServiceMenuMivo", "&Ombrel...", &T::ServiceMenuMivo),
    Text("ServiceMenuContinue", "&Continue", &T::ServiceMenuContinue),
    Text("ServiceMenuManager", "&Manager...", &T::ServiceMenuManager),
    Text("ServiceMenuConsole", "C&onsole...", &T::ServiceMenuConsole),
    Text("ServiceMenuHelp", "&Help...", &T::ServiceMenuHelp),
    Text("ServiceMenuStop", "&Stop", &T::ServiceMenuStop),
    // Console window texts.
    ConsoleText("Caption", "Ombrel Service Console", &C::Caption),
    ConsoleText("CapFontName", "Impact", &C::CapFontName),
    ConsoleNumber("CapFontSize", "18", &C::CapFontSize),
    ConsoleNumber("CapFontCharset", "1", &C::CapFontCharset),
    ConsoleText("fMang_labCaption", "Ombrel Service", &C::fMang_labCaption),
    ConsoleText("fMang_labVersion", "Version 2.3", &C::fMang_labVersion),
    ConsoleText("fMang_labBuild", "Build:", &C::fMang_labBuild),
    ConsoleText("fMang_labAuthor", "Author:", &C::fMang_labAuthor),
    ConsoleText("fMang_labTranslator", "Translator:", &C::fMang_labTranslator),
    ConsoleText("fMang_labMail", "E-Mail:", &C::fMang_labMail),
    ConsoleText("fMang_labHome", "Home:", &C::fMang_labHome),
    ConsoleText("fMang_labCopyright", "Copyright (C) 2001-2004 Ombrel Software. All rights reserved.",
                &C::fMang_labCopyright),
    ConsoleText("fMang_btnOk", "&OK", &C::fMang_btnOk),
    ConsoleText("Translator", "", &C::Translator),
};

// Must be spelled exactly as in kKeys: ReadLanguageTexts compares it with ==, while the lookups by
// name ignore case.
constexpr std::string_view kNormalTplListKey = "NormalTplList";

// The sizes are compared first because std::equal is given no end for the second range and would
// read past a shorter `b`. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which bytes above 127 may be as plain char.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A default that does not parse as an integer counts as 0; "1000" gives 1000.
int DefaultNumber(std::string_view text) {
  return ini::ParseProfileInteger(text).value_or(0);
}

// Integer keys accept decimal and hexadecimal ("0x", "0X", "$"); anything else gives the default.
int ReadNumber(const ProfileFile& language, std::string_view section, const KeySpec& key) {
  return language.ReadInteger(section, key.name, DefaultNumber(key.defaultValue),
                              /*allowDollarHex=*/true);
}

// Being local to the function, the mutex is built on first use, so a call made while other globals
// are still being initialised finds it ready.
std::mutex& CurrentMutex() {
  static std::mutex mutex;
  return mutex;
}

// The slot starts with a default-constructed set instead of null, so CurrentTexts has something to
// return before the first LoadLanguage. The reference may be used only while CurrentMutex is held.
std::shared_ptr<const LanguageTexts>& CurrentSlot() {
  static std::shared_ptr<const LanguageTexts> current = std::make_shared<const LanguageTexts>();
  return current;
}

}  // namespace

// Integer keys have no text to point at, so "CapFontSize" gives nullopt just as an unknown name
// does. The view refers to this object's own string and must not outlive it.
std::optional<std::string_view> ConsoleWindowTexts::Find(std::string_view key) const {
  for (const KeySpec& spec : kKeys) {
    if (spec.consoleText != nullptr && SameText(spec.name, key)) return this->*spec.consoleText;
  }
  return std::nullopt;
}

// Covers the general and the console texts. A matching integer key such as "FontSize" passes both
// tests below, and the search then ends in nullopt. For a set obtained from CurrentTexts, keep the
// shared pointer for as long as the view is in use.
std::optional<std::string_view> LanguageTexts::Find(std::string_view key) const {
  for (const KeySpec& spec : kKeys) {
    if (!SameText(spec.name, key)) continue;
    if (spec.text != nullptr) return this->*spec.text;
    if (spec.consoleText != nullptr) return consoleWindow_.*spec.consoleText;
  }
  return std::nullopt;
}

// An unknown key and a key with an empty value look the same here; callers that must tell them
// apart need Find.
std::string_view LanguageTexts::Get(std::string_view key) const {
  return Find(key).value_or(std::string_view());
}

// The list is built once, on the first call, and not changed afterwards, which keeps the returned
// span valid.
std::span<const LanguageKey> LanguageKeys() {
  static const std::vector<LanguageKey> keys = [] {
    std::vector<LanguageKey> list;
    for (const KeySpec& spec : kKeys) {
      // The first flag marks integer keys, the second console window keys: "FontSize" gets true
      // and false, "Caption" false and true, "CapFontSize" true and true.
      list.push_back({spec.name, spec.defaultValue,
                      spec.number != nullptr || spec.consoleNumber != nullptr,
                      spec.consoleText != nullptr || spec.consoleNumber != nullptr});
    }
    return list;
  }();
  return keys;
}

// Every key is read with its own default, so a section that translates only some keys yields a
// complete set, with built-in texts in the gaps.
LanguageTexts ReadLanguageTexts(const ProfileFile& settings, const ProfileFile& language,
                                std::string_view programFolder) {
  LanguageTexts texts;
  texts.LanguageName =
      settings.ReadString(kSettingsSection, kSettingsLanguageKey, kDefaultLanguage);
  // A reference into `texts` is fine during the loop because no entry of kKeys has LanguageName as
  // its target.
  const std::string& section = texts.LanguageName;
  for (const KeySpec& spec : kKeys) {
    if (spec.text != nullptr) {
      // The list of normal templates is kept in one place for every language.
      std::string_view from = spec.name == kNormalTplListKey ? kDefaultLanguage : section;
      texts.*spec.text = language.ReadString(from, spec.name, spec.defaultValue);
    } else if (spec.number != nullptr) {
      texts.*spec.number = ReadNumber(language, section, spec);
    } else if (spec.consoleText != nullptr) {
      texts.consoleWindow_.*spec.consoleText =
          language.ReadString(section, spec.name, spec.defaultValue);
    } else {
      // Reached only by entries with a consoleNumber; an entry without any target would end up
      // here with a null member pointer.
      texts.consoleWindow_.*spec.consoleNumber = ReadNumber(language, section, spec);
    }
  }
  // Has to follow the loop, which fills HelpFile. The parts are simply joined, so the folder must
  // end in a separator: "C:/Mivo/" and "Mivo.Hlp" give "C:/Mivo/Mivo.Hlp".
  texts.HelpFilePath = std::string(programFolder) + texts.HelpFile;
  return texts;
}

// The new set is complete before the lock is taken, so readers never wait for file access, and an
// exception while reading leaves the current set in place.
std::shared_ptr<const LanguageTexts> LoadLanguage(std::string_view programFolder) {
  const std::string folder(programFolder);
  const ProfileFile settings = ProfileFile::Load(folder + std::string(kSettingsFileName));
  const ProfileFile language = ProfileFile::Load(LanguageFilePathIn(folder));
  auto texts = std::make_shared<const LanguageTexts>(
      ReadLanguageTexts(settings, language, programFolder));
  std::shared_ptr<const LanguageTexts> previous;
  {
    std::lock_guard<std::mutex> lock(CurrentMutex());
    // `texts` is copied into the slot, so the caller gets the very set it loaded even if another
    // load replaces it at once.
    previous = std::exchange(CurrentSlot(), texts);
  }
  // `previous` is released here, outside the lock: the last reader of an old set frees it.
  return texts;
}

// The copy is made under the lock, so its reference is counted before a load can drop the slot's
// own. Two calls may return different sets; take one pointer for texts that belong together.
std::shared_ptr<const LanguageTexts> CurrentTexts() {
  std::lock_guard<std::mutex> lock(CurrentMutex());
  return CurrentSlot();
}

std::string LanguageFilePathIn(std::string_view programFolder) {
  return std::string(programFolder) + std::string(kLanguageFileName);
}

bool WriteLanguageFileIfMissing(const std::string& languageFilePath) {
  std::error_code error;
  // Any entry of that name counts as existing, a dangling symbolic link included.
  const auto status = std::filesystem::symlink_status(platform::PathFromUtf8(languageFilePath), error);
  // The type is tested before the error because a missing path may set `error` as well; the other
  // order could turn the ordinary case of an absent file into an exception.
  if (status.type() != std::filesystem::file_type::not_found) {
    if (error) {
      throw std::runtime_error("Cannot check the language file " + languageFilePath + ": " +
                               error.message());
    }
    // An existing file is left untouched, so edited texts survive.
    return false;
  }
  SaveResourceToFile(kLanguageResourceType, kLanguageResourceName, languageFilePath);
  return true;
}

std::string FontNameToApply(std::string_view languageFontName, std::string_view current) {
  constexpr std::size_t kMaxFontName = 31;
  // An empty name, the built-in default of FontName, means the language asks for no font, and the
  // current one is returned uncut.
  if (languageFontName.empty()) return std::string(current);
  return std::string(languageFontName.substr(0, kMaxFontName));
}

// Fills "%s", "%d" and "%u" in either case, optionally with an index. The arguments are strings
// already, so the letter converts nothing. "Backup <%s> complete!" with "Docs" gives "Backup
// <Docs> complete!", and "%1:s of %0:s" with "a" and "b" gives "b of a".
std::string FormatTextArgs(std::string_view format, std::span<const std::string> args) {
  std::string out;
  out.reserve(format.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    // A doubled sign yields one "%" and uses up no argument.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // "%" [index ":"] type
    std::size_t j = i + 1;
    std::optional<std::size_t> index;
    std::size_t digits = j;
    while (digits < format.size() && std::isdigit(static_cast<unsigned char>(format[digits]))) {
      ++digits;
    }
    // Digits count as an index only with a colon after them. At most four are accepted, which
    // keeps std::stoul at 9999 or below, so it cannot overflow. In "%5d" `j` stays on the "5",
    // which is no type letter, and the text is kept as written.
    if (digits > j && digits < format.size() && format[digits] == ':' && digits - j <= 4) {
      index = std::stoul(std::string(format.substr(j, digits - j)));
      j = digits + 1;
    }
    const bool known = j < format.size() && (format[j] == 's' || format[j] == 'd' ||
                                             format[j] == 'u' || format[j] == 'S' ||
                                             format[j] == 'D' || format[j] == 'U');
    const std::size_t argument = index.value_or(next);
    // Only the "%" is copied; the characters after it go through the loop as ordinary text, and
    // `next` does not move. "%s and %s" with the single argument "A" gives "A and %s".
    if (!known || argument >= args.size()) {
      out += c;  // left as it stands
      ++i;
      continue;
    }
    // The argument goes straight to the output and is not scanned again, so a "%s" inside a task
    // name stays as it is.
    out += args[argument];
    // An index also moves the position for later placeholders: "%1:s %s" with "a", "b" and "c"
    // gives "b c".
    next = argument + 1;
    i = j + 1;
  }
  return out;
}

}  // namespace ombrel
