#include "job/pBack.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <set>
#include <thread>

#include "archive/ListPassword.h"
#include "job/ArchiveNaming.h"
#include "platform/Clock.h"
#include "job/ArchiveStaging.h"
#include "job/Retention.h"
#include "job/SourceSelection.h"
#include "ini/Profile.h"
#include "lang/pLang.h"
#include "util/pFunc.h"

namespace ombrel {
namespace {

constexpr const char* kCrLf = "\r\n";

std::mutex jobCountMutex;
std::condition_variable jobCountChanged;
int jobCount = 0;
// The jobs of this process, and the tasks they run (by key).
std::set<TBackupThd*> runningJobs;
std::set<std::string> runningTasks;

void CountJob(int delta) {
  {
    std::lock_guard lock(jobCountMutex);
    jobCount += delta;
  }
  jobCountChanged.notify_all();
}

TCompressionLevel CompressionFor(std::uint8_t compressRate) {
  switch (compressRate) {
    case 0: return clNone;
    case 1: return clFastest;
    case 3: return clMax;
    default: return clDefault;  // 2, and values past the table
  }
}

std::string PercentText(int percent) { return "(" + std::to_string(percent) + "%)"; }

// Task names compare without regard to case, as sections of the task file do.
std::string TaskKey(std::string_view taskName) {
  std::string key(taskName);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The lock file of a task: a digest of its key, so that a name of any length and any
// characters makes a short plain file name (the task's name is written inside the file).
std::string TaskLockName(std::string_view key) {
  // Two 64-bit FNV-1a sums, forwards and backwards: 128 bits, no accidental collision between the
  // tasks of one file. Names are not secret and not chosen against us, so no cryptographic hash
  // is needed.
  std::uint64_t forward = 0xcbf29ce484222325ull, backward = 0x84222325cbf29ce4ull;
  for (std::size_t i = 0; i < key.size(); ++i) {
    forward = (forward ^ static_cast<unsigned char>(key[i])) * 0x100000001b3ull;
    backward = (backward ^ static_cast<unsigned char>(key[key.size() - 1 - i])) * 0x100000001b3ull;
  }
  char hex[40];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(forward),
                static_cast<unsigned long long>(backward));
  return std::string(hex) + ".lock";
}

bool IsBlankText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// A task without sources, or without a destination folder, is refused before anything is
// touched: the service runs as root, and an empty LocalPath would put the archive into "/".
void CheckRunnable(const TBackupTask& task, const std::string& taskName) {
  if (std::all_of(task.Paths.begin(), task.Paths.end(), [](const std::string& p) { return IsBlankText(p); })) {
    throw std::runtime_error("the task " + taskName +
                             " names no source (PathCount and Path0, Path1, ...): there is nothing to back up");
  }
  const char* key = task.Position == 1 ? "NetPath" : task.Position == 2 ? nullptr : "LocalPath";
  if (key != nullptr && IsBlankText(task.Position == 1 ? task.NetPath : task.LocalPath)) {
    throw std::runtime_error("the task " + taskName + " has no destination folder (" + key +
                             " is empty); give the folder for its archives");
  }
}

// A title field may not hold the separator: readers split the title at every "|".
std::string TitleField(std::string_view text) {
  std::string field;
  for (char c : text) {
    if (c == '|') {
      field += "\xC2\xA6";  // the broken bar
    } else {
      field += c;
    }
  }
  return field;
}

}  // namespace

std::string TaskLockPath(const std::string& programFolder, std::string_view taskName, std::string_view taskId) {
  // A line break cannot be part of a section name: an id's key never meets a name's.
  const std::string key = taskId.empty() ? TaskKey(taskName) : "\n" + TaskKey(taskId);
  return programFolder + std::string(kTaskLockFolder) + "/" + TaskLockName(key);
}

std::vector<std::string> RecoverArchiveFolder(platform::FileSystem& fs, const std::string& folder,
                                              const std::string& programFolder, const TaskIdentity& ownTask) {
  const CommitRecovery done = RecoverArchiveCommits(fs, folder, [&](const std::string& task, const std::string& id) {
    const TaskIdentity whose{task, TaskKey(id)};
    if (!ownTask.name.empty() && SameTask(whose, ownTask)) return std::make_unique<platform::FileLock>();
    auto locked = platform::TryLockFile(TaskLockPath(programFolder, task, whose.id), task + "\n");
    return locked.ok() ? std::move(*locked) : nullptr;
  });
  std::vector<std::string> lines = done.problems;
  const std::string where = platform::NativePath(folder);
  if (done.forward > 0)
    lines.push_back(std::to_string(done.forward) + " interrupted archive commit(s) finished in " + where);
  if (done.back > 0)
    lines.push_back(std::to_string(done.back) + " interrupted archive commit(s) turned back in " + where +
                    ": the previous archive is in place");
  if (done.cleaned > 0)
    lines.push_back("the temporary volumes of " + std::to_string(done.cleaned) + " interrupted run(s) removed from " +
                    where);
  return lines;
}

std::vector<std::string> RecoverArchiveFolders(platform::FileSystem& fs, const std::string& programFolder,
                                               const std::string& tempFolder) {
  const ini::ProfileFile tasks = ini::ProfileFile::Load(TaskFilePath(programFolder));
  std::set<std::string> folders;
  for (const std::string& task : tasks.SectionNames()) {
    const int position = tasks.ReadInteger(task, "Position", 0);
    if (position == 2) continue;  // built in a private folder that goes with the run
    folders.insert(ombrel::ArchiveFolder(static_cast<std::uint8_t>(position), tasks.ReadString(task, "LocalPath", ""),
                                         tasks.ReadString(task, "NetPath", ""), tempFolder, programFolder));
  }
  // What processes that died left in the temporary folder: FTP uploads' volumes, file lists.
  std::vector<std::string> lines = RemoveDeadTempFolders();
  for (const std::string& folder : folders) {
    if (!fs.FolderExists(folder)) continue;
    for (std::string& line : RecoverArchiveFolder(fs, folder, programFolder, {})) lines.push_back(std::move(line));
  }
  return lines;
}

bool IsStagingName(std::string_view name) {
  // ".VOLUME.TOKEN.kind" with a token of eight letters and digits.
  if (name.size() < 12 || name.front() != '.') return false;
  for (std::string_view kind : {".part", ".old", ".journal", ".commit", ".rollback"}) {
    if (name.size() < kind.size() + 10 || name.substr(name.size() - kind.size()) != kind) continue;
    const std::size_t tokenAt = name.size() - kind.size() - 8;
    if (name[tokenAt - 1] != '.') return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(tokenAt),
                       name.begin() + static_cast<std::ptrdiff_t>(tokenAt + 8),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  }
  return false;
}

// Displays made by a job, waiting for the main thread. Shared with the work posted to the main
// loop, so that it stays valid however the job and the loop end.
struct TBackupThd::DisplayQueue {
  std::mutex mutex;
  std::deque<JobDisplay> pending;
  std::shared_ptr<JobConsole> console;
  std::string taskName;

