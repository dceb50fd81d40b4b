// Feeds arbitrary bytes to the archive reader as one to four volumes (split at the separator
// "\n--volume--\n") and walks them the ways list, test and extract do, the file list as a stream;
// every name goes through the texts shown on a terminal and in JSON. Any crash, hang, leak or
// allocation out of proportion to the input is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveReader.h"
#include "archive/RestorePath.h"
#include "archive/ShownText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::string_view kSeparator = "\n--volume--\n";
  std::vector<std::string> volumes;
  while (volumes.size() < 3) {
    std::size_t at = rest.find(kSeparator);
    if (at == std::string_view::npos) break;
    volumes.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + kSeparator.size());
  }
  volumes.emplace_back(rest);

  MemoryVolumeSet set(std::move(volumes));
  ArchiveReader::Options options;
  if (mode & 1) options.password = "pw";
  if (mode & 2) options.listPassword = "7C3E91A54F08D2B6E1A9437C5D20F8B3";
  ArchiveReader reader(set, options);
  if (!reader.Open()) return 0;
  (void)SplitTitleFields(reader.header().title);
  auto checkShown = [](std::string_view text) {
    const std::string shown = ShownText(text);
    for (char c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    if (!IsValidUtf8(Utf8Text(text))) __builtin_trap();
  };
  checkShown(reader.header().title);
  ArchiveEntryHead head;
  std::vector<uint8_t> block;
  int k = 0;
  while (reader.NextEntry(head)) {
    std::vector<std::string> components;
    std::string error;
    (void)RestoreComponents(head.name, components, error);
    (void)DosTimeText(head.timeStamp);
    checkShown(head.name);
    switch (((mode >> 2) + k++) & 3) {
      case 0:
        if (head.isFileList) {
          uint64_t handed = 0;
          reader.ReadFileList([&](const FileListItem& item, std::string_view line) {
            if (line.size() > ArchiveReader::kMaxFileListLine) __builtin_trap();
            if (++handed > static_cast<uint64_t>(reader.header().fileCount)) __builtin_trap();
            checkShown(item.path);
            return (mode & 16) == 0 || handed < 3;
          });
        } else {
          while (reader.ReadBlock(block)) {
            if (block.empty() || block.size() > ArchiveReader::kMaxBlockData) __builtin_trap();
          }
        }
        break;
      case 1: {
        std::optional<uint64_t> measured;
        reader.MeasureData(measured);
        break;
      }
      case 2:
        reader.ReadBlock(block);
        break;
      default:
        break;  // skipped by NextEntry
    }
  }
  if (reader.fault()) (void)reader.fault()->Describe();
  return 0;
}
