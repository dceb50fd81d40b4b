#include "archive/SealedRestore.h"

#include <algorithm>
#include <random>
#include <vector>

#include "archive/RestorePath.h"
#include "platform/FileMetadata.h"
#include "platform/PathText.h"

namespace fs = std::filesystem;

namespace ombrel {

namespace {

platform::FileMetadata MetadataOf(const SealedEntryHead& head) {
  platform::FileMetadata meta;
  meta.kind = head.kind == kSealedFolder ? platform::FileMetadata::Kind::kFolder
              : head.kind == kSealedLink ? platform::FileMetadata::Kind::kSymlink
                                         : platform::FileMetadata::Kind::kRegular;
  meta.mode = head.mode;
  meta.uid = head.uid;
  meta.gid = head.gid;
  meta.user = head.user;
  meta.group = head.group;
  meta.modifiedNs = head.modifiedNs;
  meta.accessedNs = head.accessedNs;
  meta.attributes = head.attributes;
  return meta;
}

std::string TempName(const std::string& folder) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char text[32];
  std::snprintf(text, sizeof text, ".restore-%016llx", static_cast<unsigned long long>(random()));
  return RestoreInFolder(folder, text);
}

std::int64_t ModifiedNs(const std::string& path) {
  auto meta = platform::ReadMetadata(path);
  return meta.ok() ? meta->modifiedNs : 0;
}

class Restorer {
 public:
  Restorer(SealedArchiveReader& reader, const SealedRestoreSettings& settings, SealedRestoreCounts& counts)
      : reader_(reader), settings_(settings), counts_(counts) {}

  bool Run() {
    SealedEntryHead head;
    while (reader_.NextEntry(head)) {
      if (!Entry(head)) return false;
    }
    // Folders get their metadata last, deepest first: writing into a folder changes its times.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
      (void)platform::ApplyMetadata(it->first, it->second, owners_);
    return !reader_.fault();
  }

 private:
  bool Refuse(const SealedEntryHead& head, const std::string& reason) {
    ++counts_.refused;
    if (settings_.refused) settings_.refused(head, reason);
    return true;
  }