  // Shows what is pending, in order; main thread.
  void Drain() {
    std::deque<JobDisplay> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(pending);
    }
    if (!console) return;
    for (const JobDisplay& display : batch) console->Show(taskName, display);
  }
};

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  return platform::LocalTm(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
}

JobDisplay BackupProgressDisplay(const std::string& taskName, int percent,
                                 const std::string& currentFile) {
  auto texts = CurrentTexts();
  JobDisplay display;
  display.kind = JobDisplay::Kind::kBackup;
  display.tip = texts->ServiceHint + " - " + texts->ServiceBackuping + kCrLf + taskName +
                PercentText(percent);
  display.statusText = texts->ServiceBackuping + kCrLf + taskName + kCrLf + PercentText(percent) +
                       kCrLf + currentFile;
  display.progress = percent;
  display.replaceable = true;
  return display;
}

TBackupThd::TBackupThd(std::shared_ptr<const JobEnvironment> environment, std::string taskName)
    : environment_(std::move(environment)),
      taskName_(std::move(taskName)),
      displays_(std::make_shared<DisplayQueue>()) {
  displays_->console = environment_->console;
  displays_->taskName = taskName_;
  CountJob(+1);
}

TBackupThd::~TBackupThd() {
  {
    std::lock_guard lock(jobCountMutex);
    runningJobs.erase(this);
    if (!taskKey_.empty()) runningTasks.erase(taskKey_);
  }
  taskLock_.reset();
  CountJob(-1);
}

void TBackupThd::CancelAll() {
  std::lock_guard lock(jobCountMutex);
  for (TBackupThd* job : runningJobs) job->RequestCancel();
}

int TBackupThd::RunningJobs() {
  std::lock_guard lock(jobCountMutex);
  return jobCount;
}

bool TBackupThd::WaitUntilNoJobs(std::chrono::milliseconds timeout) {
  std::unique_lock lock(jobCountMutex);
  return jobCountChanged.wait_for(lock, timeout, [] { return jobCount == 0; });
}

