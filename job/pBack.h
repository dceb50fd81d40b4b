// The backup job TBackupThd (unit pBack): one run of one task, in a worker thread of its own.
//
// Stages: creation in the creating thread (task load, State 1, the run's names, the backup
// display, thread start); the archive stage in the worker (source selection, the archive writer);
// for FTP tasks the upload stage; the end handler in the main thread (event-log entry, idle
// display, clean-up or completion record, State 0). The job then frees itself; nothing waits for
// it or stops it.
//
// Threads and ownership: the JobEnvironment is shared by every job and must accept calls for as
// long as any job runs; once the service has stopped, its schedule updater and console sink do
// nothing. Displays made in the worker reach the console in the main thread, in the order they
// were made, without the worker waiting for them; a progress display not yet shown is replaced
// by the job's next one. The end handler runs while the worker waits, after all of the job's
// displays. Fields of a job are touched by one thread at a time: the creating thread, then the
// worker, then the main thread for the end handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Backup.h"
#include "job/Retention.h"
#include "platform/EventLog.h"
#include "platform/FileLock.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "tasks/TaskIdentity.h"
#include "tasks/pStru.h"

namespace ombrel {

class TBackupThd;

enum class JobOutcome : std::uint8_t { kComplete = 0, kCancelled = 1, kFailed = 2 };

// Schedule record states a job sets.
inline constexpr std::uint8_t kRecordIdle = 0;
inline constexpr std::uint8_t kRecordArchive = 1;
inline constexpr std::uint8_t kRecordUpload = 6;

// Event numbers of the end of a job, after LangSevrIdBase, and their category.
inline constexpr int kEventBackupComplete = 6;
inline constexpr int kEventBackupCancel = 7;
inline constexpr int kEventBackupError = 8;  // + Stage
inline constexpr int kEventBackupSkipFile = 10;  // what a run left out, or took as it changed
inline constexpr int kEventBackupRunning = 11;   // a start refused: the task runs already
inline constexpr int kEventRetention = 16;       // old archives removed by Keep, or not removable
inline constexpr int kEventNotConfidential = 17;  // an encrypting task writes the first format
// The warning an encrypting task of the first format gets each time a job loads it.
inline constexpr const char* kNotConfidentialWarning =
    "archives of this task are not confidential: the first archive format's encryption can be undone "
    "without the password by anyone who knows or guesses one archived file; set ArchiveFormat=2 (the "
    "sealed format) unless a restore program that knows only the first format must read them";
inline constexpr int kEventRecovery = 18;        // what a dead run left in a destination, settled
inline constexpr int kCategoryJob = 3;

// One display state of the console as a job shows it.
struct JobDisplay {
  enum class Kind { kBackup, kUpload, kRun, kPause };
  Kind kind = Kind::kRun;
  std::string tip;         // kBackup, kUpload: the tray tip
  std::string statusText;  // kBackup, kUpload: the status text
  int progress = 0;        // the progress bar, 0 to 100
  // A progress display: a newer one of the same job replaces it while it has not been shown.
  bool replaceable = false;
};

// Where a job's displays go. Show is called in the creating thread (the start state) and in the
// main thread; Run and Pause mean RunDisplay and PauseDisplay with the separator " - ".
class JobConsole {
 public:
  virtual ~JobConsole() = default;
  virtual void Show(const std::string& taskName, const JobDisplay& display) = 0;
};

// What jobs need of the process. Pointers are not owned and must outlive every job.
struct JobEnvironment {
  platform::MessageLoop* mainLoop = nullptr;  // end handlers and displays run here
  platform::EventLog* eventLog = nullptr;
  std::string eventSource = "fMivoSvr";
  platform::FileSystem* fileSystem = nullptr;
  platform::MessageBoxHost* messageBoxes = nullptr;  // the next-disk prompt
  std::shared_ptr<JobConsole> console;               // none: displays are dropped
  // Sets State of the first record named exactly so, under the schedule list's lock; nothing
  // when there is none. Empty: no schedule (MivoSvr run).
  std::function<void(const TaskIdentity& task, std::uint8_t state)> updateScheduleRecord;
  // Whether the scheduler's timer is on (RunDisplay) or off (PauseDisplay) at a job's end.
  // Empty: mainLoop->TimerEnabled().
  std::function<bool()> schedulerEnabled;
  std::string programFolder;  // ends in "/"; holds the task file; relative paths start here
  std::string tempFolder;     // ends in "/"; where FTP tasks build their archives
  HeaderKeys passwordKeys = kBuiltInHeaderKeys;
  int writerThreads = 0;  // TBackupFile::SetThreadCount
  // The upload stage of FTP tasks. Empty: the stage fails with a message.
  std::function<void(TBackupThd& job)> uploadStage;
  // Access to the FTP server of a job's task, to remove old archives (Keep). Empty: FTP tasks
  // keep every archive, with a warning.
  std::function<ArchiveStore(TBackupThd& job)> remoteStore;
  // Puts the self-restore program at `archivePath` and extends the writer's title. Empty:
  // self-restoring tasks fail with a message.
  std::function<void(TBackupThd& job, TBackupFile& writer, const std::string& archivePath)>
      prepareSelfRestore;
  // Main thread, right after a job's end handler (before the job is freed).
  std::function<void(const TBackupThd& job)> onEnded;
  // The creating thread, once the job's names are known and just before its worker starts.
  std::function<void(const TBackupThd& job)> onStarted;
  // Why a stage failed, for the operator (the event log carries only the outcome's text).
  // Empty: standard error.
  std::function<void(const std::string& taskName, const std::string& message)> diagnostics;
};

// A job of the task runs already, in this process or another one.
class TaskRunningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown inside a job's stages when a stop of the run was asked for.
class JobCancelled : public std::runtime_error {
 public:
  JobCancelled() : std::runtime_error("the run was cancelled") {}
};

// The folder of the per-task lock files, in the program folder.
inline constexpr std::string_view kTaskLockFolder = "Locks";
// The lock file of a task: a fixed-length digest of its id (tasks/TaskIdentity.h), or for a task
// without id of its name (compared without regard to case), so that any name fits; the file holds
// the task's name.
std::string TaskLockPath(const std::string& programFolder, std::string_view taskName, std::string_view taskId = {});
// The archive ledger of a task with Keep (job/Retention.h), beside its lock file.
inline std::string TaskLedgerPath(const std::string& programFolder, std::string_view taskName,
                                  std::string_view taskId = {}) {
  return TaskLockPath(programFolder, taskName, taskId) + ".archives";
}

// Finishes or turns back the archive commits that dead runs left in `folder` and removes their
// temporary volumes (job/ArchiveStaging.h): those of `ownTask`, whose run lock the caller holds
// (none when its name is empty), and those of any task whose run lock is free. Gives a line for
// each thing done or not done.
std::vector<std::string> RecoverArchiveFolder(platform::FileSystem& fs, const std::string& folder,
                                              const std::string& programFolder, const TaskIdentity& ownTask);
// Whether `name` is one a run's staging gives its files in a destination folder
// (".VOLUME.TOKEN.part", ".old", ".journal", ".commit", ".rollback").
bool IsStagingName(std::string_view name);
// The same in the destination folder of every task of the task file that writes to a local or
// network folder, after removing the temporary folders of processes that died
// (RemoveDeadTempFolders); at service start, before any job.
std::vector<std::string> RecoverArchiveFolders(platform::FileSystem& fs, const std::string& programFolder,
                                               const std::string& tempFolder);

class TBackupThd {
 public:
  // Creates and starts a job of `taskName` with the run's start time (local calendar time), in
  // the calling thread. A task without id gets one first (AssignTaskIds). Throws, and no job
  // runs, when the task cannot be loaded or the thread cannot be started; throws
  // TaskRunningError when a job of the task (the same id, whatever its name now; for a task
  // without id the same name, without regard to case) runs already, here or in another process
  // of the same program folder. The job frees itself at its end.
  static TBackupThd* Create(std::shared_ptr<const JobEnvironment> environment,
                            const std::string& taskName, const std::tm& start);

