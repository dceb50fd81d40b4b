// The list password: the key of every archive's file-list entry, the same for every archive the
// backup job writes and known to every program that reads them. It is a setting whose default is
// kDefaultListPassword; the service and the tools may replace it at start (option or environment
// variable kListPasswordVariable) before any archive is written or read.
//
// Thread-safety: SetListPassword and ListPassword may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombrel {

// 32 upper-case hexadecimal characters.
inline constexpr std::string_view kDefaultListPassword = "7C3E91A54F08D2B6E1A9437C5D20F8B3";
inline constexpr std::string_view kListPasswordVariable = "OMBREL_LIST_PASSWORD";

// Whether `text` has the form of a list password: 32 upper-case hexadecimal characters.
bool IsValidListPassword(std::string_view text);

// The list password in effect: kDefaultListPassword until SetListPassword replaces it.
std::string ListPassword();
// Replaces the list password; false (nothing changed) when `text` has not its form.
bool SetListPassword(std::string_view text);

// The setting of a site: the list password from the environment variable kListPasswordVariable
// when it is set. False when it is set but has not the list password's form; the caller reports
// ListPasswordSettingError() and stops.
bool SetListPasswordFromEnvironment();
std::string ListPasswordSettingError();

}  // namespace ombrel