TBackupThd* TBackupThd::Create(std::shared_ptr<const JobEnvironment> environment,
                               const std::string& taskName, const std::tm& start) {
  std::unique_ptr<TBackupThd> job(new TBackupThd(std::move(environment), taskName));
  const JobEnvironment& env = *job->environment_;
  job->Outcome = JobOutcome::kComplete;

  // The task's id, given now when it has none; a task file that cannot be written leaves the
  // task known by its name (or by the id it holds).
  const std::string taskFile = TaskFilePath(env.programFolder);
  TaskIdentity who{taskName, ""};
  auto assigned = AssignTaskIds(taskFile, taskName);
  if (!assigned.ok()) {
    job->Diagnose("the task's id cannot be written into the task file: " + assigned.status().message());
  }
  const std::vector<TaskIdentity> tasks =
      assigned.ok() ? assigned->tasks : TaskIdentities(ini::ProfileFile::Load(taskFile));
  for (const TaskIdentity& task : tasks) {
    if (TaskKey(task.name) == TaskKey(taskName)) who.id = task.id;
  }
  job->taskId_ = who.id;

  // One job per task: in this process by the set of running tasks, across processes (the
  // service and MivoSvr run) by a lock file per task, held until the job is freed. Both go by
  // the task's id, so that a task renamed while it runs is still the same task.
  const std::string key = TaskIdentityKey(who);
  const std::string running = "a backup of " + taskName + " is running already";
  {
    std::lock_guard lock(jobCountMutex);
    if (runningTasks.count(key) != 0) throw TaskRunningError(running);
    runningTasks.insert(key);
    job->taskKey_ = key;
    runningJobs.insert(job.get());
  }
  auto locked = platform::TryLockFile(TaskLockPath(env.programFolder, taskName, who.id), taskName + "\n");
  if (!locked.ok()) throw std::runtime_error(locked.status().message());
  if (!*locked) throw TaskRunningError(running + " in another process");
  job->taskLock_ = std::move(*locked);

  job->Task = std::make_unique<TBackupTask>();
  job->Task->LoadTask(taskFile, taskName, env.passwordKeys);
  CheckRunnable(*job->Task, taskName);
  if (job->Task->UsePassword && job->Task->ArchiveFormat != 2)
    job->LogRetention(platform::EventType::kWarning, kNotConfidentialWarning, kEventNotConfidential);
  job->UpdateScheduleRecord(kRecordArchive);

  const TBackupTask& task = *job->Task;
  char startText[32];
  std::strftime(startText, sizeof startText, "%Y-%m-%d %H:%M:%S", &start);
  job->startText_ = startText;
  job->sequenceUsed_ = task.Sequence == INT32_MAX ? task.Sequence : task.Sequence + 1;
  job->ArchiveFolder =
      ombrel::ArchiveFolder(task.Position, task.LocalPath, task.NetPath,
                            env.tempFolder.empty() ? "/tmp/" : env.tempFolder, env.programFolder);
  job->RemoteFolder = ombrel::RemoteFolder(task.FTPPath);
  ArchiveNameKeys keys{.fileH = task.FileH,
                       .fileD = task.FileD,
                       .fileT = task.FileT,
                       .fileE = task.FileE,
                       .selfExec = task.SelfExec,
                       .sequence = job->sequenceUsed_ - 1};
  job->ArchiveFileName = ombrel::ArchiveFileName(keys, start);

  // The start state is shown in the creating thread.
  if (env.console) {
    auto texts = CurrentTexts();
    JobDisplay display;
    display.kind = JobDisplay::Kind::kBackup;
    display.tip = texts->ServiceHint + " - " + texts->ServiceBackuping + kCrLf + taskName;
    display.statusText = texts->ServiceBackuping;
    display.progress = 0;
    env.console->Show(taskName, display);
  }

  if (env.onStarted) env.onStarted(*job);
  try {
    std::thread worker([raw = job.get()] { raw->Execute(); });
    worker.detach();
  } catch (...) {
    job->UpdateScheduleRecord(kRecordIdle);
    throw;
  }
  return job.release();
}

void TBackupThd::UpdateScheduleRecord(std::uint8_t state) {
  if (environment_->updateScheduleRecord) environment_->updateScheduleRecord(Identity(), state);
}

std::string TBackupThd::CurrentSection() const {
  return FindTaskSection(ini::ProfileFile::Load(TaskFilePath(environment_->programFolder)), Identity())
      .value_or(taskName_);
}

void TBackupThd::ShowDisplay(JobDisplay display) {
  bool post;
  {
    std::lock_guard lock(displays_->mutex);
    auto& pending = displays_->pending;
    if (display.replaceable && !pending.empty() && pending.back().replaceable) {
      pending.back() = std::move(display);
      return;
    }
    post = pending.empty();
    pending.push_back(std::move(display));
  }
  if (post) environment_->mainLoop->Post([queue = displays_] { queue->Drain(); });
}

