#include "job/UploadStage.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>

#include "job/FtpUpload.h"
#include "lang/pLang.h"
#include "platform/EventLog.h"

namespace ombrel {
namespace {

constexpr std::uint8_t kUploadRecordState = 6;
// Event number, after LangSevrIdBase, of the warning that an upload could not be checked.
constexpr int kEventUploadUnverified = 20;
constexpr char kCrLf[] = "\r\n";

// The upload display: the status word of the last status event, the previous work event's
// percentage and the speed text. Later displays may replace one the main thread has not shown
// yet; the first one of the stage is always shown.
void ShowUploadDisplay(TBackupThd& job, const LanguageTexts& texts, bool replaceable = true) {
  job.StatusWord = MakeStatusWord(job.FtpStatus, job.FtpStatusText, StatusWordsFrom(texts));
  UploadDisplayTexts shown =
      MakeUploadDisplay(texts, job.Task->TaskName, job.StatusWord, job.LastPercent, job.SpeedText);
  JobDisplay display;
  display.kind = JobDisplay::Kind::kUpload;
  display.tip = std::move(shown.tip);
  display.statusText = std::move(shown.statusText);
  display.progress = std::clamp(job.LastPercent, 0, 100);
  display.replaceable = replaceable;
  job.ShowDisplay(std::move(display));
}

}  // namespace

void RunUploadStage(TBackupThd& job, platform::Network& network, platform::Timeout timeout) {
  const std::shared_ptr<const LanguageTexts> texts = CurrentTexts();
  const std::string& task = job.Task->TaskName;

  // The upload state, then the first upload display: the resolving word, 1%, no speed yet.
  JobDisplay start;
  start.kind = JobDisplay::Kind::kUpload;
  start.tip = texts->ServiceHint + " - " + texts->ServiceUploading + kCrLf + task;
  start.statusText = texts->ServiceUploading + kCrLf + task;
  job.ShowDisplay(start);
  job.LastPercent = 1;
  job.UploadPercent = 0;
  ShowUploadDisplay(job, *texts, /*replaceable=*/false);
  job.UpdateScheduleRecord(kUploadRecordState);

  net::FtpClient client(network);
  client.SetTimeout(timeout);
  platform::Status configured = ConfigureFtpClient(client, *job.Task);
  if (!configured.ok()) {
    job.Fail("FTP settings of the task: " + configured.message());
    return;
  }
  // The byte count of the current file, kept in 64 bits: volumes may pass 2 GiB.
  std::int64_t transferSize = 0;
  const FtpWorkTexts workTexts = WorkTextsFrom(*texts);
  // A stop of the run breaks the upload off at the client's next event.
  client.OnStatus = [&](net::TIdStatus status, const std::string& text) {
    if (status != net::hsDisconnecting && status != net::hsDisconnected) {
      job.ThrowIfCancelled();
    }
    job.FtpStatus = status;
    job.FtpStatusText = text;
    ShowUploadDisplay(job, *texts);
  };
  client.OnWorkBegin = [&](std::int64_t count) {
    transferSize = count;
    job.TransferSize = static_cast<std::int32_t>(std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
  };
  client.OnWork = [&](std::int64_t count) {
    job.ThrowIfCancelled();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - job.UploadStart);
    FtpWorkFigures figures = ComputeFtpWork(elapsed, count, transferSize, job.Speed, workTexts);
    job.Speed = figures.Speed;
    job.SpeedText = std::move(figures.SpeedText);
    job.UploadPercent = figures.UploadPercent;
    if (job.UploadPercent != job.LastPercent) job.UpdateScheduleRecord(kUploadRecordState);
    ShowUploadDisplay(job, *texts);
    job.LastPercent = job.UploadPercent;
  };

  job.UploadStart = std::chrono::system_clock::now();
  job.Speed = 0;
  job.StatusWord.clear();
  platform::FileSystem& files = *job.Environment().fileSystem;
  FtpVolumeCallbacks callbacks;
  callbacks.fileExists = [&](const std::string& path) { return files.Stat(path).ok(); };
  callbacks.deleteFile = [&](const std::string& path) { (void)files.DeleteFile(path); };
  callbacks.volumeStarted = [&](const std::string& name) { job.CurrentVolume = name; };
  callbacks.taskName = task;
  callbacks.taskId = job.TaskId();
  callbacks.unverified = [&](const std::string& text) {
    const JobEnvironment& env = job.Environment();
    if (!env.eventLog) return;
    platform::EventEntry entry;
    entry.source = env.eventSource;
    entry.type = platform::EventType::kWarning;
    entry.category = kCategoryJob;
    entry.eventId = texts->LangSevrIdBase + kEventUploadUnverified;
    entry.text = texts->ServiceLog + " - " + task + ": " + text;
    (void)env.eventLog->Write(std::move(entry));
  };
  callbacks.warning = callbacks.unverified;
  platform::Status sent = UploadVolumes(client, job.ArchiveFolder, job.RemoteFolder, job.ArchiveFileName, callbacks);
  if (!sent.ok()) job.Fail(sent.message());
}

ArchiveStore FtpArchiveStore(TBackupThd& job, platform::Network& network, platform::Timeout timeout) {
  auto client = std::make_shared<net::FtpClient>(network);
  client->SetTimeout(timeout);
  platform::Status status = ConfigureFtpClient(*client, *job.Task);
  if (status.ok()) status = client->Connect();
  if (status.ok()) status = client->ChangeDir(job.RemoteFolder);
  if (!status.ok()) throw std::runtime_error("FTP server: " + status.message());
  // Every path handed in lies in RemoteFolder (retention checks so); the server is asked by name.
  auto name = [folder = job.RemoteFolder](const std::string& path) { return path.substr(folder.size()); };
  ArchiveStore store;
  store.exists = [client, name](const std::string& path) { return client->Size(name(path)).ok(); };
  store.remove = [client, name](const std::string& path) { return client->Delete(name(path)); };
  return store;
}

}  // namespace ombrel
