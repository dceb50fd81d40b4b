#include "job/ArchiveStaging.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "job/ArchiveNaming.h"

namespace ombrel {

std::string NewRunToken() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string token;
  for (std::size_t i = 0; i < kRunTokenLength; ++i) token += kLetters[device() % (sizeof kLetters - 1)];
  return token;
}
namespace {

constexpr int kCreateAttempts = 16;
constexpr std::size_t kMaxRecord = 64 * 1024;
constexpr std::string_view kRunRecordHead = "ombrel archive run";
constexpr std::string_view kCommitRecordHead = "ombrel archive commit";

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

platform::Status WriteRecord(platform::FileSystem& fs, const std::string& path, const std::string& text) {
  auto file = fs.CreateFile(path);
  if (!file.ok()) return file.status();
  platform::Status status = (*file)->Write(text.data(), text.size());
  if (status.ok()) status = (*file)->Sync();
  platform::Status closed = (*file)->Close();
  return status.ok() ? closed : status;
}

platform::StatusOr<std::string> ReadRecord(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.OpenForRead(path);
  if (!file.ok()) return file.status();
  std::string text;
  char buffer[4096];
  while (text.size() <= kMaxRecord) {
    auto got = (*file)->Read(buffer, sizeof buffer);
    if (!got.ok()) return got.status();
    if (*got == 0) return text;
    text.append(buffer, *got);
  }
  return platform::Status::Error(path + " is too long for a record of ours");
}

// "key=value" lines after a first line that must be `head`.
bool ParseRecord(const std::string& text, std::string_view head, std::vector<std::pair<std::string, std::string>>& out) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != head) return false;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    out.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return true;
}

// One commit: the names of both sets and of their temporary and aside forms.
struct CommitPlan {
  std::string folder;
  std::string name;   // the first volume's final name
  std::string token;
  int newCount = 0;
  std::vector<int> oldVolumes;  // numbers of the previous set's volumes that were there

  std::string Volume(int k) const { return k == 1 ? name : VolumeFileName(name, k); }
  std::string Final(int k) const { return folder + Volume(k); }
  std::string Temporary(int k) const { return folder + "." + Volume(k) + "." + token + ".part"; }
  std::string Aside(int k) const { return folder + "." + Volume(k) + "." + token + ".old"; }
  std::string RunRecord() const { return folder + "." + name + "." + token + ".journal"; }
  std::string CommitRecord() const { return folder + "." + name + "." + token + ".commit"; }
  std::string RollbackRecord() const { return folder + "." + name + "." + token + ".rollback"; }
  bool WasOld(int k) const { return std::find(oldVolumes.begin(), oldVolumes.end(), k) != oldVolumes.end(); }

  std::string CommitText() const {
    std::string text = std::string(kCommitRecordHead) + "\nnew=" + std::to_string(newCount) + "\nold=";
    for (std::size_t k = 0; k < oldVolumes.size(); ++k) text += (k ? " " : "") + std::to_string(oldVolumes[k]);
    return text + "\n";
  }
  bool ParseCommit(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!ParseRecord(text, kCommitRecordHead, fields)) return false;
    bool sawNew = false;
    for (const auto& [key, value] : fields) {
      if (key == "new") {
        newCount = std::atoi(value.c_str());
        sawNew = newCount >= 1 && newCount <= 999;
      } else if (key == "old") {
        std::istringstream numbers(value);
        int k;
        while (numbers >> k) {
          if (k < 1 || k > 999) return false;
          oldVolumes.push_back(k);
        }
      }
    }
    return sawNew;
  }
};

bool Exists(platform::FileSystem& fs, const std::string& path) {
  return fs.Stat(path, platform::ArchiveBit::kSkip).ok();
}

// The numbers of the volumes of `name` in `folder`: 1 for the name itself, n for its ".nnn".
std::vector<int> VolumesInFolder(platform::FileSystem& fs, const std::string& folder, const std::string& name) {
  std::vector<int> numbers;
  auto entries = fs.ListFolder(folder, platform::ArchiveBit::kSkip);
  if (!entries.ok()) return numbers;
  const std::size_t stem = name.size() >= 3 ? name.size() - 3 : 0;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.isFolder) continue;
    if (entry.name == name) {
      numbers.push_back(1);
      continue;
    }
    if (name.size() < 3 || entry.name.size() != name.size() || entry.name.compare(0, stem, name, 0, stem) != 0) continue;
    int number = 0;
    for (std::size_t i = stem; i < entry.name.size() && number >= 0; ++i) {
      const char c = entry.name[i];
      number = (c >= '0' && c <= '9') ? number * 10 + (c - '0') : -1;
    }
    if (number >= 2 && entry.name == VolumeFileName(name, number)) numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Removes the records of a commit that is over; the last to go is the run record.