void TBackupThd::Fail(const std::string& message) {
  if (Outcome == JobOutcome::kComplete) Outcome = JobOutcome::kFailed;
  Diagnose(message);
}

void TBackupThd::Diagnose(const std::string& message) {
  if (failure_.empty() && Outcome == JobOutcome::kFailed) failure_ = message;
  if (environment_->diagnostics) {
    environment_->diagnostics(taskName_, message);
  } else {
    std::cerr << "Task " << taskName_ << ": " << message << std::endl;
  }
}

bool TBackupThd::SchedulerEnabled() const {
  if (environment_->schedulerEnabled) return environment_->schedulerEnabled();
  return environment_->mainLoop->TimerEnabled();
}

std::string TBackupThd::ComposeBackupTitle(const std::tm& now) const {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", now.tm_year + 1900,
                now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
  std::string title = "|" + TitleField(Task->TaskName) + "|" + stamp + "|";
  if (Task->UsePassword) title += TitleField(Task->Password);
  title += "|";
  if (Task->Comment) title += TitleField(Task->CommentText);
  title += "|";
  return title;
}

void TBackupThd::Execute() {
  Stage = 0;
  auto cancelled = [this] {
    if (Outcome == JobOutcome::kComplete) Outcome = JobOutcome::kCancelled;
  };
  try {
    ArchiveStage();
  } catch (const JobCancelled&) {
    cancelled();
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("unexpected failure in the archive stage");
  }
  if (Task->Position == 2 && Outcome == JobOutcome::kComplete) {
    Stage = 1;
    try {
      ThrowIfCancelled();
      UploadStage();
    } catch (const JobCancelled&) {
      cancelled();
    } catch (const std::exception& e) {
      Fail(e.what());
    } catch (...) {
      Fail("unexpected failure in the upload stage");
    }
  }
  // The marks go only when the whole run is complete: a failed or cancelled run leaves every
  // file to the next incremental run.
  if (Outcome == JobOutcome::kComplete && !archived_.empty()) {
    auto cleared = environment_->fileSystem->ClearArchiveBits(archived_);
    if (!cleared.ok()) {
      Diagnose("the archive marks were not cleared, so the next incremental run takes these "
               "files again: " + cleared.status().message());
    }
  }
  archived_.clear();
  if (Outcome == JobOutcome::kComplete && Task->Keep > 0 && !cancelRequested_) {
    try {
      ApplyRetention();
    } catch (const std::exception& e) {
      LogRetention(platform::EventType::kWarning, "old archives were not removed: " + std::string(e.what()));
    }
  }
  Finish();
}

void TBackupThd::LogRetention(platform::EventType type, const std::string& text, int event) {
  const JobEnvironment& env = *environment_;
  if (!env.eventLog) {
    Diagnose(text);
    return;
  }
  auto texts = CurrentTexts();
  platform::EventEntry entry;
  entry.source = env.eventSource;
  entry.type = type;
  entry.category = kCategoryJob;
  entry.eventId = texts->LangSevrIdBase + event;
  entry.text = texts->ServiceLog + " - " + taskName_ + ": " + text;
  (void)env.eventLog->Write(std::move(entry));
}

