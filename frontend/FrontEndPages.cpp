#include "frontend/FrontEndPages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "frontend/ArchiveManager.h"
#include "frontend/RunHistory.h"
#include "frontend/TaskEditor.h"
#include "frontend/WebTexts.h"
#include "job/ArchiveNaming.h"
#include "job/FtpUpload.h"
#include "net/FtpClient.h"
#include "platform/Clock.h"
#include "platform/PathText.h"
#include "tasks/TaskIdentity.h"
#include "tasks/pStru.h"

namespace ombrel {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kMaxFolders = 2000;
constexpr std::size_t kMaxListedFiles = 200000;
constexpr std::size_t kKeptOperations = 16;
constexpr auto kFtpTestTimeout = std::chrono::seconds(15);

struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json Parse(const std::string& body) {
  json value = json::parse(body.empty() ? "{}" : body, nullptr, false);
  if (!value.is_object()) throw BadRequest("the body must be a JSON object");
  return value;
}

std::string Text(const json& body, const char* name, bool required = true) {
  if (!body.contains(name)) {
    if (required) throw BadRequest(std::string(name) + " is missing");
    return {};
  }
  if (!body[name].is_string()) throw BadRequest(std::string(name) + " must be a string");
  return body[name].get<std::string>();
}

std::vector<std::string> TextList(const json& body, const char* name, std::size_t limit) {
  std::vector<std::string> out;
  if (!body.contains(name)) return out;
  if (!body[name].is_array() || body[name].size() > limit)
    throw BadRequest(std::string(name) + " must be a list of at most " + std::to_string(limit) + " texts");
  for (const json& item : body[name]) {
    if (!item.is_string()) throw BadRequest(std::string(name) + " must hold texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string Query(const ConsoleApiRequest& request, const char* name) {
  auto it = request.query.find(name);
  return it == request.query.end() ? std::string() : it->second;
}

json ProblemJson(const ArchiveProblem& problem, const WebTexts& texts) {
  switch (problem.kind) {
    case ArchiveProblem::Kind::kNone:
      return nullptr;
    case ArchiveProblem::Kind::kPassword:
      return {{"kind", "password"},
              {"message", texts.Get(problem.passwordGiven ? "Web_WrongPassword" : "Web_NeedPassword")}};
    case ArchiveProblem::Kind::kVolume:
      return {{"kind", "volume"}, {"message", texts.Format("Web_MissingVolume", {problem.message})}};
    case ArchiveProblem::Kind::kStopped:
      return {{"kind", "stopped"}, {"message", texts.Get("Web_Cancel")}};
    case ArchiveProblem::Kind::kLogin:
      return {{"kind", "login"}, {"message", texts.Format("Web_FetchLogin", {problem.message})}};
    case ArchiveProblem::Kind::kFetch:
      return {{"kind", "fetch"}, {"message", texts.Format("Web_FetchFailed", {problem.message})}};
    case ArchiveProblem::Kind::kFault:
      break;
  }
  return {{"kind", "fault"}, {"message", texts.Format("Web_TestFailed", {problem.message})}};
}

json RunJson(const RunRecord& run) {
  return {{"task", run.task},       {"start", run.start},     {"end", run.end},
          {"outcome", run.outcome}, {"archive", run.archive}, {"size", run.size},
          {"volumes", run.volumes}, {"error", run.error}, {"leftOut", run.leftOut}};
}

// A long operation and what the page sees of it.
struct Operation {
  std::string id;
  ArchiveProgress progress;
  std::thread thread;
  bool finished = false;  // under the board's mutex
  json result;            // under the board's mutex, once finished
};

}  // namespace

class FrontEndPages::Impl {
 public:
  explicit Impl(FrontEndHost host) : host_(std::move(host)) {}

  ~Impl() {
    std::vector<std::shared_ptr<Operation>> all;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (auto& [id, op] : operations_) {
        op->progress.stop = true;
        all.push_back(op);
      }
    }
    for (auto& op : all) {
      if (op->thread.joinable()) op->thread.join();
    }
  }

  ConsoleApiReply Handle(const ConsoleApiRequest& request, const ConsoleServiceCall& call) {
    ConsoleApiReply reply;
    try {
      const WebTexts texts = WebTexts::Load(host_.programFolder);
      json out = request.method == "GET" ? Get(request, texts) : Post(request, call, texts);
      if (out.is_null()) {
        reply.status = 404;
        out = {{"ok", false}, {"error", "no such request"}};
      }
      reply.body = Dump(out);
    } catch (const BadRequest& e) {
      reply.status = 400;
      reply.body = Dump({{"ok", false}, {"error", std::string("bad request: ") + e.what()}});
    } catch (const std::exception& e) {
      reply.body = Dump({{"ok", false}, {"error", e.what()}});
    }
    return reply;
  }

 private:
  std::string TaskFile() const { return TaskFilePath(host_.programFolder); }
  // The task `name` of the file with its id; without id when the file has no such task.
  TaskIdentity Identity(const std::string& name) const {
    return FindTaskIdentity(ini::ProfileFile::Load(TaskFile()), name).value_or(TaskIdentity{name, ""});
  }
  std::string TempFolder() const { return host_.tempFolder ? host_.tempFolder() : std::string("/tmp/"); }

  // The spelling of the task in the file, or an error naming it.
  std::string ExistingTask(const std::string& name, const WebTexts& texts) const {
    auto spelt = ini::ProfileFile::Load(TaskFile()).SectionName(name);
    if (!spelt) throw std::runtime_error(texts.Format("Web_ErrNoTask", {name}));
    return *spelt;
  }

  json Get(const ConsoleApiRequest& request, const WebTexts& texts) {
    const std::string& name = request.name;
    if (name == "texts") return {{"ok", true}, {"texts", texts.All()}};
    if (name == "fields") return Fields();
    if (name == "tasks") return Tasks(texts);
    if (name == "task") {
      const std::string task = ExistingTask(Query(request, "name"), texts);
      auto values = ReadTaskValues(TaskFile(), task);
      if (!values) throw std::runtime_error(texts.Format("Web_ErrNoTask", {task}));
      return {{"ok", true}, {"name", task}, {"values", values->values}, {"sources", values->sources},
              {"schedule", DescribeSchedule(ScheduleKeysOf(*values), texts)}};
    }
    if (name == "folders") return Folders(Query(request, "path"));
    if (name == "history") {
      json runs = json::array();
      for (const RunRecord& run : ReadRunHistory(host_.programFolder, Identity(Query(request, "task")), 500))
        runs.push_back(RunJson(run));
      return {{"ok", true}, {"runs", runs}};
    }
    if (name == "events") {
      EventFilter filter;
      filter.type = Query(request, "type");
      filter.task = Query(request, "task");
      if (!filter.task.empty()) filter.taskId = Identity(filter.task).id;
      filter.text = Query(request, "text");
      json list = json::array();
      for (const platform::EventEntry& e : ReadEvents(host_.programFolder, filter)) {
        list.push_back({{"time", LocalTimeText(e.time)},
                        {"type", platform::EventTypeName(e.type)},
                        {"source", e.source},
                        {"category", e.category},
                        {"event", e.eventId},
                        {"text", e.text},
                        {"error", e.Detail("error")},
                        {"task", e.Detail("task")}});
      }
      return {{"ok", true}, {"events", list}};
    }
    if (name == "archives") {
      const std::string task = ExistingTask(Query(request, "task"), texts);
      json list = json::array();
      for (const ArchiveInfo& a : TaskArchives(host_.programFolder, task, TempFolder())) {
        list.push_back({{"path", a.path},       {"local", a.local},   {"exists", a.exists},
                        {"volumes", a.volumes}, {"size", a.size},     {"modified", a.modified},
                        {"recent", a.recent}, {"missingVolume", a.missingVolume}});
      }
      return {{"ok", true}, {"task", task}, {"archives", list}};
    }
    if (name == "op") return OperationState(Query(request, "id"));
    return nullptr;
  }

  json Post(const ConsoleApiRequest& request, const ConsoleServiceCall& call, const WebTexts& texts) {
    const std::string& name = request.name;
    const json body = Parse(request.body);
    if (name == "task/new" || name == "task/copy" || name == "task/rename") {
      const std::string to = Text(body, name == "task/new" ? "name" : "to");
      if (!IsValidTaskName(to)) return {{"ok", false}, {"errors", {{"name", texts.Get("Web_ErrName")}}}};
      const auto file = ini::ProfileFile::Load(TaskFile());
      platform::Status done;
      std::string message;
      if (name == "task/new") {
        if (file.HasSection(to)) return {{"ok", false}, {"errors", {{"name", texts.Get("Web_ErrNameTaken")}}}};
        done = CreateTask(TaskFile(), to);
        message = texts.Format("Web_Created", {to});
      } else {
        const std::string from = ExistingTask(Text(body, "name"), texts);
        const bool sameTask = name == "task/rename" && file.SectionName(to) == from;
        if (file.HasSection(to) && !sameTask)
          return {{"ok", false}, {"errors", {{"name", texts.Get("Web_ErrNameTaken")}}}};
        done = name == "task/copy" ? CopyTask(TaskFile(), from, to) : RenameTask(TaskFile(), from, to);
        message = name == "task/copy" ? texts.Format("Web_Copied", {to, from, CopyNameHead(to)})
                                      : texts.Format("Web_Renamed", {from, to});
      }
      if (!done.ok()) return {{"ok", false}, {"error", done.message()}};
      return Reloaded(call, {{"ok", true}, {"name", to}, {"message", message}});
    }
    if (name == "task/delete") {
      const std::string task = ExistingTask(Text(body, "name"), texts);
      if (Runs(task)) return {{"ok", false}, {"error", texts.Format("Web_ErrRunning", {task})}};
      platform::Status done = DeleteTask(TaskFile(), task);
      if (!done.ok()) return {{"ok", false}, {"error", done.message()}};
      return Reloaded(call, {{"ok", true}, {"message", texts.Format("Web_Deleted", {task})}});
    }
    if (name == "task/save") return Save(body, call, texts);
    if (name == "task/validate") {
      TaskEdit edit = StoredEdit(ExistingTask(Text(body, "name"), texts), body);
      FieldErrors errors = ValidateTaskEdit(edit, texts);
      return {{"ok", errors.empty()}, {"errors", errors}};
    }
    if (name == "task/run") {
      const std::string task = ExistingTask(Text(body, "name"), texts);
      if (!host_.runTask) return {{"ok", false}, {"error", "no service"}};
      if (auto stored = ReadTaskValues(TaskFile(), task)) {
        const std::string other = TaskWithTheSameNames(TaskFile(), task, stored->values);
        if (!other.empty()) return {{"ok", false}, {"error", texts.Format("Web_ErrSameNames", {other})}};
      }
      json answer = json::parse(host_.runTask(task), nullptr, false);
      if (!answer.is_object()) return {{"ok", false}, {"error", "no answer"}};
      if (answer.value("ok", false)) answer["message"] = texts.Format("Web_Started", {task});
      return answer;
    }
    if (name == "task/preview") return Preview(body);
    if (name == "task/test-ftp") {
      const std::string task = ExistingTask(Text(body, "name"), texts);
      return Start([this, task, texts](Operation&) { return FtpTest(task, texts); });
    }
    if (name == "archive/list" || name == "archive/test" || name == "archive/restore") {
      const std::string task = ExistingTask(Text(body, "task"), texts);
      const std::string path = Text(body, "path");
      auto archive = FindTaskArchive(host_.programFolder, task, TempFolder(), path);
      if (!archive) archive = FindRemoteTaskArchive(host_.programFolder, task, TempFolder(), path);
      if (!archive) throw BadRequest("not an archive of the task: " + path);
      std::string password = Text(body, "password", false);
      if (password.empty()) password = TaskArchivePassword(host_.programFolder, task);
      if (name == "archive/list") {
        if (archive->local) return List(archive->path, password, texts);
        return Start([this, task, archive = *archive, password, texts](Operation& op) {
          return OnArchive(task, archive, op, texts,
                           [&](const std::string& local) { return List(local, password, texts); });
        });
      }
      if (name == "archive/test") {
        return Start([this, task, archive = *archive, password, texts](Operation& op) {
          return OnArchive(task, archive, op, texts, [&](const std::string& path) {
            ArchiveTestResult r = TestArchive(path, password, op.progress);
            json out{{"ok", r.problem.kind == ArchiveProblem::Kind::kNone},
                     {"problem", ProblemJson(r.problem, texts)}};
            if (r.problem.kind == ArchiveProblem::Kind::kNone)
              out["message"] = texts.Format(r.volumes == 1 ? "Web_TestOkOneVolume" : "Web_TestOk",
                                            {std::to_string(r.files), std::to_string(r.bytes),
                                             std::to_string(r.volumes)});
            return out;
          });
        });
      }
      RestoreRequest restore;
      restore.archive = archive->path;
      restore.password = password;
      restore.items = TextList(body, "items", 10000);
      if (restore.items.empty()) return {{"ok", false}, {"error", texts.Get("Web_NothingChosen")}};
      restore.folder = Text(body, "folder", false);
      if (!restore.folder.empty() && !IsPlainFolder(restore.folder))
        return {{"ok", false}, {"error", texts.Get("Web_BadFolder")}};
      const std::string mode = Text(body, "mode");
      if (mode == "skip") restore.mode = rmNoOverwrite;
      else if (mode == "newer") restore.mode = rmNewer;
      else if (mode == "always") restore.mode = rmAll;
      else throw BadRequest("mode must be skip, newer or always");
      return Start([this, task, archive = *archive, restore, texts](Operation& op) {
        return OnArchive(task, archive, op, texts, [&](const std::string& path) {
          RestoreRequest request = restore;
          request.archive = path;
          RestoreResult r = RestoreArchive(request, op.progress);
          json refusals = json::array();
          for (const auto& [entry, reason] : r.refusals)
            refusals.push_back(texts.Format("Web_Refused", {entry, reason}));
          return json{{"ok", r.problem.kind == ArchiveProblem::Kind::kNone},
                      {"problem", ProblemJson(r.problem, texts)},
                      {"restored", r.restored},
                      {"skipped", r.skipped},
                      {"refused", r.refused},
                      {"refusals", refusals},
                      {"message", texts.Format("Web_RestoreSummary", {std::to_string(r.restored),
                                                                      std::to_string(r.skipped),
                                                                      std::to_string(r.refused)})}};
        });
      });
    }
    return nullptr;
  }

  // The answer of `work` on the archive's first volume: the archive itself, or for an FTP task's
  // archive a copy fetched for this operation alone (removed afterwards), whose local names are
  // shown as the server's.
  json OnArchive(const std::string& task, const ArchiveInfo& archive, Operation& op, const WebTexts& texts,
                 const std::function<json(const std::string& path)>& work) const {
    if (archive.local) return work(archive.path);
    TBackupTask loaded;
    loaded.LoadTask(TaskFile(), task, host_.passwordKeys);
    json out;
    ArchiveProblem fetched = WithFetchedArchive(
        loaded, archive.path, TempFolder(), op.progress, texts.Get("Web_Fetching"), [&](const std::string& local) {
          out = work(local);
          const std::string localFolder = local.substr(0, local.find_last_of('/') + 1);
          const std::string remoteFolder = archive.path.substr(0, archive.path.find_last_of('/') + 1);
          if (out.contains("problem") && out["problem"].is_object() && out["problem"].contains("message")) {
            std::string message = out["problem"]["message"].get<std::string>();
            for (std::size_t at; (at = message.find(localFolder)) != std::string::npos;)
              message.replace(at, localFolder.size(), remoteFolder);
            out["problem"]["message"] = message;
          }
        });
    if (fetched.kind != ArchiveProblem::Kind::kNone) {
      return {{"ok", false}, {"problem", ProblemJson(fetched, texts)}};
    }
    return out;
  }

  // The edit as the page sends it: values (texts by key), sources, and secrets
  // ({"FTPPwrd": {"action": "set", "value": "..."}}).
  TaskEdit EditFrom(const json& body) const {
    TaskEdit edit;
    if (body.contains("values")) {
      if (!body["values"].is_object()) throw BadRequest("values must be an object");
      for (const auto& [key, value] : body["values"].items()) {
        if (!value.is_string()) throw BadRequest("values must be texts");
        edit.values[key] = value.get<std::string>();
      }
    }
    edit.sources = TextList(body, "sources", static_cast<std::size_t>(kMaxPathCount));
    if (body.contains("secrets")) {
      if (!body["secrets"].is_object()) throw BadRequest("secrets must be an object");
      for (const auto& [key, value] : body["secrets"].items()) {
        if (!value.is_object()) throw BadRequest("a secret must be an object");
        SecretChange change;
        const std::string action = Text(value, "action");
        if (action == "keep") change.action = SecretChange::Action::kKeep;
        else if (action == "set") change.action = SecretChange::Action::kSet;
        else if (action == "clear") change.action = SecretChange::Action::kClear;
        else throw BadRequest("a secret's action must be keep, set or clear");
        change.value = Text(value, "value", false);
        edit.secrets[key] = std::move(change);
      }
    }
    return edit;
  }

  // The edit of the page over the task as stored: a value the page leaves out keeps the file's,
  // and the sources stay unless the page sends them.
  TaskEdit StoredEdit(const std::string& task, const json& body) const {
    TaskEdit edit = EditFrom(body);
    if (auto stored = ReadTaskValues(TaskFile(), task)) {
      for (const TaskField& field : TaskFields()) {
        const std::string key(field.key);
        if (field.kind == TaskFieldKind::kPassword || field.kind == TaskFieldKind::kSecret) {
          if (stored->values[key] == "1") edit.storedSecrets.push_back(key);
        } else if (!edit.values.count(key)) {
          edit.values[key] = stored->values[key];
        }
      }
      if (!body.contains("sources")) edit.sources = stored->sources;
    }
    return edit;
  }

  json Save(const json& body, const ConsoleServiceCall& call, const WebTexts& texts) {
    const std::string task = ExistingTask(Text(body, "name"), texts);
    TaskEdit edit = StoredEdit(task, body);
    FieldErrors errors = ValidateTaskEdit(edit, texts);
    if (errors.empty()) {
      std::map<std::string, std::string, std::less<>> values;
      if (auto stored = ReadTaskValues(TaskFile(), task)) values = stored->values;
      for (const auto& [key, value] : edit.values) values[key] = value;
      const std::string other = TaskWithTheSameNames(TaskFile(), task, values);
      if (!other.empty()) errors["FileH"] = texts.Format("Web_ErrSameNames", {other});
    }
    if (!errors.empty()) return {{"ok", false}, {"errors", errors}, {"error", texts.Get("Web_Invalid")}};
    platform::Status written = WriteTaskEdit(TaskFile(), task, edit, host_.passwordKeys);
    if (!written.ok()) return {{"ok", false}, {"error", written.message()}};
    return Reloaded(call, {{"ok", true}, {"message", texts.Format("Web_Saved", {task})}});
  }

  // Reads the schedules again after a change of the file; a reload that fails keeps the change
  // and says why the schedule did not take it.
  json Reloaded(const ConsoleServiceCall& call, json answer) {
    if (!host_.reload) return answer;
    std::string result;
    bool ran = call([&] { result = host_.reload(); });
    json reloaded = json::parse(result, nullptr, false);
    if (!ran || !reloaded.is_object() || !reloaded.value("ok", false)) {
      answer["reloadError"] = reloaded.is_object() ? reloaded.value("error", std::string("reload failed"))
                                                   : std::string("the service has stopped");
    }
    return answer;
  }

  json Fields() const {
    json fields = json::array();
    for (const TaskField& f : TaskFields()) {
      static const char* kKinds[] = {"text", "bool", "number", "time", "monthDays", "weekDays", "password", "secret"};
      fields.push_back({{"key", f.key},
                        {"group", f.group},
                        {"kind", kKinds[static_cast<int>(f.kind)]},
                        {"default", f.defaultValue},
                        {"low", f.low},
                        {"high", f.high}});
    }
    json dates = json::array(), times = json::array();
    for (int d = 0; d < kDatePatternCount; ++d) dates.push_back(std::string(DatePattern(static_cast<std::uint8_t>(d))));
    for (int t = 0; t < kTimePatternCount; ++t) times.push_back(std::string(TimePattern(static_cast<std::uint8_t>(t))));
    dates[0] = "";
    dates[1] = "#";
    times[0] = "";
    json volumes = json::array();
    for (std::int32_t size : kVolumeSizes) volumes.push_back(size);
    return {{"ok", true}, {"fields", fields}, {"datePatterns", dates}, {"timePatterns", times},
            {"volumeSizes", volumes}};
  }

  // Whether a run of `task` is under way (backing up or uploading), as the schedule says.
  bool Runs(const std::string& task) const {
    if (!host_.scheduleJson) return false;
    json records = json::parse(host_.scheduleJson(), nullptr, false);
    if (!records.is_array()) return false;
    for (const json& r : records) {
      if (!r.is_object() || !r.contains("TaskName") || !r["TaskName"].is_string()) continue;
      std::string a = r["TaskName"].get<std::string>(), b = task;
      for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (a == b && r.value("State", 0) != 0) return true;
    }
    return false;
  }

  json Tasks(const WebTexts& texts) {
    std::map<std::string, json> schedule;
    if (host_.scheduleJson) {
      json records = json::parse(host_.scheduleJson(), nullptr, false);
      if (records.is_array()) {
        for (const json& r : records) {
          if (r.is_object() && r.contains("TaskName")) schedule[r["TaskName"].get<std::string>()] = r;
        }
      }
    }
    std::vector<std::string> prompts = host_.openPrompts ? host_.openPrompts() : std::vector<std::string>{};
    std::map<std::string, RunRecord> last;
    for (RunRecord& run : ReadRunHistory(host_.programFolder, "", 2000)) {
      last.emplace(TaskIdentityKey({run.task, run.taskId}), std::move(run));
    }
    json list = json::array();
    for (const TaskIdentity& who : TaskIdentities(ini::ProfileFile::Load(TaskFile()))) {
      const std::string& task = who.name;
      auto values = ReadTaskValues(TaskFile(), task);
      if (!values) continue;
      json item{{"name", task}, {"schedule", DescribeSchedule(ScheduleKeysOf(*values), texts)}};
      auto record = schedule.find(task);
      std::string state = "notLoaded";
      json next = nullptr;
      if (record != schedule.end()) {
        const int code = record->second.value("State", 0);
        state = code == 1 ? "backup" : code == 6 ? "upload" : "idle";
        if (code != 0) {
          for (const std::string& text : prompts) {
            if (text.find(task) != std::string::npos) state = "waiting";
          }
        }
        if (record->second.contains("Next")) next = record->second["Next"];
      }
      item["state"] = state;
      item["next"] = next;
      item["destination"] = values->values["Position"];
      // The task's last run whatever it was called then; a run logged before it had an id, by its name.
      auto run = last.find(TaskIdentityKey(who));
      if (run == last.end()) run = last.find(TaskIdentityKey({task, ""}));
      item["last"] = run == last.end() ? json(nullptr) : RunJson(run->second);
      list.push_back(std::move(item));
    }
    return {{"ok", true}, {"tasks", list}};
  }

  json Preview(const json& body) const {
    TaskEdit edit = EditFrom(body);
    auto number = [&](const char* key, int fallback) {
      auto it = edit.values.find(key);
      if (it == edit.values.end()) return fallback;
      try {
        return std::stoi(it->second);
      } catch (const std::exception&) {
        return fallback;
      }
    };
    ArchiveNameKeys keys;
    keys.fileH = edit.values.count("FileH") ? edit.values["FileH"] : "";
    keys.fileE = edit.values.count("FileE") ? edit.values["FileE"] : "";
    keys.fileD = static_cast<std::uint8_t>(number("FileD", kDefaultFileD));
    keys.fileT = static_cast<std::uint8_t>(number("FileT", kDefaultFileT));
    keys.selfExec = number("SelfExec", 0) != 0;
    const std::string task = Text(body, "name", false);
    if (!task.empty()) keys.sequence = ini::ProfileFile::Load(TaskFile()).ReadInteger(task, "Sequence", 0);
    const std::tm local = platform::LocalTm(std::time(nullptr));
    return {{"ok", true}, {"name", ArchiveFileName(keys, local)}};
  }

  // The folders in `asked` ("/" or nothing for the top: on Windows the drives), each with its
  // whole path, for the folder picker.
  json Folders(const std::string& asked) const {
    json folders = json::array();
    if (platform::kPathsHaveDrives && (asked.empty() || asked == "/" || asked == "\\")) {
      for (const std::string& root : platform::RootFolders()) {
        folders.push_back({{"name", root.substr(0, root.size() - 1)}, {"path", root}, {"link", false}});
      }
      return {{"ok", true}, {"path", "/"}, {"parent", ""}, {"folders", folders}, {"plain", false}};
    }
    const std::string absolute = asked.empty() ? "/" : asked;
    if (!platform::IsAbsolutePath(absolute) || (platform::kPathsHaveDrives && (absolute[0] == '/' || absolute[0] == '\\') &&
                                                (absolute.size() < 2 || (absolute[1] != '/' && absolute[1] != '\\')))) {
      throw BadRequest("path must be absolute");
    }
    fs::path path = platform::PathFromUtf8(absolute).lexically_normal();
    // A root keeps its separator ("C:/"; "C:" alone is the drive's current folder).
    const bool isRoot = path == path.root_path() || path.relative_path().empty();
    if (!isRoot && !path.has_filename()) path = path.parent_path();
    if (isRoot) path = path.root_path();
    const std::string text = platform::Utf8FromPath(path);
    std::vector<std::pair<std::string, bool>> found;
    std::error_code ec;
    for (fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && found.size() < kMaxFolders; it.increment(ec)) {
      std::error_code typeError;
      if (!it->is_directory(typeError)) continue;
      found.emplace_back(platform::Utf8FromPath(it->path().filename()), it->is_symlink(typeError));
    }
    std::sort(found.begin(), found.end());
    const std::string prefix = text.ends_with("/") ? text : text + "/";
    for (const auto& [name, link] : found) folders.push_back({{"name", name}, {"path", prefix + name}, {"link", link}});
    std::string parent;
    if (!isRoot) parent = platform::Utf8FromPath(path.parent_path());
    else if (platform::kPathsHaveDrives) parent = "/";  // the list of drives
    return {{"ok", !ec}, {"path", text}, {"parent", parent}, {"folders", folders}, {"plain", IsPlainFolder(text)}};
  }

  json List(const std::string& path, const std::string& password, const WebTexts& texts) const {
    ArchiveListing listing = ListArchiveFiles(path, password);
    json files = json::array();
    for (std::size_t i = 0; i < listing.files.size() && i < kMaxListedFiles; ++i) {
      const FileListItem& f = listing.files[i];
      files.push_back({f.path, f.size, DosTimeText(f.timeStamp)});
    }
    return {{"ok", listing.problem.kind == ArchiveProblem::Kind::kNone},
            {"problem", ProblemJson(listing.problem, texts)},
            {"files", files},
            {"volumes", listing.volumes}};
  }

  json FtpTest(const std::string& task, const WebTexts& texts) const {
    try {
      TBackupTask loaded;
      loaded.LoadTask(TaskFile(), task, host_.passwordKeys);
      if (loaded.Position != 2) throw std::runtime_error("the task does not upload to an FTP server");
      net::FtpClient client;
      platform::Status status = ConfigureFtpClient(client, loaded);
      client.SetTimeout(kFtpTestTimeout);
      client.SetCommandTimeout(kFtpTestTimeout * 2);
      if (status.ok()) status = client.Connect();
      const std::string folder = RemoteFolder(loaded.FTPPath);
      if (status.ok()) status = client.ChangeDir(folder);
      client.Disconnect();
      if (!status.ok()) return {{"ok", false}, {"message", texts.Format("Web_ConnectionFailed", {status.message()})}};
      return {{"ok", true}, {"message", texts.Format("Web_ConnectionOk", {folder})}};
    } catch (const std::exception& e) {
      return {{"ok", false}, {"message", texts.Format("Web_ConnectionFailed", {e.what()})}};
    }
  }

  // Starts a long operation; the page follows it with GET op?id=.
  json Start(std::function<json(Operation&)> work) {
    std::lock_guard lock(mutex_);
    if (closing_) return {{"ok", false}, {"error", "the console has closed"}};
    int running = 0;
    for (auto& [id, op] : operations_) running += !op->finished;
    if (running >= FrontEndPages::kMaxRunning) return {{"ok", false}, {"busy", true}};
    // Finished ones beyond the few kept give way, oldest first.
    while (operations_.size() >= kKeptOperations) {
      auto oldest = std::find_if(operations_.begin(), operations_.end(), [](auto& p) { return p.second->finished; });
      if (oldest == operations_.end()) break;
      if (oldest->second->thread.joinable()) oldest->second->thread.join();
      operations_.erase(oldest);
    }
    auto op = std::make_shared<Operation>();
    op->id = std::to_string(++lastId_) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    operations_.emplace(op->id, op);
    op->thread = std::thread([this, op, work = std::move(work)] {
      json result;
      try {
        result = work(*op);
      } catch (const std::exception& e) {
        result = {{"ok", false}, {"message", e.what()}};
      }
      std::lock_guard lock(mutex_);
      op->result = std::move(result);
      op->finished = true;
    });
    return {{"ok", true}, {"op", op->id}};
  }

  json OperationState(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(id);
    if (it == operations_.end()) return {{"ok", false}, {"error", "no such operation"}};
    Operation& op = *it->second;
    json out{{"ok", true},
             {"finished", op.finished},
             {"done", op.progress.done.load()},
             {"total", op.progress.total.load()},
             {"current", op.progress.Current()}};
    if (op.finished) out["result"] = op.result;
    return out;
  }

  FrontEndHost host_;
  std::mutex mutex_;
  bool closing_ = false;
  std::uint64_t lastId_ = 0;
  std::map<std::string, std::shared_ptr<Operation>> operations_;
};

FrontEndPages::FrontEndPages(FrontEndHost host) : impl_(std::make_unique<Impl>(std::move(host))) {}
FrontEndPages::~FrontEndPages() = default;

ConsoleApiReply FrontEndPages::Handle(const ConsoleApiRequest& request, const ConsoleServiceCall& call) {
  return impl_->Handle(request, call);
}

}  // namespace ombrel
