// The language texts: every text the service shows, logs or hands on to a self-restoring archive,
// read from the language file MivoSvr.lng in the program folder, from the section that the
// front-end's settings file Mivo.Ini names ([Common] Language, "English" when missing). Every key
// has a built-in English default that applies when the key is absent from that section.
//
// Thread-safety: a LanguageTexts is immutable once built. LoadLanguage builds a complete new set
// and swaps it in whole; CurrentTexts() hands out the set in use, which stays valid for as long as
// the caller holds the pointer, so a reader sees the old set or the new one, never a mix. Both may
// be called from any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ini/Profile.h"

namespace ombrel {

inline constexpr std::string_view kLanguageFileName = "MivoSvr.lng";
inline constexpr std::string_view kSettingsFileName = "Mivo.Ini";
inline constexpr std::string_view kSettingsSection = "Common";
inline constexpr std::string_view kSettingsLanguageKey = "Language";
inline constexpr std::string_view kDefaultLanguage = "English";
// The shipped language file, as the program's resource of this type and name.
inline constexpr std::string_view kLanguageResourceType = "LNGFILE";
inline constexpr std::string_view kLanguageResourceName = "LANG";

// The console window's own texts. The console applies them straight into its controls after its
// own load; they come from the same section and the same reading of the file as the other texts.
struct ConsoleWindowTexts {
  std::string Caption;           // window title
  std::string CapFontName;       // font of the large caption in the about panel
  int CapFontSize = 0;           // its size in points
  int CapFontCharset = 0;        // its character set (the console uses the low 8 bits)
  std::string fMang_labCaption;  // the large caption
  std::string fMang_labVersion;
  std::string fMang_labBuild;
  std::string fMang_labAuthor;
  std::string fMang_labTranslator;
  std::string fMang_labMail;
  std::string fMang_labHome;
  std::string fMang_labCopyright;
  std::string fMang_btnOk;  // the shipped file spells the key fMang_btnOK; keys match in any case
  std::string Translator;   // value of the translator row

  // The text of `key` (any case), or nothing when `key` is not one of the string keys above.
  std::optional<std::string_view> Find(std::string_view key) const;
};

// One complete set of texts. Members carry the names of the language file's keys. Before the
// first load every text is empty and every number 0.
struct LanguageTexts {
  std::string LanguageName;  // the section in use, as Mivo.Ini spells it
  std::string HelpFilePath;  // program folder + HelpFile

  // General keys.
  std::string FontName;  // empty: the console keeps its design font (see FontNameToApply)
  int FontSize = 0;
  int FontCharset = 0;
  std::string HelpFile;
  int LangSevrIdBase = 0;  // base of every event-log event number
  std::string Warning;
  std::string Information;
  std::string Error;
  std::string NormalTplList;  // always from [English]

  // Backup messages; %s is the task name, %d the disk number (see FormatText).
  std::string BackupComplete;
  std::string BackupCancel;
  std::string BackupError;
  std::string VolPause;
  std::string BackupLeftOut;  // %s the task, %s how many, %s the first of them with their reasons
  std::string BackupRunning;   // a start refused while a run of the task goes on

  // Texts handed to self-restoring archives.
  std::string SelfRest_Caption;
  std::string SelfRest_Title;
  std::string SelfRest_Modify;
  std::string SelfRest_Desc1;
  std::string SelfRest_Info1;
  std::string SelfRest_Task1;
  std::string SelfRest_Time1;
  std::string SelfRest_Pwrd1;
  std::string SelfRest_Comm1;
  std::string SelfRest_File2;
  std::string SelfRest_Alls2;
  std::string SelfRest_Clrs2;
  std::string SelfRest_Mode2;
  std::string SelfRest_SAll2;
  std::string SelfRest_SDel2;
  std::string SelfRest_SNew2;
  std::string SelfRest_SExi2;
  std::string SelfRest_SExN2;
  std::string SelfRest_Path3;
  std::string SelfRest_Orgi3;
  std::string SelfRest_NewP3;
  std::string SelfRest_Brow3;
  std::string SelfRest_Dirs3;
  std::string SelfRest_Full3;
  std::string SelfRest_Exec4;
  std::string SelfRest_File4;
  std::string SelfRest_Task4;
  std::string SelfRest_Time4;
  std::string SelfRest_Rest4;
  std::string SelfRest_Prev0;
  std::string SelfRest_Next0;
  std::string SelfRest_Rest0;
  std::string SelfRest_Help0;
  std::string SelfRest_Canc0;
  std::string SelfRest_Comp0;
  std::string SelfRest_Errs0;
  std::string SelfRest_Disk0;
  std::string SelfRest_PwEr0;