void TBackupThd::ApplyRetention() {
  const JobEnvironment& env = *environment_;
  const TBackupTask& task = *Task;
  if (task.BackMode == 1) {
    // Each incremental archive holds only what changed since the run before: any of them may
    // hold the only copy of a file.
    LogRetention(platform::EventType::kWarning,
                 "Keep=" + std::to_string(task.Keep) +
                     " removes nothing for an incremental task (BackMode=1): each of its archives may hold the only "
                     "copy of a file; remove old archives by hand after a full run");
    return;
  }
  const std::string ledgerPath = TaskLedgerPath(env.programFolder, taskName_, taskId_);
  platform::FileSystem& fs = *env.fileSystem;
  std::vector<LedgerEntry> ledger = ReadArchiveLedger(fs, ledgerPath, taskName_, taskId_);
  std::string byName;  // a ledger kept under the task's name before it had an id
  if (ledger.empty() && !taskId_.empty()) {
    ledger = ReadArchiveLedger(fs, TaskLedgerPath(env.programFolder, taskName_), taskName_);
    if (!ledger.empty()) byName = TaskLedgerPath(env.programFolder, taskName_);
  }
  if (ledger.empty()) {
    // The first time: the archives the task recorded before.
    for (const std::string& path : ReadRecentArchives(TaskFilePath(env.programFolder), CurrentSection())) {
      NoteArchive(ledger, {path, true});
    }
  }
  // A run that left a source out (an unmounted share) or stored nothing is no backup to count.
  const bool counts = allSourcesFound_ && archiveFiles_ > 0;
  NoteArchive(ledger, {ArchivePath(), counts});
  if (!counts) {
    LogRetention(platform::EventType::kInformation,
                 "the archive " + EscapeControlCharacters(ArchivePath()) +
                     (archiveFiles_ == 0 ? " holds no file" : " misses a source") + ", so it does not count for Keep=" +
                     std::to_string(task.Keep) + "; no older archive goes because of it");
  }
  ArchiveNameKeys keys{.fileH = task.FileH, .fileD = task.FileD, .fileT = task.FileT, .fileE = task.FileE,
                       .selfExec = task.SelfExec, .sequence = 0};
  const std::string folder = task.Position == 2 ? RemoteFolder : ArchiveFolder;
  const std::vector<std::string> old = LedgerBeyondKeep(ledger, task.Keep, folder, keys);
  if (!old.empty()) {
    ArchiveStore store;
    if (task.Position == 2) {
      if (!env.remoteStore) throw std::runtime_error("this build cannot remove archives on an FTP server");
      store = env.remoteStore(*this);
    } else {
      store.exists = [&fs](const std::string& path) { return fs.Stat(path, platform::ArchiveBit::kSkip).ok(); };
      store.remove = [&fs](const std::string& path) { return fs.DeleteFile(path); };
    }
    for (const std::string& path : old) {
      auto removed = RemoveArchiveSet(store, path);
      if (!removed.ok()) {
        LogRetention(platform::EventType::kWarning, "the old archive " + EscapeControlCharacters(path) +
                                                        " was not removed: " + removed.status().message());
        continue;
      }
      std::erase_if(ledger, [&](const LedgerEntry& e) { return e.path == path; });
      if (removed->empty()) continue;  // gone already
      LogRetention(platform::EventType::kInformation,
                   "old archive " + EscapeControlCharacters(path) + " removed (" + std::to_string(removed->size()) +
                       (removed->size() == 1 ? " file" : " files") + ", Keep=" + std::to_string(task.Keep) + ")");
    }
  }
  platform::Status written = WriteArchiveLedger(fs, ledgerPath, taskName_, ledger, taskId_);
  if (!written.ok()) {
    LogRetention(platform::EventType::kWarning, "the task's archive ledger was not written: " + written.message());
  } else if (!byName.empty()) {
    (void)fs.DeleteFile(byName);
  }
}

