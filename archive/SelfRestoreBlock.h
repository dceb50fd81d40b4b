// The language block of a self-restoring archive's title. The backup job's title is
// "|task|time|password|comment|"; a self-restoring archive adds either one more "|" (English: an
// empty fifth field) or these 48 items, each followed by its separator, so that the restore
// program in front of the archive speaks the language of the service that wrote it.
//
// Items whose key starts with "SelfRest_", and Warning, Error and Information, are language texts;
// the others are filled by the writer as their comments say. `english` is what the restore program
// shows when the title carries no block (the texts of the shipped English language file).
//
// Thread-safety: constant data.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ombrel {

struct SelfRestoreItem {
  std::string_view key;
  std::string_view separator;
  std::string_view english;
};

// Keys of the items that are not language texts.
inline constexpr std::string_view kSelfRestoreLanguageName = "LanguageName";
inline constexpr std::string_view kSelfRestoreContactHome = "Contact_Home";  // a web address
inline constexpr std::string_view kSelfRestoreContactPage = "Contact_Page";  // a page on it
inline constexpr std::string_view kSelfRestoreContactMail = "Contact_Mail";  // an e-mail address
// FontName is a text; FontSize and FontCharset are written in decimal.

inline constexpr std::size_t kSelfRestoreItemCount = 48;
// Fields of the job's title before the block: task, time, password, comment.
inline constexpr std::size_t kTitleFieldCount = 4;

inline constexpr std::array<SelfRestoreItem, kSelfRestoreItemCount> kSelfRestoreItems = {{
    {kSelfRestoreLanguageName, "|", "English"},
    {"SelfRest_Caption", " - |", "Ombrel (Self-Restore)"},
    {"SelfRest_Info1", "|", "Backup Information"},
    {"SelfRest_Task1", "|", "Task Name:"},
    {"SelfRest_Time1", "|", "Backup Time:"},
    {"SelfRest_Pwrd1", "|", "Pass&word:"},
    {"SelfRest_Desc1", "|", "Ombrel Self-Restore Archive"},
    {"SelfRest_Comm1", "|", "Co&mment"},
    {kSelfRestoreContactHome, "|", ""},
    {kSelfRestoreContactPage, "|", ""},
    {kSelfRestoreContactMail, "|", ""},
    {"SelfRest_File2", "|", "Select Restore Files"},
    {"SelfRest_Alls2", "|", "&Select All"},
    {"SelfRest_Clrs2", "|", "Clear A&ll"},
    {"SelfRest_Mode2", "|", "Restore &Mode:"},
    {"SelfRest_SAll2", "|", "All Files"},
    {"SelfRest_SDel2", "|", "No Overwrite"},
    {"SelfRest_SNew2", "|", "Newer Files"},
    {"SelfRest_SExi2", "|", "Existing Files"},
    {"SelfRest_SExN2", "|", "Existing Newer Files"},
    {"SelfRest_Path3", "|", "Select Restore Folder"},
    {"SelfRest_Dirs3", "|", "Select restore Folder"},
    {"SelfRest_Orgi3", "|", "&Original Folder"},
    {"SelfRest_NewP3", "|", "N&ew Folder:"},
    {"SelfRest_Brow3", "|", "&Browse..."},
    {"SelfRest_Full3", "|", "Restore &Full Path"},
    {"SelfRest_Exec4", "|", "Start Restore"},
    {"SelfRest_File4", "|", "Backup Archive:"},
    {"SelfRest_Task4", "|", "Task Name:"},
    {"SelfRest_Time4", "|", "Backup Time:"},
    {"SelfRest_Rest4", "|", "Restore File:"},
    {"SelfRest_Prev0", "|", "&Previous"},
    {"SelfRest_Next0", "|", "&Next"},
    {"SelfRest_Rest0", "|", "&Restore"},
    {"SelfRest_Help0", "|", "&Help"},
    {"SelfRest_Canc0", "|", "&Cancel"},
    {"SelfRest_Comp0", "|", "Restore complete."},
    {"SelfRest_Errs0", "|", "Restore error!"},
    {"SelfRest_Disk0", "|", "Please insert disk [%d], then click <OK> to continue."},
    {"SelfRest_PwEr0", "|", "Incorrect password!"},
    {"SelfRest_Title", " - |", "Ombrel (Self-Restore)"},
    {"FontName", "|", "MS Sans Serif"},
    {"FontSize", "|", "8"},
    {"FontCharset", "|", "1"},
    {"Warning", "|", "Warning"},
    {"Error", "|", "Error"},
    {"Information", "|", "Information"},
    {"SelfRest_Modify", "|", "Self-Restore archive is corrupted!"},
}};

// A self-restoring sealed archive's title is encrypted with the rest of the archive, so its
// restore program could not ask for the password or refuse a wrong one in the archive's language.
// The job therefore also puts the block's text (as in the title, items and separators) at the end
// of the program part, just before the archive's start offset, in clear: the text, its byte length
// as a u32 (little-endian), then these 8 bytes. Written only when the block is (a language other
// than English); readers take at most kMaxCarriedTexts bytes of it.
inline constexpr std::string_view kCarriedTextsMagic = "ZARTEXTS";
inline constexpr std::size_t kMaxCarriedTexts = 65536;

// The index of `key` in kSelfRestoreItems; kSelfRestoreItemCount when it is none of them.
constexpr std::size_t SelfRestoreItemIndex(std::string_view key) {
  for (std::size_t k = 0; k < kSelfRestoreItems.size(); ++k) {
    if (kSelfRestoreItems[k].key == key) return k;
  }
  return kSelfRestoreItemCount;
}

}  // namespace ombrel