  // FTP status words.
  std::string FtpTran_Resolving;
  std::string FtpTran_Connecting;
  std::string FtpTran_Connected;
  std::string FtpTran_Disconnecting;
  std::string FtpTran_Disconnected;
  std::string FtpTran_Transfer;
  std::string FtpTran_Complete;
  std::string FtpTran_Established;
  std::string FtpTran_Abort;
  std::string FtpTran_Speed;
  std::string FtpTran_Remain;
  std::string FtpTran_KBpS;

  // Service texts. ServicePause is both the pause event's word and the paused status text.
  std::string ServiceName;
  std::string ServiceHint;
  std::string ServiceLog;
  std::string ServiceStart;
  std::string ServicePause;
  std::string ServiceContinue;
  std::string ServiceStop;
  std::string ServiceShutdown;
  std::string ServiceRun;
  std::string ServiceBackuping;
  std::string ServiceUploading;

  // Console button and tray-menu captions.
  std::string ServiceMenuReload;
  std::string ServiceMenuPause;
  std::string ServiceMenuMivo;
  std::string ServiceMenuContinue;
  std::string ServiceMenuManager;
  std::string ServiceMenuConsole;
  std::string ServiceMenuHelp;
  std::string ServiceMenuStop;

  // The console window's texts (Caption, CapFontName, ..., fMang_btnOk, Translator).
  const ConsoleWindowTexts& ConsoleWindow() const { return consoleWindow_; }

  // The text of `key` (any case, console window keys included), or nothing when `key` names no
  // text (the integer keys are members only).
  std::optional<std::string_view> Find(std::string_view key) const;
  // The text of `key`; the empty text when `key` names no text.
  std::string_view Get(std::string_view key) const;

 private:
  friend LanguageTexts ReadLanguageTexts(const ini::ProfileFile&, const ini::ProfileFile&,
                                         std::string_view);
  ConsoleWindowTexts consoleWindow_;
};

// A key of the language file with its built-in default, in the order of the shipped file.
struct LanguageKey {
  std::string_view name;
  std::string_view defaultValue;
  bool isInteger = false;
  bool consoleWindow = false;  // read by the console window (ConsoleWindowTexts)
};
// Every key that the service reads from the language file.
std::span<const LanguageKey> LanguageKeys();

// Builds a text set from the parsed settings file (Mivo.Ini) and language file. Never fails:
// missing files, sections and keys give the defaults.
LanguageTexts ReadLanguageTexts(const ini::ProfileFile& settings,
                                const ini::ProfileFile& language,
                                std::string_view programFolder);

// Reads `programFolder` + "Mivo.Ini" and `programFolder` + "MivoSvr.lng" (each once) and makes the
// result the current text set. `programFolder` ends in "/". Never fails. Returns the new set.
std::shared_ptr<const LanguageTexts> LoadLanguage(std::string_view programFolder);

// The text set in use; never null.
std::shared_ptr<const LanguageTexts> CurrentTexts();

// `programFolder` + "MivoSvr.lng".
std::string LanguageFilePathIn(std::string_view programFolder);

// Writes the shipped language file to `languageFilePath` when no file of that name exists; an
// existing file is never touched. Returns whether it wrote the file. Throws std::runtime_error
// with the path when the file cannot be written.
bool WriteLanguageFileIfMissing(const std::string& languageFilePath);

// The font name the console applies: `current` when the language's FontName is empty, otherwise
// the language's name cut to 31 characters.
std::string FontNameToApply(std::string_view languageFontName, std::string_view current);

// Fills the placeholders of a language text: each "%s", "%d" or "%u" takes the next argument,
// "%N:s" (and d, u) argument N counting from 0, "%%" gives "%". A placeholder without an argument,
// or any other "%" sequence, stays as it stands, so a mistyped translation cannot break a message.
std::string FormatTextArgs(std::string_view format, std::span<const std::string> args);

template <typename... Args>
std::string FormatText(std::string_view format, const Args&... args) {
  auto text = [](const auto& arg) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(arg)>>) {
      return std::to_string(arg);
    } else {
      return std::string(arg);
    }
  };
  const std::vector<std::string> values{text(args)...};
  return FormatTextArgs(format, values);
}

}  // namespace ombrel