  // Jobs that have been created and not yet freed, in this process.
  static int RunningJobs();
  // Waits until RunningJobs() is 0 or `timeout` passes; whether it is 0.
  static bool WaitUntilNoJobs(std::chrono::milliseconds timeout);
  // Asks every job of this process to stop: each ends as cancelled, removing what it wrote.
  static void CancelAll();

  // Asks the job to stop (any thread): the writer stops at its next block, a volume prompt is
  // not shown, an upload stops at its next block or status.
  void RequestCancel() { cancelRequested_ = true; }
  bool CancelRequested() const { return cancelRequested_; }
  // Throws JobCancelled when a stop was asked for (worker).
  void ThrowIfCancelled() const {
    if (cancelRequested_) throw JobCancelled();
  }
  // What the run left out, or could not take as it was (links, unreadable files and folders,
  // missing sources, files that changed while they were read): the first kLeftOutShown as
  // "path: reason", and how many in all. The event log has them in one warning entry per run.
  static constexpr std::size_t kLeftOutShown = 20;
  const std::vector<std::string>& SkippedFiles() const { return skippedFiles_; }
  std::size_t SkippedCount() const { return skippedCount_; }

  TBackupThd(const TBackupThd&) = delete;
  TBackupThd& operator=(const TBackupThd&) = delete;