void DropRecords(platform::FileSystem& fs, const CommitPlan& plan) {
  for (const std::string& record : {plan.CommitRecord(), plan.RollbackRecord(), plan.RunRecord()}) {
    if (Exists(fs, record)) (void)fs.DeleteFile(record);
  }
  (void)fs.SyncFolder(plan.folder);
}

// Brings the new set in. Every step looks at what is there, so the same call finishes a commit
// that a crash cut anywhere: a previous volume is moved aside unless it is aside already or the
// new volume has taken its name (its temporary name is gone); a new volume goes in while it
// still has its temporary name. Once the folder is flushed the new set is in place; what
// follows only tidies up.
platform::Status Forward(platform::FileSystem& fs, const CommitPlan& plan, bool& inPlace) {
  inPlace = false;
  for (int k : plan.oldVolumes) {
    if (Exists(fs, plan.Aside(k)) || !Exists(fs, plan.Final(k))) continue;
    if (k <= plan.newCount && !Exists(fs, plan.Temporary(k))) continue;
    if (platform::Status moved = fs.Rename(plan.Final(k), plan.Aside(k)); !moved.ok()) return moved;
  }
  for (int k = 1; k <= plan.newCount; ++k) {
    if (Exists(fs, plan.Temporary(k))) {
      if (platform::Status moved = fs.Rename(plan.Temporary(k), plan.Final(k)); !moved.ok()) return moved;
    } else if (!Exists(fs, plan.Final(k))) {
      return platform::Status::Error("volume " + std::to_string(k) + " of the new archive is missing: " +
                                     plan.Temporary(k));
    }
  }
  if (platform::Status synced = fs.SyncFolder(plan.folder); !synced.ok()) return synced;
  inPlace = true;
  for (int k : plan.oldVolumes) {
    if (Exists(fs, plan.Aside(k))) (void)fs.DeleteFile(plan.Aside(k));
  }
  DropRecords(fs, plan);
  return platform::Status::Ok();
}

// Puts the previous set back: every volume aside returns to its name (over a new one there),
// a new volume in a place the previous set did not have is removed, and so are the temporary
// volumes. Only the rollback record leads here, and it is written before the first step, so a
// volume aside is always one of the previous set.
platform::Status Back(platform::FileSystem& fs, const CommitPlan& plan) {
  for (int k : plan.oldVolumes) {
    if (!Exists(fs, plan.Aside(k))) continue;
    if (platform::Status moved = fs.Rename(plan.Aside(k), plan.Final(k)); !moved.ok()) return moved;
  }
  for (int k = 1; k <= plan.newCount; ++k) {
    if (!plan.WasOld(k) && !Exists(fs, plan.Temporary(k)) && Exists(fs, plan.Final(k))) {
      if (platform::Status removed = fs.DeleteFile(plan.Final(k)); !removed.ok()) return removed;
    }
    if (Exists(fs, plan.Temporary(k))) (void)fs.DeleteFile(plan.Temporary(k));
  }
  if (platform::Status synced = fs.SyncFolder(plan.folder); !synced.ok()) return synced;
  DropRecords(fs, plan);
  return platform::Status::Ok();
}

// Turns a commit back after `why`; the error tells both.
platform::Status TurnBack(platform::FileSystem& fs, const CommitPlan& plan, const platform::Status& why) {
  platform::Status status = WriteRecord(fs, plan.RollbackRecord(), plan.CommitText());
  if (status.ok()) status = fs.SyncFolder(plan.folder);
  if (status.ok()) status = Back(fs, plan);
  if (status.ok()) return platform::Status::Error(why.message() + "; the previous archive is in place again");
  return platform::Status::Error(why.message() + "; putting the previous archive back failed too (" +
                                 status.message() + "): it is done at the next run or service start");
}

}  // namespace

ArchiveStaging::ArchiveStaging(platform::FileSystem& fs, std::string folder,
                               std::string archiveFileName, std::string taskName, std::string taskId)
    : fs_(fs), folder_(std::move(folder)), archiveFileName_(std::move(archiveFileName)),
      taskName_(std::move(taskName)), taskId_(std::move(taskId)), token_(NewRunToken()) {}