void TBackupThd::ArchiveStage() {
  const JobEnvironment& env = *environment_;
  platform::FileSystem& fs = *env.fileSystem;
  const TBackupTask& task = *Task;

  auto writer = std::make_unique<TBackupFile>(fs);
  writer->SetMessageBoxHost(env.messageBoxes);
  writer->SetThreadCount(env.writerThreads);
  // What earlier runs that died left is settled before anything is read, so that none of it
  // (when the destination or the temporary folder lies inside a source) is taken as a source.
  for (const std::string& line : RemoveDeadTempFolders()) Diagnose(line);
  if (task.Position != 2) {
    for (const std::string& line : RecoverArchiveFolder(fs, ArchiveFolder, env.programFolder, Identity())) Diagnose(line);
  }
  SourceReport sources;
  sources.leftOut = [this](const std::string& path, const std::string& reason) { NoteLeftOut(path, reason); };
  std::vector<std::string> sourceFiles;
  if (task.ArchiveFormat == 2) {
    // A sealed archive keeps folders (empty ones too) and links as they are: its writer takes the
    // task's paths themselves, made absolute; empty ones name nothing.
    for (const std::string& stored : task.Paths) {
      if (stored.empty()) continue;
      const std::string path = platform::MakeAbsolutePath(stored, env.programFolder);
      if (stored.find_first_of("*?") != std::string::npos) {
        NoteLeftOut(path, "a source path cannot hold wildcards (* or ?)");
        continue;
      }
      auto info = fs.Stat(path, platform::ArchiveBit::kSkip);
      if (!info.ok()) {
        NoteLeftOut(path, "it does not exist (a folder on a share that is not mounted?)");
        continue;
      }
      ++sources.found;
      const std::size_t slash = path.find_last_of('/');
      sources.roots.push_back(info->isFolder ? path : (slash == 0 ? std::string("/") : path.substr(0, slash)));
      sourceFiles.push_back(path);
    }
  } else {
    sourceFiles = SourceFiles(fs, task.Paths, env.programFolder, sources);
  }
  std::size_t named = 0;
  for (const std::string& stored : task.Paths) named += stored.empty() ? 0 : 1;
  allSourcesFound_ = sources.found == named;
  if (sources.found == 0) {
    // Nothing to read at all (an unmounted share, say): no archive, which would look like a
    // good backup and could push the last real one out.
    throw std::runtime_error("none of the task's sources exists; no archive was written");
  }
  writer->SetSourceRoots(sources.roots);

  // The order matters: Encrypt after Password and SetArchiveFlag after BackupMode win over the
  // writer's own reactions to those properties.
  writer->SetPassword(task.Shift);
  writer->SetListPassword(ListPassword());
  writer->SetEncrypt(task.UsePassword);
  writer->SetFormat(task.ArchiveFormat == 2 ? ArchiveFormat::kSealed : ArchiveFormat::kFirst);
  writer->SetListEncrypt(true);
  writer->SetEndFlag(kMivkEndFlag);
  if (task.Volume) {
    std::int64_t bytes = static_cast<std::int64_t>(task.VolSize) * 1024;
    writer->SetMaxSize(static_cast<std::int32_t>(bytes > INT32_MAX ? INT32_MAX : bytes));
  }
  writer->SetBackupTitle(ComposeBackupTitle(LocalTime(std::chrono::system_clock::now())));
  writer->SetBackupMode(task.BackMode == 1 ? bmIncremental : bmAll);
  writer->SetCompressionLevel(CompressionFor(task.CompressRate));
  writer->SetSaveFileID(true);
  writer->SetSetArchiveFlag(task.ResArchive);
  writer->OnError = [this](TBackupFile& sender, const int error, const std::string& text) {
    HandleWriterError(sender, error, text);
  };
  writer->OnNeedDisk = [this](TBackupFile& sender, std::uint16_t disk, bool& go) {
    HandleNeedDisk(sender, disk, go);
  };
  writer->OnProgress = [this](TBackupFile& sender, const std::string& name, TPercentage percent,
                              bool& go) { HandleProgress(sender, name, percent, go); };

  writer->SetDeferArchiveFlag(true);
  writer->OnSkipFile = [this](TBackupFile&, const std::string& path, const std::string& reason) {
    NoteLeftOut(path, reason);
  };

  if (task.Position == 2) {
    // An FTP task builds in a folder of its own: two tasks whose archives have the same name
    // never meet, and what is left after the run goes with the folder.
    auto folder = fs.CreateTempFolder("upload-");
    if (!folder.ok()) throw std::runtime_error(folder.status().message());
    ArchiveFolder = *folder + "/";
    ownsArchiveFolder_ = true;
  }

  // Every volume is written under a temporary name and put in place only when the archive is
  // complete: until then the previous archive of the same name stays as it was.
  ArchiveStaging staging(fs, ArchiveFolder, ArchiveFileName, taskName_, taskId_);
  if (task.Position != 2) {
    platform::Status begun = staging.Begin();
    if (!begun.ok()) throw std::runtime_error("cannot create the archive: " + begun.message());
  }
  // Never archived: the run's own files, the temporary files of other runs in the destination
  // folder (a run still going, or one recovery could not settle), and the temporary folder.
  writer->SetExcludeFile([&staging, folder = ArchiveFolder, temp = env.tempFolder](const std::string& path) {
    if (staging.IsOwnFile(path)) return true;
    if (!temp.empty() && path.compare(0, temp.size(), temp) == 0) return true;
    const std::size_t slash = path.find_last_of('/');
    return slash != std::string::npos && path.compare(0, slash + 1, folder) == 0 &&
           IsStagingName(std::string_view(path).substr(slash + 1));
  });
  writer->SetVolumeCreator(
      [&staging](int number, const std::string&) { return staging.CreateVolume(number); });

  const std::string archivePath = ArchiveFolder + ArchiveFileName;
  auto created = staging.CreateVolume(1);
  if (!created.ok()) {
    throw std::runtime_error("cannot create the archive: " + created.status().message());
  }
  std::unique_ptr<platform::WritableFile> stream = std::move(created.value());
  if (task.SelfExec) {
    if (!env.prepareSelfRestore) {
      throw std::runtime_error("self-restoring archives cannot be made by this build: " +
                               platform::NativePath(archivePath) + " was not written");
    }
    stream.reset();
    env.prepareSelfRestore(*this, *writer, staging.TemporaryPath(1));
    auto opened = fs.OpenForAppend(staging.TemporaryPath(1));
    if (!opened.ok()) {
      throw std::runtime_error("cannot open the self-restoring archive: " +
                               opened.status().message());
    }
    stream = std::move(opened.value());
  }
  const std::int64_t startOffset = static_cast<std::int64_t>(stream->Position());

  const bool written = writer->BackupToStream(sourceFiles, stream, archivePath, startOffset);
  if (stream) {
    // Data that never reached the disk is no completed archive.
    platform::Status closed = stream->Close();
    if (!closed.ok()) Fail("cannot finish the archive: " + closed.message());
  }
  ThrowIfCancelled();
  if (!written && Outcome == JobOutcome::kComplete) Fail("the archive was not completed");
  if (Outcome != JobOutcome::kComplete) return;  // the staging removes what was written
  platform::Status committed = staging.Commit();
  if (!committed.ok()) {
    Fail("cannot put the archive in place: " + committed.message());
    return;
  }
  archived_ = writer->ArchivedFiles();
  archiveFiles_ = writer->LastFileCount();
  for (int k = 1; k <= 999; ++k) {
    const std::string path = ArchiveFolder + (k == 1 ? ArchiveFileName : VolumeFileName(ArchiveFileName, k));
    auto info = fs.Stat(path, platform::ArchiveBit::kSkip);
    if (!info.ok()) break;
    archiveVolumes_ = k;
    archiveBytes_ += info.value().size;
  }
}

