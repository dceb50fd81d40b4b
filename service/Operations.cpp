/*
 * Turns what happens to backup jobs into stored facts and notices. A run that ends or cannot start
 * becomes a RunReport, which goes into the shared RunState and its file before the state-changed
 * callback runs and a notice is queued, so the callback finds the new facts in place. A start is
 * told of but not recorded here. The watchdog works from those facts instead: it marks an overdue
 * task as told of in the same state, then logs it and queues a notice.
 */
#include "service/Operations.h"

#include <cstdio>
#include <ctime>

#include "lang/pLang.h"
#include "ini/Profile.h"
#include "tasks/TaskIdentity.h"
#include "tasks/pStru.h"

namespace ombrel {
namespace {

std::string LocalText(std::time_t t) {
  const std::tm local = platform::LocalTm(static_cast<platform::UnixTime>(t));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

NotifyTarget TargetOf(const TaskOperations& ops) { return NotifyTarget{ops.NotifyURL, ops.NotifyCommand, ops.NotifyOn}; }

}  // namespace

ServiceOperations::ServiceOperations(platform::EventLog& log, RunState& state, std::string programFolder,
                                     NotifySettings settings)
    : log_(log), state_(state), programFolder_(std::move(programFolder)), notifier_(log, std::move(settings)) {}

// The event id is `offset` added to the base number carried by the current texts, so both id and
// wording come from the same set. A failed write is ignored.
void ServiceOperations::Log(platform::EventType type, int offset, const std::string& text) {
  auto texts = CurrentTexts();
  platform::EventEntry entry;
  entry.source = "fMivoSvr";
  entry.type = type;
  entry.category = kCategoryJob;
  entry.eventId = texts->LangSevrIdBase + offset;
  entry.text = texts->ServiceLog + " - " + text;
  (void)log_.Write(std::move(entry));
}

void ServiceOperations::JobStarted(const TBackupThd& job) {
  if (!job.Task) return;
  Notice notice;
  notice.event = NoticeEvent::kStart;
  notice.taskName = job.TaskName();
  notice.archive = job.ShownArchivePath();
  notice.time = LocalText(std::chrono::system_clock::to_time_t(job.StartedAt()));
  notifier_.Notify(notice, NotifyTarget{job.Task->NotifyURL, job.Task->NotifyCommand, job.Task->NotifyOn});
}

RunReport ReportOfEndedJob(const TBackupThd& job) {
  const auto end = std::chrono::system_clock::now();
  RunReport report;
  report.taskName = job.TaskName();
  report.taskId = job.TaskId();
  // RunState uses this number as the index of its run counters (0 complete, 1 cancelled, 2
  // failed), so the values of JobOutcome must stay in step with it.
  report.outcome = static_cast<int>(job.Outcome);
  report.start = std::chrono::system_clock::to_time_t(job.StartedAt());
  report.end = std::chrono::system_clock::to_time_t(end);
  report.seconds = std::chrono::duration<double>(end - job.StartedAt()).count();
  report.archive = job.ShownArchivePath();
  report.error = job.ErrorText();
  report.archiveBytes = job.ArchiveBytes();
  report.archiveFiles = job.ArchiveFiles();
  return report;
}

void ServiceOperations::JobEnded(const TBackupThd& job) {
  RunReport report = ReportOfEndedJob(job);
  // A cancel counts as cut short only while the service stops; RecordRun then keeps the task's
  // runningDue, which any other ending clears.
  report.cutShort = stopping_ && job.Outcome == JobOutcome::kCancelled;
  state_.RecordRun(report);
  platform::Status saved = state_.Save();
  if (!saved.ok()) Log(platform::EventType::kWarning, 0, "The service's state cannot be saved: " + saved.message());
  if (OnStateChanged) OnStateChanged();

  // Without a task there are no notice keys to read, so the run is recorded above but not told of.
  if (!job.Task) return;
  Notice notice;
  notice.event = job.Outcome == JobOutcome::kComplete    ? NoticeEvent::kSuccess
                 : job.Outcome == JobOutcome::kCancelled ? NoticeEvent::kCancel
                                                         : NoticeEvent::kFail;
  notice.taskName = job.TaskName();
  notice.archive = report.archive;
  notice.error = job.Outcome == JobOutcome::kCancelled && report.error.empty() ? "the run was cancelled" : report.error;
  notice.time = LocalText(report.end);
  notifier_.Notify(notice, NotifyTarget{job.Task->NotifyURL, job.Task->NotifyCommand, job.Task->NotifyOn});
}

void ServiceOperations::StartFailed(const std::string& taskName, const std::string& error) {
  const std::time_t now = std::time(nullptr);
  RunReport report;
  report.taskName = taskName;
  // With the id the failure reaches the task's entry even if that is kept under another name; when
  // none is found, the name alone decides.
  if (auto who = FindTaskIdentity(ini::ProfileFile::Load(TaskFilePath(programFolder_)), taskName)) {
    report.taskId = who->id;
  }
  report.outcome = static_cast<int>(JobOutcome::kFailed);
  report.start = now;
  report.end = now;
  report.error = "the run could not start: " + error;
  state_.RecordRun(report);
  platform::Status saved = state_.Save();
  if (!saved.ok()) Log(platform::EventType::kWarning, 0, "The service's state cannot be saved: " + saved.message());
  if (OnStateChanged) OnStateChanged();

  Notice notice;
  notice.event = NoticeEvent::kFail;
  notice.taskName = taskName;
  notice.error = report.error;
  notice.time = LocalText(now);
  // The task's own ways, as far as the file reads; the service's in any case.
  notifier_.Notify(notice, TargetOf(ReadTaskOperations(TaskFilePath(programFolder_), taskName)));
}

void ServiceOperations::Watch(platform::UnixTime now, const std::vector<TTaskRec>& records) {
  const std::string taskFile = TaskFilePath(programFolder_);
  bool changed = false;
  for (const TTaskRec& record : records) {
    const TaskOperations ops = ReadTaskOperations(taskFile, record.TaskName);
    int hours = ops.StaleHours;
    // Zero means the task sets no hours of its own, and the service's value then applies if the
    // schedule can start the task. A negative value is not replaced, so the next line leaves that
    // task unwatched.
    if (hours == 0 && WhyNeverScheduled(record).empty()) hours = notifier_.Settings().staleHours;
    if (hours <= 0) continue;
    const platform::UnixTime limit = static_cast<platform::UnixTime>(hours) * 3600;
    bool tell = false;
    platform::UnixTime since = 0;
    state_.Update(record.TaskName, now, [&](TaskRunState& t) {
      since = t.lastComplete > 0 ? t.lastComplete : t.firstSeen;
      // With 24 hours the limit is 86400 seconds: a task last complete at T is told of from
      // T+86400. The mark set then holds back further notices until T+172800. A mark not later
      // than `since` belongs to an earlier gap and does not count.
      if (now - since < limit) return;
      if (t.staleNotified > since && now - t.staleNotified < limit) return;
      t.staleNotified = now;
      tell = true;
    });
    if (!tell) continue;
    changed = true;
    const std::string text = "Backup <" + record.TaskName + "> has had no complete run for " + std::to_string(hours) +
                             " hours (since " + LocalText(since) + ")";
    Log(platform::EventType::kWarning, kEventBackupStale, text);
    Notice notice;
    notice.event = NoticeEvent::kStale;
    notice.taskName = record.TaskName;
    notice.error = text;
    notice.time = LocalText(now);
    notice.staleHours = hours;
    if (auto t = state_.Task(record.TaskName)) notice.archive = t->lastComplete > 0 ? t->lastArchive : "";
    notifier_.Notify(notice, TargetOf(ops));
  }
  // One save serves all tasks told of in this pass, and keeps their marks over a restart.
  if (changed) (void)state_.Save();
}

}  // namespace ombrel