  // Sets State of the task's schedule record.
  void UpdateScheduleRecord(std::uint8_t state);
  // Hands a display to the main thread (any thread; returns at once).
  void ShowDisplay(JobDisplay display);
  // Marks the run failed (as the upload stage does), unless it already ended otherwise.
  void Fail(const std::string& message);
  const JobEnvironment& Environment() const { return *environment_; }
  // The sequence number of this run's name: the stored Sequence + 1.
  std::int32_t SequenceUsed() const { return sequenceUsed_; }
  const std::string& TaskName() const { return taskName_; }
  // The task's id (empty: the task has none and is known by its name).
  const std::string& TaskId() const { return taskId_; }
  TaskIdentity Identity() const { return {taskName_, taskId_}; }
  // When the job was created.
  std::chrono::system_clock::time_point StartedAt() const { return startedAt_; }
  // Why the run failed (the first reason), or empty.
  const std::string& ErrorText() const { return failure_; }
  // The archive of a complete run: its path (on the server for FTP tasks), the bytes of all its
  // volumes and the files it holds.
  std::string ArchivePath() const { return (Task && Task->Position == 2 ? RemoteFolder : ArchiveFolder) + ArchiveFileName; }
  // ArchivePath() as users read it: a local path as the system writes paths ("C:\\Backups\\x.zar"
  // on Windows), an FTP path as the server does.
  std::string ShownArchivePath() const {
    return Task && Task->Position == 2 ? ArchivePath() : platform::NativePath(ArchivePath());
  }
  std::int64_t ArchiveBytes() const { return static_cast<std::int64_t>(archiveBytes_); }
  std::int64_t ArchiveFiles() const { return archiveFiles_; }
  int VolumeCount() const { return archiveVolumes_; }

  // The archive writer's events.
  void HandleProgress(TBackupFile& Sender, const std::string& Filename, TPercentage Percent,
                      bool& Continue);
  void HandleNeedDisk(TBackupFile& Sender, std::uint16_t DiskID, bool& Continue);
  void HandleWriterError(TBackupFile& Sender, const int Error, const std::string& ErrString);

  // "|task|yyyy-mm-dd hh:nn:ss|password|comment|" for the moment `now`.
  std::string ComposeBackupTitle(const std::tm& now) const;

  std::string CurrentFile;
  std::int32_t UploadPercent = 0;
  std::int32_t LastPercent = 0;
  JobOutcome Outcome = JobOutcome::kComplete;
  std::int32_t TransferSize = 0;
  std::string FtpStatusText;
  std::int32_t FtpStatus = 0;
  std::string StatusWord;
  std::chrono::system_clock::time_point UploadStart;
  double Speed = 0;
  std::string SpeedText;
  std::unique_ptr<TBackupTask> Task;
  std::string ArchiveFolder;
  std::string RemoteFolder;
  std::string ArchiveFileName;
  std::string CurrentVolume;
  std::int32_t Stage = 0;

 private:
  struct DisplayQueue;
  friend struct std::default_delete<TBackupThd>;

  TBackupThd(std::shared_ptr<const JobEnvironment> environment, std::string taskName);
  ~TBackupThd();

  void Execute();
  void ArchiveStage();
  void UploadStage();
  void EndHandler();
  // After the body: the end handler in the main thread, then the job frees itself.
  void Finish();
  void Diagnose(const std::string& message);
  bool SchedulerEnabled() const;
  // Deletes the local files of an FTP task's run and its folder.
  void RemoveUploadFolder();
  // After a complete run of a task with Keep: removes its archives beyond the newest Keep
  // (job/Retention.h); failures are logged and change nothing else.
  void ApplyRetention();
  void LogRetention(platform::EventType type, const std::string& text, int event = kEventRetention);

  std::string taskKey_;  // TaskIdentityKey: one job per key
  // The task's section in the task file now (it may have been renamed since the job started).
  std::string CurrentSection() const;
  std::unique_ptr<platform::FileLock> taskLock_;
  std::atomic<bool> cancelRequested_{false};
  // Archived files whose marks are cleared when the whole run is complete.
  std::vector<platform::ArchivedFile> archived_;
  std::vector<std::string> skippedFiles_;
  std::size_t skippedCount_ = 0;
  bool allSourcesFound_ = false;  // every source path of the task existed
  void NoteLeftOut(const std::string& path, const std::string& reason);
  bool ownsArchiveFolder_ = false;  // FTP tasks build in a folder of their own

  std::shared_ptr<const JobEnvironment> environment_;
  std::string taskName_;
  std::string taskId_;
  std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
  std::int64_t archiveFiles_ = 0;
  std::int32_t sequenceUsed_ = 0;
  // What the end entry reports of the run: its start, the first failure, and the archive's
  // volumes and bytes once they are in place.
  std::string startText_;
  std::string failure_;
  int archiveVolumes_ = 0;
  std::uint64_t archiveBytes_ = 0;
  // A new file name alone is shown at most this often.
  static constexpr std::chrono::milliseconds kFileDisplayInterval{100};
  // Whether a progress display of the archive stage was handed to the main thread, and when.
  bool progressShown_ = false;
  std::chrono::steady_clock::time_point lastProgressShown_;
  std::shared_ptr<DisplayQueue> displays_;
};

// The display of a job at `percent`, with the entry being written.
JobDisplay BackupProgressDisplay(const std::string& taskName, int percent,
                                 const std::string& currentFile);

// The local time of `when`.
std::tm LocalTime(std::chrono::system_clock::time_point when);

}  // namespace ombrel