void TBackupThd::NoteLeftOut(const std::string& path, const std::string& reason) {
  ++skippedCount_;
  if (skippedFiles_.size() >= kLeftOutShown) return;
  std::string item = EscapeControlCharacters(path) + ": " + reason;
  Diagnose("left out " + item);
  skippedFiles_.push_back(std::move(item));
}

void TBackupThd::UploadStage() {
  if (!environment_->uploadStage) {
    throw std::runtime_error("FTP upload is not available in this build: " +
                             platform::NativePath(ArchiveFolder + ArchiveFileName) + " was built but not uploaded to " +
                             RemoteFolder);
  }
  environment_->uploadStage(*this);
}

void TBackupThd::HandleProgress(TBackupFile&, const std::string& Filename, TPercentage Percent,
                                bool& Continue) {
  if (cancelRequested_) {
    Continue = false;
    if (Outcome == JobOutcome::kComplete) Outcome = JobOutcome::kCancelled;
  }
  // The writer's last report says 100 also for a build it stopped: a run that will not complete
  // does not show it.
  if (Outcome != JobOutcome::kComplete) return;
  if (Percent != LastPercent) UpdateScheduleRecord(kRecordArchive);
  // The writer reports every block. A display goes to the main thread when the percentage
  // changes, for the writer's last report (no file name), and for a new file name at most every
  // kFileDisplayInterval, so that a fast archive of many files is not slowed by waking the main
  // thread for each of them.
  const auto now = std::chrono::steady_clock::now();
  if (progressShown_ && Percent == LastPercent &&
      (Filename == CurrentFile ||
       (!Filename.empty() && now - lastProgressShown_ < kFileDisplayInterval))) {
    return;
  }
  CurrentFile = Filename;
  LastPercent = Percent;
  progressShown_ = true;
  lastProgressShown_ = now;
  ShowDisplay(BackupProgressDisplay(taskName_, Percent, CurrentFile));
}

void TBackupThd::HandleNeedDisk(TBackupFile&, std::uint16_t DiskID, bool& Continue) {
  if (cancelRequested_) {
    Continue = false;
    if (Outcome == JobOutcome::kComplete) Outcome = JobOutcome::kCancelled;
    return;
  }
  if (!Task->VolPause) return;
  auto texts = CurrentTexts();
  platform::MessageBoxResult answer = platform::MessageBoxResult::kCancel;
  if (environment_->messageBoxes) {
    answer = environment_->messageBoxes->Show(FormatText(texts->VolPause, DiskID, taskName_),
                                              texts->Information,
                                              platform::MessageBoxIcon::kInformation,
                                              platform::MessageBoxButtons::kOkCancel);
  }
  if (answer != platform::MessageBoxResult::kOk || cancelRequested_) {
    Continue = false;
    Outcome = JobOutcome::kCancelled;
  }
}

void TBackupThd::HandleWriterError(TBackupFile& Sender, const int error, const std::string& text) {
  // A build stopped by a cancel may still report the write it broke off; the run was cancelled.
  if (Outcome == JobOutcome::kCancelled) return;
  Outcome = JobOutcome::kFailed;
  // The event entry names only the outcome; the writer's reason goes to the diagnostics.
  std::string message = "archive writer error " + std::to_string(error) + ": " + text;
  if (!Sender.LastErrorDetail().empty()) {
    message += " (" + EscapeControlCharacters(Sender.LastErrorDetail()) + ")";
  }
  Diagnose(message);
}