ArchiveStaging::~ArchiveStaging() {
  if (!committed_) Abort();
}

std::string ArchiveStaging::FinalPath(int number) const {
  return folder_ + (number == 1 ? archiveFileName_ : VolumeFileName(archiveFileName_, number));
}

const std::string& ArchiveStaging::TemporaryPath(int number) const {
  return temporary_.at(static_cast<std::size_t>(number - 1));
}

platform::Status ArchiveStaging::Begin() {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string path = CommitPlan{folder_, archiveFileName_, token_}.RunRecord();
    auto file = fs_.CreateNewFile(path);
    if (!file.ok()) {
      if (!Exists(fs_, path)) return file.status();
      token_ = NewRunToken();  // another run's record has this token
      continue;
    }
    recorded_ = true;
    const std::string text = std::string(kRunRecordHead) + "\ntask=" + taskName_ +
                             (taskId_.empty() ? "" : "\nid=" + taskId_) + "\nname=" + archiveFileName_ +
                             "\ntoken=" + token_ + "\n";
    platform::Status status = (*file)->Write(text.data(), text.size());
    if (status.ok()) status = (*file)->Sync();
    platform::Status closed = (*file)->Close();
    if (status.ok()) status = closed;
    if (status.ok()) status = fs_.SyncFolder(folder_);
    return status;
  }
  return platform::Status::Error("no free name for the run record in " + folder_);
}

platform::StatusOr<std::unique_ptr<platform::WritableFile>> ArchiveStaging::CreateVolume(
    int number) {
  if (number != static_cast<int>(temporary_.size()) + 1) {
    return platform::Status::Error("volumes are made in order");
  }
  const std::string finalName =
      number == 1 ? archiveFileName_ : VolumeFileName(archiveFileName_, number);
  platform::Status last = platform::Status::Ok();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // Hidden, and named after the volume it becomes, so that a user who finds one knows it.
    const std::string path = folder_ + "." + finalName + "." + token_ + ".part";
    auto created = fs_.CreateNewFile(path);
    if (created.ok()) {
      temporary_.push_back(path);
      return created;
    }
    last = created.status();
    // Only a name someone else holds already is worth another try; the run record names the
    // token, so it stays once it is written.
    if (recorded_ || !fs_.Stat(path, platform::ArchiveBit::kSkip).ok()) break;
    token_ = NewRunToken();
  }
  return last;
}

bool ArchiveStaging::IsOwnFile(const std::string& path) const {
  // Names compare as the file system compares them (on Windows, without regard to case).
  using platform::FileNameKey;
  const std::string key = FileNameKey(path);
  const std::string folder = FileNameKey(folder_);
  if (key.size() <= folder.size() || key.compare(0, folder.size(), folder) != 0) return false;
  const std::string name = key.substr(folder.size());
  const std::string archiveName = FileNameKey(archiveFileName_);
  if (name == archiveName) return true;
  if (name.size() == archiveName.size() && archiveName.size() >= 3) {
    const std::size_t stem = name.size() - 3;
    bool digits = true;
    for (std::size_t i = stem; i < name.size(); ++i) {
      digits = digits && name[i] >= '0' && name[i] <= '9';
    }
    if (digits && name.compare(0, stem, archiveName, 0, stem) == 0) return true;
  }
  for (const std::string& temporary : temporary_) {
    if (FileNameKey(temporary) == key) return true;
  }
  // Volumes not made yet, the records and the volumes aside carry this run's token.
  if (name.empty() || name.front() != '.') return false;
  for (const char* kind : {".part", ".journal", ".commit", ".rollback", ".old"}) {
    const std::string suffix = FileNameKey("." + token_ + kind);
    if (name.size() > suffix.size() + 1 && EndsWith(name, suffix)) return true;
  }
  return false;
}

platform::Status ArchiveStaging::Commit() {
  CommitPlan plan{folder_, archiveFileName_, token_, static_cast<int>(temporary_.size()),
                  VolumesInFolder(fs_, folder_, archiveFileName_)};
  committed_ = true;
  // The new volumes' names first, then the record that sends them in.
  platform::Status status = fs_.SyncFolder(folder_);
  if (status.ok()) status = WriteRecord(fs_, plan.CommitRecord(), plan.CommitText());
  if (status.ok()) status = fs_.SyncFolder(folder_);
  if (!status.ok()) {
    // Nothing was moved: the previous set is as it was.
    if (Exists(fs_, plan.CommitRecord())) (void)fs_.DeleteFile(plan.CommitRecord());
    committed_ = false;
    Abort();
    return status;
  }
  temporary_.clear();
  bool inPlace = false;
  status = Forward(fs_, plan, inPlace);
  if (status.ok() || inPlace) return platform::Status::Ok();
  return TurnBack(fs_, plan, status);
}

