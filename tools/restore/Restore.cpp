/*
 * Shows the texts of a self-restoring archive's program and runs its restore. RestoreTexts settles
 * its whole table of texts once, in the constructor, and PrintUsage looks them up by key.
 * RestoreEntries turns the chosen options into ExtractSettings, then pulls entry heads from the
 * reader and hands the selected ones to an EntryExtractor, which writes the files and keeps the
 * counts.
 */
#include "tools/restore/Restore.h"

#include <iostream>
#include <utility>

#include "archive/ShownText.h"
#include "platform/PathText.h"

namespace ombrel::restore {

RestoreTexts::RestoreTexts(const std::vector<std::string>& titleFields) {
  // Only an exact field count is taken as carrying the texts; with any other count every text
  // falls back to English, so the two sources never mix.
  fromArchive_ = titleFields.size() == kTitleFieldCount + kSelfRestoreItemCount;
  for (std::size_t k = 0; k < kSelfRestoreItemCount; ++k) {
    const SelfRestoreItem& item = kSelfRestoreItems[k];
    // The texts follow the title fields in the order of kSelfRestoreItems, the order Text relies
    // on when it indexes texts_.
    std::string text = fromArchive_ ? titleFields[kTitleFieldCount + k] : std::string(item.english);
    // The separator's text before its "|" belongs to the item (" - " after the captions).
    std::string_view extra = item.separator.substr(0, item.separator.size() - 1);
    if (fromArchive_ && !extra.empty() && text.ends_with(extra))
      text.resize(text.size() - extra.size());
    // Texts from the archive are shown on a terminal: their control characters are escaped.
    texts_.push_back(ShownText(WithoutAccessKey(text)));
  }
}

const std::string& RestoreTexts::Text(std::string_view key) const {
  // Static, so that the reference returned for an index beyond the table stays valid.
  static const std::string kNone;
  std::size_t index = SelfRestoreItemIndex(key);
  return index < texts_.size() ? texts_[index] : kNone;
}

std::string WithoutAccessKey(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '&') {
      // A doubled "&" stands for a real one: "A && B" gives "A & B", while "N&ew" gives "New".
      if (k + 1 < text.size() && text[k + 1] == '&') out.push_back('&'), ++k;
      continue;
    }
    out.push_back(text[k]);
  }
  return out;
}

// Replaces the first "%d" by hand instead of passing the text to printf, so any other "%" in it
// stays plain text.
std::string WithNumber(const std::string& format, int number) {
  std::size_t at = format.find("%d");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + std::to_string(number) + format.substr(at + 2);
}

namespace {

// "N&ew Folder:" as a label in running text: "New Folder".
std::string Label(const std::string& text) {
  return !text.empty() && text.back() == ':' ? text.substr(0, text.size() - 1) : text;
}

}  // namespace

void PrintUsage(const RestoreTexts& t, const std::string& program) {
  std::cout << "\n" << t.Text("SelfRest_Exec4") << ":\n"
            << "  " << program << " --restore\n      " << Label(t.Text("SelfRest_Orgi3")) << "\n"
            << "  " << program << " --to FOLDER [--names-only]\n      "
            << Label(t.Text("SelfRest_NewP3")) << " (" << Label(t.Text("SelfRest_Full3"))
            << ": without --names-only)\n"
            << "  --mode all|no-overwrite|newer|existing|existing-newer\n      "
            << Label(t.Text("SelfRest_Mode2")) << ": " << t.Text("SelfRest_SAll2") << ", "
            << t.Text("SelfRest_SDel2") << ", " << t.Text("SelfRest_SNew2") << ", "
            << t.Text("SelfRest_SExi2") << ", " << t.Text("SelfRest_SExN2") << "\n"
            << "  --file PATH (repeatable)\n      " << Label(t.Text("SelfRest_Rest4")) << "\n"
            << "  --test, --help\n";
}

namespace {

bool Selected(const std::string& name, const std::vector<std::string>& only) {
  if (only.empty()) return true;
  for (const std::string& wanted : only) {
    if (name == wanted) return true;
    // The match must end at a folder boundary: "home/ann" selects "home/ann/a.txt" but not
    // "home/annex".
    if (name.size() > wanted.size() && name.compare(0, wanted.size(), wanted) == 0 &&
        (wanted.back() == '/' || wanted.back() == '\\' || name[wanted.size()] == '/' ||
         name[wanted.size()] == '\\'))
      return true;
  }
  return false;
}

}  // namespace

ExtractCounts RestoreEntries(ArchiveReader& reader, const RestoreOptions& options) {
  ExtractSettings settings;
  settings.originalPlaces = options.root == "/";
  settings.root = platform::PathFromUtf8(options.root);
  settings.fullPath = options.fullPath;
  settings.mode = options.mode;
  settings.tempPrefix = ".restore-";
  settings.writeInThread = true;
  settings.refused = [](const ArchiveEntryHead& head, const std::string& reason) {
    std::cerr << ShownText(head.name) << ": " << ShownText(reason) << "\n";
  };
  EntryExtractor extractor(reader, std::move(settings));
  ArchiveEntryHead head;
  while (reader.NextEntry(head)) {
    // Entries passed over here never reach the extractor, so they appear in none of its counts.
    if (head.isFileList || !Selected(head.name, options.only)) continue;
    if (!extractor.Entry(head)) break;
  }
  // Needed after a data fault too: files already handed to the writer thread are still waited for
  // and counted. The counts are copied out before the extractor is destroyed.
  return extractor.Finish();
}

}  // namespace ombrel::restore