void TBackupThd::EndHandler() {
  const JobEnvironment& env = *environment_;
  // Whatever the worker showed comes before the end state.
  displays_->Drain();

  auto texts = CurrentTexts();
  // What the run left out comes first, in one entry; the entry of the outcome ends the run's
  // entries.
  if (skippedCount_ != 0) {
    std::string list;
    for (const std::string& item : skippedFiles_) list += (list.empty() ? "" : "; ") + item;
    if (skippedCount_ > skippedFiles_.size()) {
      list += "; and " + std::to_string(skippedCount_ - skippedFiles_.size()) + " more";
    }
    platform::EventEntry skipped;
    skipped.source = env.eventSource;
    skipped.category = kCategoryJob;
    skipped.type = platform::EventType::kWarning;
    skipped.eventId = texts->LangSevrIdBase + kEventBackupSkipFile;
    skipped.text = texts->ServiceLog + " - " +
                   FormatText(texts->BackupLeftOut, taskName_, std::to_string(skippedCount_), list);
    skipped.details = {{"task", taskName_}, {"leftOut", std::to_string(skippedCount_)}};
    if (!taskId_.empty()) skipped.details.emplace_back("taskId", taskId_);
    if (env.eventLog) (void)env.eventLog->Write(skipped);
  }

  platform::EventEntry entry;
  entry.source = env.eventSource;
  entry.category = kCategoryJob;
  switch (Outcome) {
    case JobOutcome::kComplete:
      entry.type = platform::EventType::kInformation;
      entry.text = FormatText(texts->BackupComplete, taskName_);
      entry.eventId = texts->LangSevrIdBase + kEventBackupComplete;
      break;
    case JobOutcome::kCancelled:
      entry.type = platform::EventType::kWarning;
      entry.text = FormatText(texts->BackupCancel, taskName_);
      entry.eventId = texts->LangSevrIdBase + kEventBackupCancel;
      break;
    case JobOutcome::kFailed:
      entry.type = platform::EventType::kError;
      entry.text = FormatText(texts->BackupError, taskName_);
      entry.eventId = texts->LangSevrIdBase + kEventBackupError + Stage;
      break;
  }
  entry.text = texts->ServiceLog + " - " + entry.text;
  entry.details = {{"task", taskName_}, {"start", startText_}};
  // The history of the task follows its id, whatever the task is called later.
  if (!taskId_.empty()) entry.details.emplace_back("taskId", taskId_);
  if (Outcome == JobOutcome::kComplete) {
    entry.details.emplace_back("archive", ShownArchivePath());
    entry.details.emplace_back("volumes", std::to_string(archiveVolumes_));
    entry.details.emplace_back("size", std::to_string(archiveBytes_));
    if (skippedCount_ != 0) entry.details.emplace_back("leftOut", std::to_string(skippedCount_));
  } else if (!failure_.empty()) {
    entry.details.emplace_back("error", failure_);
  }
  if (env.eventLog) {
    platform::Status logged = env.eventLog->Write(entry);
    if (!logged.ok()) Diagnose("cannot write the event log: " + logged.message());
  }

  if (env.console) {
    JobDisplay idle;
    idle.kind = SchedulerEnabled() ? JobDisplay::Kind::kRun : JobDisplay::Kind::kPause;
    idle.progress = 0;
    env.console->Show(taskName_, idle);
  }

  // A run that did not complete has removed its own temporary files already; the archive of
  // an earlier run stays where it is. An FTP task's local files go with their folder.
  if (ownsArchiveFolder_) RemoveUploadFolder();
  if (Outcome == JobOutcome::kComplete) {
    const std::string newest =
        (Task->Position == 2 ? RemoteFolder : ArchiveFolder) + ArchiveFileName;
    platform::Status recorded = RecordCompletedRun(TaskFilePath(env.programFolder), taskName_,
                                                   Task->FileD, sequenceUsed_, newest, taskId_);
    if (!recorded.ok()) Diagnose("cannot record the run in the task file: " + recorded.message());
  }

  UpdateScheduleRecord(kRecordIdle);
  if (env.onEnded) env.onEnded(*this);
  Task.reset();
}

void TBackupThd::RemoveUploadFolder() {
  platform::FileSystem& fs = *environment_->fileSystem;
  const std::string first = ArchiveFolder + ArchiveFileName;
  if (fs.Stat(first, platform::ArchiveBit::kSkip).ok()) (void)fs.DeleteFile(first);
  for (int k = 2; k <= 999; ++k) {
    const std::string volume = ArchiveFolder + VolumeFileName(ArchiveFileName, k);
    if (fs.Stat(volume, platform::ArchiveBit::kSkip).ok()) (void)fs.DeleteFile(volume);
  }
  (void)fs.RemoveFolder(ArchiveFolder.substr(0, ArchiveFolder.size() - 1));
}

void TBackupThd::Finish() {
  try {
    environment_->mainLoop->Call([this] { EndHandler(); });
  } catch (const std::exception& e) {
    Diagnose(std::string("end of the job failed: ") + e.what());
  } catch (...) {
    Diagnose("end of the job failed");
  }
  delete this;
}

}  // namespace ombrel