void ArchiveStaging::Abort() {
  for (const std::string& path : temporary_) (void)fs_.DeleteFile(path);
  temporary_.clear();
  if (recorded_) {
    (void)fs_.DeleteFile(CommitPlan{folder_, archiveFileName_, token_}.RunRecord());
    recorded_ = false;
  }
}

CommitRecovery RecoverArchiveCommits(platform::FileSystem& fs, const std::string& folder,
                                     const RecoveryLeave& leave) {
  CommitRecovery result;
  auto entries = fs.ListFolder(folder, platform::ArchiveBit::kSkip);
  if (!entries.ok()) return result;
  constexpr std::string_view kRunRecordEnd = ".journal";
  for (const platform::DirEntry& entry : *entries) {
    // ".NAME.TOKEN.journal"
    const std::string& file = entry.name;
    if (entry.isFolder || file.front() != '.' || !EndsWith(file, kRunRecordEnd) ||
        file.size() < 1 + 1 + 1 + kRunTokenLength + kRunRecordEnd.size())
      continue;
    CommitPlan plan;
    plan.folder = folder;
    const std::size_t tokenAt = file.size() - kRunRecordEnd.size() - kRunTokenLength;
    if (file[tokenAt - 1] != '.') continue;
    plan.token = file.substr(tokenAt, kRunTokenLength);
    plan.name = file.substr(1, tokenAt - 2);
    if (!std::all_of(plan.token.begin(), plan.token.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }))
      continue;
    // A record cut short by a crash while it was being written is empty: it holds no task, and
    // its run had made nothing yet.
    auto text = ReadRecord(fs, folder + file);
    std::vector<std::pair<std::string, std::string>> fields;
    if (!text.ok() || (!text->empty() && !ParseRecord(*text, kRunRecordHead, fields))) continue;  // not ours
    std::string task, id;
    bool mismatch = false;
    for (const auto& [key, value] : fields) {
      if (key == "task") task = value;
      if (key == "id") id = value;
      if ((key == "name" && value != plan.name) || (key == "token" && value != plan.token)) mismatch = true;
    }
    if (mismatch) {
      task.clear();
      id.clear();
    }
    std::unique_ptr<platform::FileLock> held = leave ? leave(task, id) : nullptr;
    if (!held) continue;  // its run may still be going

    // Which way: a rollback record that can be read turns back; else a commit record that can be
    // read goes forward. A record that cannot be read was cut short before it was flushed, and
    // nothing was moved before that flush.
    CommitPlan rollback = plan, commit = plan;
    auto rollbackText = ReadRecord(fs, plan.RollbackRecord());
    auto commitText = ReadRecord(fs, plan.CommitRecord());
    if (rollbackText.ok() && rollback.ParseCommit(*rollbackText)) {
      if (platform::Status back = Back(fs, rollback); back.ok()) {
        ++result.back;
      } else {
        result.problems.push_back("cannot put back the previous archive " + plan.Final(1) + ": " + back.message());
      }
      continue;
    }
    if (commitText.ok() && commit.ParseCommit(*commitText)) {
      bool inPlace = false;
      platform::Status forward = Forward(fs, commit, inPlace);
      if (forward.ok() || inPlace) {
        ++result.forward;
        continue;
      }
      platform::Status back = TurnBack(fs, commit, forward);
      if (back.message().find("failed too") == std::string::npos) {
        ++result.back;
      } else {
        result.problems.push_back("cannot finish the commit of " + plan.Final(1) + ": " + back.message());
      }
      continue;
    }
    // A run that died before its commit: its temporary volumes go, nothing else.
    const std::string suffix = "." + plan.token + ".part";
    for (const platform::DirEntry& other : *entries) {
      if (!other.isFolder && other.name.front() == '.' && EndsWith(other.name, suffix)) {
        (void)fs.DeleteFile(folder + other.name);
      }
    }
    DropRecords(fs, plan);
    ++result.cleaned;
  }
  return result;
}

}  // namespace ombrel
