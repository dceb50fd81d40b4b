#include "frontend/ArchiveManager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "archive/ListPassword.h"
#include "archive/RestorePath.h"
#include "frontend/RunHistory.h"
#include "frontend/SealedArchiveManager.h"
#include "job/ArchiveNaming.h"
#include "job/FtpUpload.h"
#include "net/FtpClient.h"
#include "platform/FileSystem.h"
#include "platform/PathText.h"
#include "ini/Profile.h"
#include "tasks/pStru.h"
#include "tools/common/Extract.h"

namespace ombrel {

namespace {

namespace fs = std::filesystem;
using ini::ProfileFile;

constexpr std::size_t kMaxArchives = 200;
constexpr std::size_t kMaxRefusals = 50;

ArchiveInfo Describe(const std::string& path, bool local) {
  ArchiveInfo info;
  info.path = path;
  info.local = local;
  if (!local) return info;
  std::error_code ec;
  auto status = fs::symlink_status(platform::PathFromUtf8(path), ec);
  if (ec || !fs::is_regular_file(status)) return info;
  info.exists = true;
  for (int k = 1; k <= ArchiveReader::kMaxVolumes; ++k) {
    const std::string volume = k == 1 ? path : ArchiveVolumePath(path, k);
    auto size = fs::file_size(platform::PathFromUtf8(volume), ec);
    if (ec) break;
    info.volumes = k;
    info.size += size;
  }
  // A volume missing in the middle of the set (a later one is there): the set cannot be read
  // past it. Gaps of more than a few volumes in a row are not looked for.
  for (int k = info.volumes + 2; k <= std::min(info.volumes + 9, ArchiveReader::kMaxVolumes); ++k) {
    if (fs::exists(platform::PathFromUtf8(ArchiveVolumePath(path, k)), ec)) {
      info.missingVolume = info.volumes + 1;
      break;
    }
  }
  auto time = fs::last_write_time(platform::PathFromUtf8(path), ec);
  if (!ec) {
    info.modified = LocalTimeText(std::chrono::file_clock::to_sys(time));
  }
  return info;
}

ArchiveReader::Options ReaderOptions(const std::string& password) {
  return ArchiveReader::Options{password, ListPassword(), 1};
}

ArchiveProblem ProblemOf(const ArchiveFault& fault) {
  ArchiveProblem problem;
  problem.message = fault.Describe();
  if (fault.code == 3 && fault.message.find("is missing") != std::string::npos) {
    problem.kind = ArchiveProblem::Kind::kVolume;
  } else if (IsDecodeFault(fault)) {
    problem.kind = ArchiveProblem::Kind::kPassword;
  } else {
    problem.kind = ArchiveProblem::Kind::kFault;
  }
  return problem;
}

// The first compressed block decides whether the password fits, before anything is written.
std::optional<ArchiveProblem> CheckArchivePassword(const std::string& path, const std::string& password) {
  FileVolumeSet volumes(path);
  if (CheckPassword(volumes, ReaderOptions(password)) != PasswordCheck::kWrong) return std::nullopt;
  ArchiveProblem problem;
  problem.kind = ArchiveProblem::Kind::kPassword;
  problem.passwordGiven = !password.empty();
  return problem;
}

std::string WithoutLeadingSlash(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return std::string(name);
}

}  // namespace

std::vector<ArchiveInfo> TaskArchives(const std::string& programFolder, std::string_view name,
                                      const std::string& tempFolder) {
  std::vector<ArchiveInfo> out;
  const ProfileFile file = ProfileFile::Load(TaskFilePath(programFolder));
  if (!file.HasSection(name)) return out;
  const int position = file.ReadInteger(name, "Position", 0) & 0xFF;
  std::set<std::string> seen;
  for (int k = kRecentCount - 1; k >= 0; --k) {
    const std::string path = file.ReadString(name, "Recent" + std::to_string(k), "");
    if (path.empty() || !seen.insert(path).second) continue;
    ArchiveInfo info = Describe(path, position != 2);
    info.recent = true;
    out.push_back(std::move(info));
  }
  if (position == 2) return out;

  const std::string folder = ArchiveFolder(static_cast<std::uint8_t>(position),
                                           file.ReadString(name, "LocalPath", ""),
                                           file.ReadString(name, "NetPath", ""), tempFolder, programFolder);
  const std::string head = file.ReadString(name, "FileH", "");
  const std::string tail = file.ReadString(name, "FileE", "");
  std::vector<ArchiveInfo> found;
  std::error_code ec;
  for (fs::directory_iterator it(platform::PathFromUtf8(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string fileName = platform::Utf8FromPath(it->path().filename());
    if (fileName.starts_with(".") && !head.starts_with(".")) continue;
    const bool named = fileName.size() > head.size() + tail.size() + 4 && fileName.starts_with(head) &&
                       (fileName.ends_with(tail + ".zar") || fileName.ends_with(tail + ".exe"));
    if (!named) continue;
    const std::string path = folder + fileName;
    if (seen.count(path)) continue;
    ArchiveInfo info = Describe(path, true);
    if (info.exists) found.push_back(std::move(info));
    if (found.size() >= kMaxArchives) break;
  }
  std::sort(found.begin(), found.end(),
            [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.modified > b.modified; });
  for (ArchiveInfo& info : found) out.push_back(std::move(info));
  return out;
}

std::optional<ArchiveInfo> FindTaskArchive(const std::string& programFolder, std::string_view name,
                                           const std::string& tempFolder, const std::string& path) {
  for (ArchiveInfo& info : TaskArchives(programFolder, name, tempFolder)) {
    if (info.path == path && info.local && info.exists) return std::move(info);
  }
  return std::nullopt;
}

std::optional<ArchiveInfo> FindRemoteTaskArchive(const std::string& programFolder, std::string_view name,
                                                 const std::string& tempFolder, const std::string& path) {
  for (ArchiveInfo& info : TaskArchives(programFolder, name, tempFolder)) {
    if (info.path == path && !info.local) return std::move(info);
  }
  return std::nullopt;
}

std::string TaskArchivePassword(const std::string& programFolder, std::string_view name) {
  return ProfileFile::Load(TaskFilePath(programFolder)).ReadString(name, "Shift", "");
}

ArchiveListing ListArchiveFiles(const std::string& path, const std::string& password) {
  if (IsSealedArchivePath(path)) return ListSealedArchiveFiles(path, password);
  ArchiveListing listing;
  FileVolumeSet volumes(path);
  ArchiveReader reader(volumes, ReaderOptions(password));
  ArchiveEntryHead head;
  if (reader.Open() && reader.NextEntry(head) && head.isFileList) {
    reader.ReadFileList([&](const FileListItem& item, std::string_view) {
      listing.files.push_back(item);
      return true;
    });
  }
  if (reader.fault()) {
    listing.problem = ProblemOf(*reader.fault());
    listing.problem.passwordGiven = !password.empty();
    listing.files.clear();
    return listing;
  }
  // The list's own key opens it whatever the password; the data need the right one.
  if (auto wrong = CheckArchivePassword(path, password)) listing.problem = *wrong;
  // The last volume, as far as the files beside the first one show.
  for (int k = 1; k <= ArchiveReader::kMaxVolumes; ++k) {
    std::error_code ec;
    if (!fs::exists(k == 1 ? path : ArchiveVolumePath(path, k), ec)) break;
    listing.volumes = k;
  }
  return listing;
}

ArchiveTestResult TestArchive(const std::string& path, const std::string& password,
                              ArchiveProgress& progress) {
  if (IsSealedArchivePath(path)) return TestSealedArchive(path, password, progress);
  ArchiveTestResult result;
  if (auto wrong = CheckArchivePassword(path, password)) {
    result.problem = *wrong;
    return result;
  }
  FileVolumeSet volumes(path);
  ArchiveReader reader(volumes, ReaderOptions(password));
  if (reader.Open()) {
    progress.total = static_cast<std::uint32_t>(reader.header().totalSize);
    ArchiveEntryHead head;
    std::vector<uint8_t> data;
    while (reader.NextEntry(head)) {
      if (progress.stop) {
        result.problem.kind = ArchiveProblem::Kind::kStopped;
        return result;
      }
      if (head.isFileList) {
        std::uint64_t sizes = 0;
        if (!reader.ReadFileList([&](const FileListItem& item, std::string_view) {
              sizes += item.size;
              return true;
            }))
          break;
        progress.total = sizes;
        continue;
      }
      std::vector<std::string> components;
      std::string error;
      if (!RestoreComponents(head.name, components, error)) {
        result.problem.kind = ArchiveProblem::Kind::kFault;
        result.problem.message = head.name + ": " + error;
        return result;
      }
      progress.SetCurrent(head.name);
      ++result.files;
      while (reader.ReadBlock(data)) {
        result.bytes += data.size();
        progress.done = result.bytes;
        if (progress.stop) break;
      }
      if (reader.fault()) break;
    }
  }
  if (reader.fault()) {
    result.problem = ProblemOf(*reader.fault());
    result.problem.passwordGiven = !password.empty();
  }
  result.volumes = reader.volume();
  return result;
}

bool EntryChosen(std::string_view name, const std::vector<std::string>& items) {
  const std::string entry = WithoutLeadingSlash(name);
  for (const std::string& item : items) {
    std::string chosen = WithoutLeadingSlash(item);
    while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
    if (chosen.empty()) return true;  // the root: everything
    if (entry == chosen) return true;
    if (entry.size() > chosen.size() && entry.starts_with(chosen) && entry[chosen.size()] == '/') return true;
  }
  return false;
}

bool IsPlainFolder(const std::string& folder) {
  if (folder.empty() || !platform::IsAbsolutePath(folder)) return false;
  const fs::path path = platform::PathFromUtf8(folder);
  // On Windows "\\x" is on the current drive, not a folder of its own.
  if (!path.has_root_name() && platform::kPathsHaveDrives) return false;
  fs::path walked = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    walked /= part;
    std::error_code ec;
    auto status = fs::symlink_status(walked, ec);
    if (ec || fs::is_symlink(status) || !fs::is_directory(status)) return false;
  }
  return true;
}

RestoreResult RestoreArchive(const RestoreRequest& request, ArchiveProgress& progress) {
  RestoreResult result;
  if (!request.folder.empty() && !IsPlainFolder(request.folder)) {
    result.problem.kind = ArchiveProblem::Kind::kFault;
    result.problem.message = "not a plain folder: " + request.folder;
    return result;
  }
  if (IsSealedArchivePath(request.archive)) return RestoreSealedArchiveRequest(request, progress);
  if (auto wrong = CheckArchivePassword(request.archive, request.password)) {
    result.problem = *wrong;
    return result;
  }
  FileVolumeSet volumes(request.archive);
  ArchiveReader reader(volumes, ReaderOptions(request.password));
  if (!reader.Open()) {
    result.problem = ProblemOf(*reader.fault());
    return result;
  }
  ExtractSettings settings;
  settings.originalPlaces = request.folder.empty();
  settings.root = platform::PathFromUtf8(request.folder);
  settings.fullPath = true;
  settings.mode = request.mode;
  settings.tempPrefix = ".ombrel-restore-";
  settings.refused = [&](const ArchiveEntryHead& head, const std::string& reason) {
    if (result.refusals.size() < kMaxRefusals) result.refusals.emplace_back(head.name, reason);
  };
  std::uint64_t before = 0;
  settings.progress = [&](const ArchiveEntryHead&, std::uint64_t bytes) {
    progress.done = before + bytes;
  };
  EntryExtractor extractor(reader, std::move(settings));
  ArchiveEntryHead head;
  bool stopped = false;
  while (reader.NextEntry(head)) {
    if (head.isFileList) {
      std::uint64_t total = 0;
      if (!reader.ReadFileList([&](const FileListItem& item, std::string_view) {
            if (EntryChosen(item.path, request.items)) total += item.size;
            return true;
          }))
        break;
      progress.total = total;
      continue;
    }
    if (!EntryChosen(head.name, request.items)) continue;
    if (progress.stop) {
      stopped = true;
      break;
    }
    progress.SetCurrent(head.name);
    before = progress.done;
    if (!extractor.Entry(head)) break;
  }
  const ExtractCounts& counts = extractor.Finish();
  result.restored = counts.restored;
  result.skipped = counts.skipped;
  result.refused = counts.refused;
  if (reader.fault()) {
    result.problem = ProblemOf(*reader.fault());
    result.problem.passwordGiven = !request.password.empty();
  } else if (stopped) {
    result.problem.kind = ArchiveProblem::Kind::kStopped;
  }
  return result;
}

namespace {

ArchiveProblem FetchProblem(ArchiveProblem::Kind kind, std::string message) {
  ArchiveProblem problem;
  problem.kind = kind;
  problem.message = std::move(message);
  return problem;
}

// Fetches the volumes of `remotePath` into `folder`; the local first volume in `localFirst`.
ArchiveProblem FetchVolumes(const TBackupTask& task, const std::string& remotePath, const std::string& folder,
                            platform::FileSystem& files, ArchiveProgress& progress,
                            const std::string& fetchingText, std::string& localFirst) {
  const std::size_t slash = remotePath.find_last_of('/');
  const std::string remoteFolder = slash == std::string::npos ? std::string() : remotePath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? remotePath : remotePath.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return FetchProblem(ArchiveProblem::Kind::kFault, "not an archive name: " + remotePath);
  }
  net::FtpClient client;
  platform::Status status = ConfigureFtpClient(client, task);
  if (status.ok()) status = client.Connect();
  if (status.ok() && !remoteFolder.empty()) status = client.ChangeDir(remoteFolder);
  if (!status.ok()) return FetchProblem(ArchiveProblem::Kind::kLogin, status.message());

  localFirst = folder + "/" + name;
  std::uint64_t before = 0;
  client.OnWorkBegin = [&](std::int64_t size) {
    progress.done = before;
    progress.total = before + static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  };
  client.OnWork = [&](std::int64_t count) { progress.done = before + static_cast<std::uint64_t>(count); };
  ArchiveProblem problem;
  for (int k = 1; k <= ArchiveReader::kMaxVolumes; ++k) {
    if (progress.stop) {
      problem.kind = ArchiveProblem::Kind::kStopped;
      break;
    }
    const std::string remote = k == 1 ? name : VolumeFileName(name, k);
    progress.SetCurrent(fetchingText + " " + remote);
    status = client.RetrieveFile(remote, files, k == 1 ? localFirst : ArchiveVolumePath(localFirst, k));
    if (!status.ok()) {
      // No such file: the volumes have ended (a gap shows when the archive is read).
      const bool missing = client.Connected() && client.LastReply().code == 550;
      if (missing && k > 1) break;
      problem = FetchProblem(missing ? ArchiveProblem::Kind::kVolume : ArchiveProblem::Kind::kFetch,
                             missing ? remoteFolder + remote : status.message());
      break;
    }
    before = progress.done;
  }
  client.Disconnect();
  return problem;
}

}  // namespace

ArchiveProblem WithFetchedArchive(const TBackupTask& task, const std::string& remotePath,
                                  const std::string& tempFolder, ArchiveProgress& progress,
                                  const std::string& fetchingText,
                                  const std::function<void(const std::string& localPath)>& work) {
  auto files = platform::NewFileSystem({"", tempFolder});
  if (!files.ok()) return FetchProblem(ArchiveProblem::Kind::kFault, files.status().message());
  auto folder = (*files)->CreateTempFolder("fetch-");
  if (!folder.ok()) return FetchProblem(ArchiveProblem::Kind::kFault, folder.status().message());
  // The copy goes whatever happens below.
  struct Remover {
    std::string path;
    ~Remover() {
      std::error_code ignored;
      fs::remove_all(platform::PathFromUtf8(path), ignored);
    }
  } remover{*folder};

  std::string localFirst;
  ArchiveProblem problem = FetchVolumes(task, remotePath, *folder, **files, progress, fetchingText, localFirst);
  if (problem.kind != ArchiveProblem::Kind::kNone) return problem;
  progress.done = 0;
  progress.total = 0;
  progress.SetCurrent("");
  work(localFirst);
  return problem;
}

}  // namespace ombrel