  // Makes the folders `parts` below `root` (texts), refusing (false) a link or a file on the way.
  // Paths are joined as texts and converted whole, so that a long one, or one holding a name
  // Windows takes only in the "\\?\" form ("name.", "CON"), gets that form as a whole.
  bool MakeFolders(const std::string& root, const std::vector<std::string>& parts, std::string& why) {
    std::string at = root;
    for (const std::string& part : parts) at = RestoreInFolder(at, part);
    // The entries of a folder follow each other: its path is walked once for them all. Only
    // this run changes what it made or checked, and it puts no link or file there.
    if (!checkedFolder_.empty() && at == checkedFolder_) return true;
    checkedFolder_.clear();
    // A refused entry leaves no folder behind (a name too long for the system fails only after
    // many of its folders were made).
    std::vector<fs::path> made;
    auto undo = [&] {
      std::error_code ec;
      for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ec);
      return false;
    };
    at = root;
    for (const std::string& part : parts) {
      at = RestoreInFolder(at, part);
      const fs::path path = platform::PathFromUtf8(at);
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(path, ec);
      if (fs::is_symlink(status)) {
        why = "a link stands on its way: " + at;
        return undo();
      }
      if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
          why = "a file stands on its way: " + at;
          return undo();
        }
        continue;
      }
      if (!fs::create_directory(path, ec) && ec) {
        why = "cannot make the folder " + at + ": " + ec.message();
        return undo();
      }
      made.push_back(path);
    }
    checkedFolder_ = at;
    return true;
  }

  bool Wanted(const SealedEntryHead& head, const std::string& target, bool exists) {
    switch (settings_.mode) {
      case rmNoOverwrite:
        return !exists;
      case rmNewer:
        return !exists || head.modifiedNs > ModifiedNs(target);
      case rmExisting:
        return exists;
      case rmExistingNewer:
        return exists && head.modifiedNs > ModifiedNs(target);
      default:
        return true;
    }
  }

  bool Entry(const SealedEntryHead& head) {
    // An entry that was not asked for is passed over: "skipped" counts only entries asked for
    // and left as they were (an existing file the mode keeps).
    if (settings_.selected && !settings_.selected(head)) return true;
    std::vector<std::string> components;
    std::string error;
    if (!RestoreComponents(head.name, components, error, true)) return Refuse(head, error);
    // A name stored relative to a folder (zar create -C) has no original place of its own: it
    // goes below the current folder then.
    std::string root;
    if (!settings_.originalPlaces) {
      root = platform::Utf8FromPath(settings_.root);
    } else if (IsRelativeEntryName(head.name)) {
      std::error_code ec;
      root = platform::Utf8FromPath(fs::current_path(ec));
      if (ec) return Refuse(head, "cannot tell the current folder: " + ec.message());
    } else {
      root = OriginalRestoreRoot(head.name, components);
    }
    if (settings_.fullPath && settings_.stripComponents > 0) {
      const auto strip = static_cast<std::size_t>(settings_.stripComponents);
      if (components.size() <= strip) return true;
      components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(strip));
    }
    if (!settings_.fullPath) {
      if (head.kind == kSealedFolder) {
        ++counts_.skipped;
        return true;
      }
      components.erase(components.begin(), components.end() - 1);
    }
    std::string leaf;
    if (head.kind != kSealedFolder) {
      leaf = components.back();
      components.pop_back();
    }
    if (!MakeFolders(root, components, error)) return Refuse(head, error);
    // MakeFolders leaves the folder it made or found in checkedFolder_: for a folder the entry.
    const std::string folder = checkedFolder_;
    const std::string target = head.kind == kSealedFolder ? folder : RestoreInFolder(folder, leaf);
    if (head.kind == kSealedFolder) {
      folders_.emplace_back(target, MetadataOf(head));
      ++counts_.restored;
      return true;
    }
    std::error_code ec;
    fs::file_status status;
    bool exists = false;
    auto look = [&] {
      status = fs::symlink_status(platform::PathFromUtf8(target), ec);
      exists = fs::exists(status) || fs::is_symlink(status);
    };
    // A small file restored over whatever is there is read whole first: once its entry is
    // verified to its end, a target that does not exist yet is created under its own name
    // (exclusively, never through a link), and the target is looked at only when it exists.
    const bool whole = head.kind == kSealedFile && settings_.mode == rmAll;
    std::uint64_t bytes = 0;
    bool more = true;  // the entry may hold more data than read so far
    whole_.clear();
    if (whole) {
      while (whole_.size() <= kWholeFile && (more = reader_.ReadBlock(block_))) {
        whole_.insert(whole_.end(), block_.begin(), block_.end());
        bytes += block_.size();
        if (settings_.progress) settings_.progress(head, bytes);
      }
      if (reader_.fault()) return false;
      if (!more) {
        auto created = platform::CreateRestoredFile(target);
        if (created.ok()) {
          std::unique_ptr<platform::RestoredFile> file = std::move(*created);
          auto written = file->Write(whole_.data(), whole_.size());
          const bool closed =
              (written.ok() ? file->CloseWithMetadata(MetadataOf(head), owners_) : file->Close()).ok();
          file.reset();
          if (!written.ok() || !closed) {
            (void)platform::RemoveFile(target);
            return Refuse(head, !written.ok() ? written.message() : "cannot write " + target);
          }
          counts_.bytes += bytes;
          ++counts_.restored;
          return true;
        }
        // Something is there (or the folder refuses the file): the ordinary way below decides.
      }
      look();
    } else {
      look();
      if (!Wanted(head, target, exists)) {
        ++counts_.skipped;
        return true;
      }
    }
    if (fs::is_directory(status)) return Refuse(head, "a folder stands at " + target);
    const std::string temp = TempName(folder);
    if (head.kind == kSealedLink) {
      if (auto made = platform::MakeSymlink(head.linkTarget, temp); !made.ok())
        return Refuse(head, made.message());
      (void)platform::ApplyMetadata(temp, MetadataOf(head), owners_);
      if (auto renamed = platform::RenameReplacing(temp, target); !renamed.ok()) {
        (void)platform::RemoveFile(temp);
        return Refuse(head, renamed.message());
      }
      ++counts_.restored;
      return true;
    }
    auto created = platform::CreateRestoredFile(temp);
    if (!created.ok()) return Refuse(head, created.status().message());
    std::unique_ptr<platform::RestoredFile> file = std::move(*created);
    bool writeFailed = false;
    std::string writeError;
    if (!whole_.empty()) {
      if (auto written = file->Write(whole_.data(), whole_.size()); !written.ok()) {
        writeFailed = true;
        writeError = written.message();
      }
    }
    while (more && reader_.ReadBlock(block_)) {
      if (!writeFailed) {
        if (auto written = file->Write(block_.data(), block_.size()); !written.ok()) {
          writeFailed = true;
          writeError = written.message();
        }
      }
      bytes += block_.size();
      if (settings_.progress) settings_.progress(head, bytes);
    }
    // The metadata go on through the open file (no path walked again), and only on a file that
    // was read whole.
    const bool complete = !reader_.fault() && !writeFailed;
    const bool closed = (complete ? file->CloseWithMetadata(MetadataOf(head), owners_) : file->Close()).ok();
    file.reset();
    if (reader_.fault()) {
      (void)platform::RemoveFile(temp);
      return false;
    }
    if (writeFailed || !closed) {
      (void)platform::RemoveFile(temp);
      return Refuse(head, writeError.empty() ? "cannot write " + temp : writeError);
    }
    if (auto renamed = platform::RenameReplacing(temp, target); !renamed.ok()) {
      (void)platform::RemoveFile(temp);
      return Refuse(head, renamed.message());
    }
    counts_.bytes += bytes;
    ++counts_.restored;
    return true;
  }

  // The largest file read whole before it is written.
  static constexpr std::size_t kWholeFile = 1 << 20;

  SealedArchiveReader& reader_;
  const SealedRestoreSettings& settings_;
  SealedRestoreCounts& counts_;
  const bool owners_ = platform::CanRestoreOwners();
  std::vector<std::pair<std::string, platform::FileMetadata>> folders_;
  std::vector<std::uint8_t> block_;
  std::vector<std::uint8_t> whole_;  // a small file read whole, its buffer kept from file to file
  std::string checkedFolder_;  // the folder whose every part was last found (or made) a folder
};

}  // namespace

bool RestoreSealedArchive(SealedArchiveReader& reader, const SealedRestoreSettings& settings,
                          SealedRestoreCounts& counts) {
  Restorer restorer(reader, settings, counts);
  return restorer.Run();
}

}  // namespace ombrel
