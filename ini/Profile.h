// Profile (INI) files with the rules of the Windows private-profile functions, which the task
// file, the language file and the front-end's settings file rely on.
//
// Reading: section and key names compare without regard to case; blanks around key names and
// values are dropped; a value enclosed in a pair of double or single quotes loses them; of two
// lines with the same key the first wins; values are read up to kMaxValueLength characters.
// A missing or unreadable file reads as an empty one. Lines without "=" (and lines starting with
// ";") are not keys: reads skip them and writes keep them. A section that appears again
// continues the first one of that name: its keys are found after the first one's, and the
// name is listed once, where it first appears. Keys before the first section belong to none.
// A UTF-8 byte-order mark in front of the first line is read past (and kept by writes); blanks
// are space, tab, vertical tab and Ctrl-Z. A section name runs to the last "]" of its line; a
// line "[name" without "]" is no section, and "[]" names none (its keys belong to none).
// A file in UTF-16 or with CR-only line ends reads as empty; Problem() says so.
//
// Writing: one key at a time, replaced in place or added (with its section when missing), every
// other byte of the file kept; atomic and serialised by the file's lock (platform/ProfileFiles.h).
//
// Thread-safety: a ProfileFile is immutable after Load/Parse and may be read from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ProfileFiles.h"
#include "platform/Status.h"

namespace ombrel::ini {

using platform::Status;
using platform::StatusOr;

class ProfileFile {
 public:
  static constexpr std::size_t kMaxValueLength = 2047;
  // Section names are enumerated, each with a terminating zero byte, as far as they fit here.
  static constexpr std::size_t kSectionNamesBufferSize = 16384;

  // Reads and parses the file once.
  static ProfileFile Load(const std::string& path);
  static ProfileFile Parse(std::string_view text);

  // The value of `key` in `section`, or `fallback` when the section or the key is missing.
  // A key present with an empty value gives the empty text.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;
  // The value as written in the file, outer quotes kept (ReadString takes off a pair of matching
  // quotes around the whole value), or `fallback`.
  std::string ReadRawString(std::string_view section, std::string_view key, std::string_view fallback) const;
  // The value as an integer: decimal, optionally signed, or hexadecimal after "0x"/"0X" (and
  // after "$" when `allowDollarHex`). Missing, empty or not a number: `fallback`.
  int ReadInteger(std::string_view section, std::string_view key, int fallback,
                  bool allowDollarHex = false) const;
  // Whether the key is present in the section.
  bool HasKey(std::string_view section, std::string_view key) const;
  // Whether a section of that name is present.
  bool HasSection(std::string_view section) const { return FindSection(section) != nullptr; }
  // The name of the section as the file spells it (names compare without regard to case), or
  // nothing when there is no such section.
  std::optional<std::string> SectionName(std::string_view section) const;
  // Section names in file order, as far as they fit into kSectionNamesBufferSize.
  std::vector<std::string> SectionNames() const;
  // Why the text cannot be read as its writer meant (UTF-16, CR-only line ends), or empty.
  const std::string& Problem() const { return problem_; }
  // What Load did to read the file as meant, for the event log: a file that is not UTF-8 is read
  // in the ANSI code page. Empty when it is UTF-8.
  const std::string& Note() const { return note_; }

 private:
  struct Entry {
    std::string key;
    std::string value;
    std::string raw;  // as written, quotes kept
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> firstEntry;  // lower-case key -> entries index
  };
  const Section* FindSection(std::string_view name) const;
  const Entry* FindEntry(std::string_view section, std::string_view key) const;
  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t> sectionIndex_;  // lower-case name -> sections_ index
  std::string problem_;
  std::string note_;
};

// What keeps a profile text from being read as meant: a UTF-16 text (or one holding zero
// bytes), or CR-only line ends; empty when there is nothing to say.
std::string DescribeProfileTextProblem(std::string_view text);

// Parses an integer by the rules of ProfileFile::ReadInteger; nothing when it is not a number.
std::optional<int> ParseProfileInteger(std::string_view text, bool allowDollarHex = false);

// The text with one key written: the first line of `key` in a section named `section` is
// replaced by "key=value"; else the line is added after the last key of the first such section;
// else the section is appended with the key. Every other byte stays as it was; the text's line
// ends (CR LF or LF) are used for added lines. Fails when a name is empty or a name or the value
// holds a line break (or the key a "="), which the file could not keep, and when the text reads as
// empty for a Problem() (UTF-16, zero bytes, CR-only line ends).
StatusOr<std::string> EditProfileText(std::string_view text, std::string_view section,
                                      std::string_view key, std::string_view value);

// Writes one key of the profile file at `path`, creating the file when missing.
// Atomic and durable, under the file's lock, as platform::UpdateProfileText writes.
Status WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value);

// One key and its new value, for WriteProfileStrings.
struct ProfileKeyValue {
  std::string key;
  std::string value;
};

// The text with the keys written one after the other by EditProfileText.
StatusOr<std::string> EditProfileKeys(std::string_view text, std::string_view section,
                                      const std::vector<ProfileKeyValue>& keys);

// Writes several keys of one section in a single atomic, durable write, in the order given, as
// that many calls of WriteProfileString would. Nothing is written when any key cannot be.
Status WriteProfileStrings(const std::string& path, std::string_view section,
                           const std::vector<ProfileKeyValue>& keys);

}  // namespace ombrel::ini
