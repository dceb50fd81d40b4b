// Runs under ThreadSanitizer
// Given a task file as users and the service write it, the task pages' editor checks every value
// before it writes, writes only what changed (never the keys the service writes), keeps every
// other byte, renames, copies and deletes whole sections, and puts schedules into words.
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/FrontEndPages.h"
#include "frontend/TaskEditor.h"
#include "job/ArchiveNaming.h"
#include "ini/Profile.h"
#include "platform/EventLog.h"
#include "tasks/TaskIdentity.h"
#include "tasks/pStru.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

using ombrel::testing::ReadFileBytes;
using ombrel::testing::TempFolder;
using ombrel::testing::WriteFileBytes;

// A valid local task, as the page sends it: every field with a value.
TaskEdit LocalTask() {
  TaskEdit edit;
  for (const TaskField& f : TaskFields()) {
    // Passwords and secrets travel in `edit.secrets`, not in `edit.values`, so they are left out
    // here and a test that needs one adds it itself.
    if (f.kind != TaskFieldKind::kPassword && f.kind != TaskFieldKind::kSecret)
      edit.values[std::string(f.key)] = std::string(f.defaultValue);
  }
  // The defaults alone do not pass: a local task needs a folder, and a task needs at least one
  // source. These two lines make the base valid, so a case below fails for the value it changes
  // and for nothing else.
  edit.values["LocalPath"] = "/srv/backup";
  edit.sources = {"/home/ann"};
  return edit;
}

// Each case lays a few values over LocalTask() and validates the result. A case with an error key
// needs an error under that key whose text holds `errorText`, and errors under other keys do not
// fail it. A case without one must give no errors at all.
TEST(TaskEditorValidation, EveryBadValueIsNamedAndGoodOnesPass) {
  const WebTexts texts;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> sources;  // empty: the default one
    const char* errorKey;              // nullptr: no error
    // A part of the message in the default WebTexts, not the whole of it, so changing those words
    // can fail a case although the check itself still works.
    const char* errorText;
  } cases[] = {
      {"the defaults with a folder", {}, {}, nullptr, nullptr},
      {"BackTime hour 25", {{"BackTime", "25:00"}}, {}, "BackTime", "Not a time of day"},
      {"BackTime empty", {{"BackTime", ""}}, {}, "BackTime", "Not a time of day"},
      {"BackTime 7:05 pm", {{"BackTime", "7:05 pm"}}, {}, nullptr, nullptr},
      {"BackTime with a line break", {{"BackTime", "02:00\nAutoBack=1"}}, {}, "BackTime", "line break"},
      {"FileD beyond the table", {{"FileD", "23"}}, {}, "FileD", "from 0 to 22"},
      {"FileT not a number", {{"FileT", "x"}}, {}, "FileT", "from 0 to 7"},
      {"Position 3", {{"Position", "3"}}, {}, "Position", "from 0 to 2"},
      {"FTP port 0", {{"Position", "2"}, {"FTPHost", "h"}, {"FTPUser", "u"}, {"FTPPort", "0"}}, {}, "FTPPort", "from 1 to 65535"},
      {"FTP without a host", {{"Position", "2"}, {"FTPUser", "u"}}, {}, "FTPHost", "needed"},
      {"FTP host with a blank", {{"Position", "2"}, {"FTPHost", "ftp example"}, {"FTPUser", "u"}}, {}, "FTPHost", "without blanks"},
      {"FTP login without a user", {{"Position", "2"}, {"FTPHost", "h"}}, {}, "FTPUser", "needed"},
      {"anonymous FTP needs no user", {{"Position", "2"}, {"FTPHost", "h"}, {"FTPAuth", "0"}}, {}, nullptr, nullptr},
      {"TLS through a USER proxy",
       {{"Position", "2"}, {"FTPHost", "h"}, {"FTPUser", "u"}, {"FTPTls", "2"}, {"InProxy", "1"}, {"ProHost", "p"}, {"ProType", "0"}},
       {}, "ProType", "cannot carry"},
      {"TLS through SOCKS 5",
       {{"Position", "2"}, {"FTPHost", "h"}, {"FTPUser", "u"}, {"FTPTls", "2"}, {"InProxy", "1"}, {"ProHost", "p"}, {"ProType", "7"}},
       {}, nullptr, nullptr},
      {"pin of 63 digits", {{"FTPTlsPin", std::string(63, 'a')}}, {}, "FTPTlsPin", "64 hexadecimal"},
      {"pin with colons", {{"FTPTlsPin", "AB:" + std::string(62, 'c')}}, {}, nullptr, nullptr},
      {"weekdays without a day", {{"BackDate", "2"}, {"WDay", "0000000"}}, {}, "WDay", "at least one day"},
      {"weekdays of six characters", {{"WDay", "011111"}}, {}, "WDay", "choices"},
      {"month days marked", {{"BackDate", "1"}, {"MDay", "1" + std::string(30, '0')}}, {}, nullptr, nullptr},
      // What the schedule takes, the editor takes: 0 and 1440 or more repeat nothing, a negative
      // interval counts as its size.
      {"repeat every 0 minutes", {{"Repeat", "1"}, {"Interval", "0"}}, {}, nullptr, nullptr},
      {"repeat every -90 minutes", {{"Repeat", "1"}, {"Interval", "-90"}}, {}, nullptr, nullptr},
      {"repeat every 2000 minutes", {{"Repeat", "1"}, {"Interval", "2000"}}, {}, nullptr, nullptr},
      {"interval beyond 32 bits", {{"Repeat", "1"}, {"Interval", "2147483648"}}, {}, "Interval", "from -2147483648 to 2147483647"},
      {"Boolean 2", {{"AutoBack", "2"}}, {}, "AutoBack", "choices"},
      {"volumes of 0 KiB", {{"Volume", "1"}, {"VolType", "0"}, {"VolSize", "0"}}, {}, "VolSize", "from 1 to 2097151"},
      {"volumes of 2 GiB", {{"Volume", "1"}, {"VolSize", "2097152"}}, {}, "VolSize", "from 0 to 2097151"},
      {"name head with a slash", {{"FileH", "../x"}}, {}, "FileH", "cannot hold /"},
      {"self-restoring without template", {{"SelfExec", "1"}, {"Templet", ""}}, {}, "Templet", "needed"},
      {"encrypted without a password", {{"UsePassword", "1"}}, {}, "Shift", "needs a password"},
      {"local folder empty", {{"LocalPath", ""}}, {}, "LocalPath", "needed"},
      {"network folder empty", {{"Position", "1"}}, {}, "NetPath", "needed"},
      {"no sources", {}, {"-"}, "sources", "at least one"},
      {"a wildcard source", {}, {"/home/*.txt"}, "Path0", "Wildcards"},
      {"an empty second source", {}, {"/home", " "}, "Path1", "needed"},
      {"an unknown key", {{"Sequence", "5"}}, {}, "Sequence", "choices"},
      {"keep 11 archives", {{"Keep", "11"}}, {}, "Keep", "from 0 to 10"},
      {"stale after -1 hours", {{"StaleHours", "-1"}}, {}, "StaleHours", "from 0 to"},
      {"notices on fail and stale", {{"NotifyOn", "fail, Stale"}}, {}, nullptr, nullptr},
      {"notices on an unknown event", {{"NotifyOn", "fail,finish"}}, {}, "NotifyOn", "Only start"},
      {"a value of 2046 characters", {{"CommentText", std::string(2046, 'c')}}, {}, "CommentText", "At most 2045"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskEdit edit = LocalTask();
    for (const auto& [key, value] : c.values) edit.values[key] = value;
    // An empty `sources` in the table already means "keep the default one", so a lone "-" stands
    // for a task without sources. It is turned into an empty list here and is not validated as a
    // path.
    if (!c.sources.empty()) edit.sources = c.sources == std::vector<std::string>{"-"} ? std::vector<std::string>{} : c.sources;
    FieldErrors errors = ValidateTaskEdit(edit, texts);
    if (!c.errorKey) {
      // The streamed text is evaluated only when the expectation fails, and then `errors` has an
      // entry, so begin() is not dereferenced on an empty map.
      EXPECT_TRUE(errors.empty()) << errors.begin()->first << ": " << errors.begin()->second;
      continue;
    }
    // This has to come before the line below, because errors[...] would add an empty message for a
    // missing key. As an ASSERT it also leaves the whole test, so the cases after a failing one
    // are not run.
    ASSERT_TRUE(errors.count(c.errorKey)) << "no error for " << c.errorKey;
    EXPECT_NE(errors[c.errorKey].find(c.errorText), std::string::npos) << errors[c.errorKey];
  }
}

TEST(TaskEditorValidation, PasswordsAreTypedOnceAndBounded) {
  const WebTexts texts;
  TaskEdit edit = LocalTask();
  edit.values["UsePassword"] = "1";
  edit.secrets["Shift"] = {SecretChange::Action::kSet, "secret"};
  // One character more than the 669 that a stored password may have. Shift is set in the same edit
  // and must stay without an error, so the bound is reported under the key that breaks it.
  edit.secrets["FTPPwrd"] = {SecretChange::Action::kSet, std::string(670, 'p')};
  FieldErrors errors = ValidateTaskEdit(edit, texts);
  EXPECT_FALSE(errors.count("Shift"));
  EXPECT_TRUE(errors.count("FTPPwrd"));
  // An archive password kept from the file satisfies an encrypted task; a cleared one does not.
  edit.secrets.clear();
  // `storedSecrets` names the secrets the file already holds. With no change sent for Shift, the
  // stored one counts for UsePassword=1.
  edit.storedSecrets = {"Shift"};
  EXPECT_TRUE(ValidateTaskEdit(edit, texts).empty());
  // A change in the edit outweighs what the file holds: `storedSecrets` still names Shift, but
  // after this edit the task would have no password, so the error comes back.
  edit.secrets["Shift"] = {SecretChange::Action::kClear, ""};
  EXPECT_TRUE(ValidateTaskEdit(edit, texts).count("Shift"));
  // The ping address is a secret too: set as a whole, checked as an address.
  edit.secrets.clear();
  // In order: another scheme than http or https, no host, a user and password with no host after
  // them, and a blank in the path. The address accepted further down shows that the scheme may be
  // in capitals and that a user, a password and a query are allowed.
  for (const char* bad : {"ftp://host/x", "https://", "https://user:pw@/x", "http://host/a b"}) {
    edit.secrets["NotifyURL"] = {SecretChange::Action::kSet, bad};
    EXPECT_TRUE(ValidateTaskEdit(edit, texts).count("NotifyURL")) << bad;
  }
  edit.secrets["NotifyURL"] = {SecretChange::Action::kSet, "HTTPS://user:pw@hc.example/ping/abc?x=1"};
  EXPECT_TRUE(ValidateTaskEdit(edit, texts).empty());
  // A leading blank, a control character and an empty name are refused. Brackets inside a name are
  // allowed, although they also delimit section headers in the file.
  EXPECT_FALSE(IsValidTaskName(" lead"));
  EXPECT_FALSE(IsValidTaskName("tab\there"));
  EXPECT_FALSE(IsValidTaskName(""));
  EXPECT_TRUE(IsValidTaskName("Docs [old]"));
}

TEST(TaskEditorWrite, ChangesOnlyWhatChangedAndKeepsEveryOtherByte) {
  TempFolder home("editor");
  const std::string path = TaskFilePath(home.path().string() + "/");
  const std::string before =
      "\xEF\xBB\xBF; my tasks\r\n[Docs]\r\nPathCount=1\r\nPath0=/home/ann\r\n; keep me\r\nLocalPath=/srv\r\n"
      "Sequence=7\r\nRecent10=/srv/old.zar\r\nCustomKey=x\r\n[Other]\r\nBackTime=01:00\r\n";
  WriteFileBytes(path, before);

  // The section is [Docs] and is asked for as "docs": section names are found without regard to
  // case. The ASSERT after it guards the dereferences of `read`.
  auto read = ReadTaskValues(path, "docs");
  ASSERT_TRUE(read);
  TaskEdit edit;
  // The edit starts from what was read, as a page sends back the whole form. The writer therefore
  // has to work out by comparison which values changed, and the checks on the bytes below depend
  // on that.
  edit.values = read->values;
  edit.sources = read->sources;
  edit.values["BackTime"] = "2:30";
  // Leading blanks and surrounding quotes are what a profile reader could strip as formatting.
  // Both values must come back unchanged through LoadTask below, so the writer has to store them
  // in a form that survives reading.
  edit.values["CommentText"] = "  padded";
  edit.values["FileH"] = "\"quoted\"";
  edit.secrets["FTPPwrd"] = {SecretChange::Action::kSet, "pässword"};
  edit.secrets["NotifyURL"] = {SecretChange::Action::kSet, "https://hc.example/ping/secret-uuid"};
  edit.values["Keep"] = "3";
  ASSERT_TRUE(WriteTaskEdit(path, "Docs", edit).ok());

  const std::string after = ReadFileBytes(path);
  // rfind(..., 0) == 0 tests for a prefix. The prefix takes in the byte order mark, the CRLF line
  // ends, the header as it was spelled and the comment inside the section, so a change to one of
  // these fails here.
  EXPECT_EQ(after.rfind("\xEF\xBB\xBF; my tasks\r\n[Docs]\r\nPathCount=1\r\nPath0=/home/ann\r\n; keep me\r\n", 0), 0u) << after;
  EXPECT_NE(after.find("Sequence=7\r\nRecent10=/srv/old.zar\r\nCustomKey=x\r\n"), std::string::npos) << after;
  EXPECT_NE(after.find("[Other]\r\nBackTime=01:00\r\n"), std::string::npos);
  EXPECT_EQ(after.find("FileD="), std::string::npos) << "a default left as it was is not written";
  EXPECT_EQ(after.find("pässword"), std::string::npos) << "the password is stored encoded";

  // Reading through TBackupTask checks the file from the side of its consumer: the password is
  // decoded again and the padded and quoted values are restored. The profile reads show the stored
  // text instead, where "2:30" has become "02:30:00".
  TBackupTask task;
  ASSERT_TRUE(task.LoadTask(path, "Docs"));
  EXPECT_EQ(task.FTPPwrd, "pässword");
  EXPECT_EQ(task.CommentText, "  padded");
  EXPECT_EQ(task.FileH, "\"quoted\"");
  EXPECT_EQ(ini::ProfileFile::Load(path).ReadString("Docs", "BackTime", ""), "02:30:00");
  auto again = ReadTaskValues(path, "Docs");
  // A secret comes back as a marker: "1" when the file holds one, an empty string when it does
  // not. Code that fills an edit from these values must not take the "1" for the password itself.
  EXPECT_EQ(again->values["FTPPwrd"], "1") << "shown as set, never sent back";
  EXPECT_EQ(again->values["Shift"], "");
  EXPECT_EQ(again->values["NotifyURL"], "1") << "the ping address is never sent back either";
  EXPECT_EQ(task.NotifyURL, "https://hc.example/ping/secret-uuid");
  EXPECT_EQ(task.Keep, 3);

  // Fewer sources: PathCount follows; the editor writes no run records, whatever it is sent.
  edit.sources = {};
  edit.secrets.clear();
  edit.values["Sequence"] = "0";
  ASSERT_TRUE(WriteTaskEdit(path, "Docs", edit).ok());
  // The default of -1 tells a PathCount written as 0 from a missing key. In the same way Sequence
  // must still be 7 although the edit carried "0", because run records belong to the service.
  EXPECT_EQ(ini::ProfileFile::Load(path).ReadInteger("Docs", "PathCount", -1), 0);
  EXPECT_EQ(ini::ProfileFile::Load(path).ReadInteger("Docs", "Sequence", -1), 7);
}

TEST(TaskEditorWrite, SectionsAreMadeCopiedRenamedAndDeletedWhole) {
  TempFolder home("editor");
  const std::string path = TaskFilePath(home.path().string() + "/");
  // Task A is split over two sections, [A] and [a], with B between them. Copying, renaming and
  // deleting must each treat the two parts as one task, or keys such as FileE would be lost or
  // left behind.
  WriteFileBytes(path,
                 "; head\n[A]\nPathCount=1\nPath0=/a\nSequence=3\nRecent10=/x.zar\nFileH=docs-\n; a's note\n"
                 "TaskId=0123abcd0123abcd\n[B]\nBackTime=02:00\n[a]\nFileE=more of A\nAutoBack=1\n");
  EXPECT_FALSE(CreateTask(path, "b").ok()) << "names compare without regard to case";
  ASSERT_TRUE(CopyTask(path, "a", "C").ok());
  auto c = ReadTaskValues(path, "C");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sources, std::vector<std::string>{"/a"});
  EXPECT_EQ(c->values["FileE"], "more of A") << "the second part of a section is copied too";
  // The copy writes archive names of its own and runs on no schedule until it is given one.
  EXPECT_EQ(c->values["FileH"], "C");
  EXPECT_EQ(c->values["AutoBack"], "0");
  EXPECT_EQ(ReadTaskValues(path, "A")->values["FileH"], "docs-");
  // Characters that do not fit in a file name become "_" one for one: in "a/b:c*?" the four
  // characters / : * ? give "a_b_c__". Blanks at the ends and a leading dot are dropped, so "
  // .hidden " gives "hidden".
  for (const auto& [name, head] : std::vector<std::pair<std::string, std::string>>{
           {"Copy of Docs", "Copy of Docs"}, {"a/b:c*?", "a_b_c__"}, {" .hidden ", "hidden"}, {"\\|<>", "____"}}) {
    EXPECT_EQ(CopyNameHead(name), head) << name;
  }
  const auto copied = ini::ProfileFile::Load(path);
  // Sequence and Recent10 record runs of the original. If the copy took them over, it would claim
  // archives that another task made.
  EXPECT_FALSE(copied.HasKey("C", "Sequence"));
  EXPECT_FALSE(copied.HasKey("C", "Recent10"));
  // The copy is a task of its own: a new id, not the original's.
  const std::string copyId = FindTaskIdentity(copied, "C")->id;
  EXPECT_TRUE(IsTaskId(copyId));
  EXPECT_NE(copyId, "0123abcd0123abcd");

  ASSERT_TRUE(RenameTask(path, "A", "Docs [old]").ok());
  // The two parts of the renamed task are listed once, at the place of the first part, and the
  // copy stands at the end of the file.
  EXPECT_EQ(TaskNames(path), (std::vector<std::string>{"Docs [old]", "B", "C"}));
  EXPECT_EQ(ini::ProfileFile::Load(path).ReadString("Docs [old]", "FileE", ""), "more of A");
  EXPECT_EQ(FindTaskIdentity(ini::ProfileFile::Load(path), "Docs [old]")->id, "0123abcd0123abcd")
      << "a renamed task keeps its id";
  // "c" is taken by C, so B cannot have it. The next rename, from B to b, also meets an existing
  // name when case is ignored, but that name is the task's own, so it must pass.
  EXPECT_FALSE(RenameTask(path, "B", "c").ok());
  ASSERT_TRUE(RenameTask(path, "B", "b").ok()) << "another case of the same name";

  ASSERT_TRUE(DeleteTask(path, "docs [OLD]").ok());
  // The whole file is compared. Both parts of the deleted task are gone together with the comment
  // inside it, while "; head" stays because it stands before the first section. In C, the keys
  // given to the copy (FileH, AutoBack, TaskId) follow the copied ones, and the comment was not
  // copied.
  EXPECT_EQ(ReadFileBytes(path), "; head\n[b]\nBackTime=02:00\n[C]\nPathCount=1\nPath0=/a\nFileE=more of A\nFileH=C\nAutoBack=0\n"
                                 "TaskId=" + copyId + "\n");
  ASSERT_TRUE(CreateTask(path, "New").ok());
  EXPECT_EQ(TaskNames(path), (std::vector<std::string>{"b", "C", "New"}));
  EXPECT_TRUE(IsTaskId(FindTaskIdentity(ini::ProfileFile::Load(path), "New")->id)) << "a new task has its id";
  EXPECT_EQ(ini::ProfileFile::Load(path).ReadString("New", "CatchUp", ""), "1") << "a new task catches up";
  EXPECT_FALSE(DeleteTask(path, "Gone").ok());
}

TEST(TaskEditorWrite, TasksThatWouldWriteTheSameArchiveNamesAreFound) {
  TempFolder home("editor");
  const std::string path = TaskFilePath(home.path().string() + "/");
  WriteFileBytes(path,
                 "[Docs]\nLocalPath=/srv/b/\nFileH=docs-\n"
                 "[Far]\nPosition=2\nFTPHost=Backup.example\nFTPPath=/n\nFileH=far\n"
                 "[Fixed]\nLocalPath=/srv/f\nFileH=same\nFileD=0\nFileT=0\n");
  using Values = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    Values values;
    // The name of the task that would write the same archive names, or an empty string when there
    // is none.
    const char* clash;
  };
  // Destinations are compared by meaning, not by text: /srv/b matches /srv/b/, the FTP host
  // matches in any case, and port 21 matches a task that names no port. A different head, tail,
  // FileT or folder parts two tasks, and so does another Position: /n as a network folder does not
  // clash with /n on the FTP server.
  for (const Case& c : std::vector<Case>{
           {"New", {{"LocalPath", "/srv/b"}, {"FileH", "docs-"}}, "Docs"},
           {"New", {{"LocalPath", "/srv/b"}, {"FileH", "docs-"}, {"FileT", "1"}, {"FileD", "4"}}, "Docs"},
           {"docs", {{"LocalPath", "/srv/b"}, {"FileH", "docs-"}}, ""},  // itself, in another case
           {"New", {{"LocalPath", "/srv/b"}, {"FileH", "mail-"}}, ""},
           {"New", {{"LocalPath", "/srv/c"}, {"FileH", "docs-"}}, ""},
           {"New", {{"LocalPath", "/srv/b"}, {"FileH", "docs-"}, {"FileE", "-x"}}, ""},
           {"New", {{"LocalPath", "/srv/b"}, {"FileH", "docs-"}, {"FileT", "2"}}, ""},
           {"New", {{"Position", "2"}, {"FTPHost", "backup.EXAMPLE"}, {"FTPPort", "21"}, {"FTPPath", "/n/"}, {"FileH", "far"}}, "Far"},
           {"New", {{"Position", "1"}, {"NetPath", "/n"}, {"FileH", "far"}}, ""},
           {"New", {{"LocalPath", "/srv/f"}, {"FileH", "same"}, {"FileD", "0"}, {"FileT", "0"}}, "Fixed"}}) {
    Values values = c.values;
    for (const char* key : {"FileD", "FileT"}) {
      // The page sends a value for these fields, so the cases that leave them out get the
      // defaults. [Docs] has neither key in the file, and the second case, with FileT 1 and FileD
      // 4 written out, must still match it.
      if (!values.count(key)) values[key] = std::string(FindTaskField(key)->defaultValue);
    }
    EXPECT_EQ(TaskWithTheSameNames(path, c.name, values), c.clash) << c.name << " " << values["FileH"];
  }
}

// A running task can be renamed (it is the same task under its id) but not deleted; Run now
// refuses a task that writes the same names as another.
TEST(TaskPagesApi, ARunningTaskIsRenamedNotDeletedAndRunNowRefusesTheSameNamesAsAnotherTask) {
  TempFolder home("pages");
  const std::string folder = home.path().string() + "/";
  WriteFileBytes(TaskFilePath(folder), "[Busy]\nLocalPath=/srv\nFileH=busy\n[Idle]\nLocalPath=/srv\nFileH=busy\n"
                                       "[Own]\nLocalPath=/srv\nFileH=own\n");
  FrontEndHost host;
  host.programFolder = folder;
  // State 1 marks a running task. The answer is fixed, so it goes on listing Busy and Own under
  // their old names after the renames below.
  host.scheduleJson = [] {
    return std::string(R"([{"TaskName":"Busy","State":1},{"TaskName":"Idle","State":0},{"TaskName":"Own","State":0}])");
  };
  // Counts the calls that reach the service: a refused Run now must leave it at 0, and an accepted
  // one raises it to 1.
  int runs = 0;
  host.runTask = [&](const std::string&) {
    ++runs;
    return std::string(R"({"ok":true})");
  };
  host.reload = [] { return std::string(R"({"ok":true})"); };
  FrontEndPages pages(host);
  // Stands in for the hand-over to the service: the work is done at once on the calling thread,
  // and true reports that it was done.
  const ConsoleServiceCall call = [](const std::function<void()>& work) {
    work();
    return true;
  };
  auto post = [&](const std::string& name, const nlohmann::json& body) {
    return nlohmann::json::parse(pages.Handle({"POST", name, {}, body.dump()}, call).body);
  };
  const auto deleted = post("task/delete", {{"name", "Busy"}});
  // The default given to value() is the one that fails the check: true where a refusal is
  // expected, false where success is. A reply without "ok" therefore cannot pass as either.
  EXPECT_FALSE(deleted.value("ok", true));
  EXPECT_NE(deleted.value("error", "").find("is running"), std::string::npos) << deleted.dump();
  EXPECT_TRUE(post("task/rename", {{"name", "busy"}, {"to", "Other"}}).value("ok", false));
  EXPECT_EQ(TaskNames(TaskFilePath(folder)), (std::vector<std::string>{"Other", "Idle", "Own"}));
  EXPECT_TRUE(post("task/rename", {{"name", "Own"}, {"to", "Mine"}}).value("ok", false));
  // Idle writes the same names as Busy (now Other): Run now refuses it and names the other task.
  const auto refused = post("task/run", {{"name", "Idle"}});
  EXPECT_FALSE(refused.value("ok", true));
  EXPECT_NE(refused.value("error", "").find("Other"), std::string::npos) << refused.dump();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(post("task/run", {{"name", "Mine"}}).value("ok", false));
  EXPECT_EQ(runs, 1);

  // The event log's view has a failed run's reason.
  platform::EventEntry failed;
  failed.source = "fMivoSvr";
  failed.type = platform::EventType::kError;
  failed.text = "Ombrel Service - Backup <Mine> failed!";
  failed.details = {{"task", "Mine"}, {"error", "the disk is full"}};
  ASSERT_TRUE(platform::NewFileEventLog(folder, false)->Write(failed).ok());
  const auto events = nlohmann::json::parse(pages.Handle({"GET", "events", {}, ""}, call).body);
  // The size is asserted first because indexing past the end of a const JSON array is undefined. A
  // size of 1 also shows that the renames and runs above put no entries of their own in this log.
  ASSERT_EQ(events["events"].size(), 1u) << events.dump();
  EXPECT_EQ(events["events"][0]["error"], "the disk is full");
  EXPECT_EQ(events["events"][0]["task"], "Mine");
}

TEST(TaskEditorWrite, ARunRecordWrittenWhileTheEditorSavesIsKept) {
  TempFolder home("editor");
  const std::string path = TaskFilePath(home.path().string() + "/");
  WriteFileBytes(path, "[T]\nPathCount=1\nPath0=/a\nLocalPath=/srv\nFileD=1\n");
  constexpr int kRounds = 40;
  // Records runs 1 to 40 while the main thread saves the same section 40 times. Both sides read,
  // change and rewrite one file, so an update made from an old copy would wipe out the other
  // side's. An ASSERT in here ends only this thread's function, but still fails the test.
  std::thread runs([&] {
    for (int k = 1; k <= kRounds; ++k) {
      ASSERT_TRUE(RecordCompletedRun(path, "T", 1, k, "/srv/" + std::to_string(k) + ".zar").ok());
    }
  });
  // Read once, while runs are already being recorded, and reused for each save. The edit can thus
  // carry run values that are long out of date, which the writer must not put back.
  auto read = ReadTaskValues(path, "T");
  TaskEdit edit;
  edit.values = read->values;
  edit.sources = read->sources;
  for (int k = 0; k < kRounds; ++k) {
    // A new text each round gives each save something to write; with the same text again there
    // would be no change, and so nothing to collide with.
    edit.values["CommentText"] = "edit " + std::to_string(k);
    ASSERT_TRUE(WriteTaskEdit(path, "T", edit).ok());
  }
  // The file is checked only after the other thread has ended, so the values below are final.
  runs.join();
  const auto file = ini::ProfileFile::Load(path);
  EXPECT_EQ(file.ReadInteger("T", "Sequence", 0), kRounds);
  EXPECT_EQ(file.ReadString("T", "Recent10", ""), "/srv/" + std::to_string(kRounds) + ".zar");
  // The newest archive is in Recent10 and the one before it in Recent9. After 40 rounds these are
  // /srv/40.zar and /srv/39.zar, so record 40 was built on a file that still held record 39.
  EXPECT_EQ(file.ReadString("T", "Recent9", ""), "/srv/" + std::to_string(kRounds - 1) + ".zar");
  EXPECT_EQ(file.ReadString("T", "CommentText", ""), "edit " + std::to_string(kRounds - 1));
}

TEST(TaskEditorSchedule, SchedulesReadAsWords) {
  const WebTexts texts;
  struct Case {
    ScheduleKeys keys;
    const char* words;
  } cases[] = {
      {{.autoBack = true, .backDate = 0, .backTime = "02:00:00"}, "daily at 02:00"},
      {{.autoBack = true, .backDate = 2, .wDay = "0111110", .backTime = "00:00", .repeat = true, .interval = 240},
       "Mon-Fri every 4 hours from 00:00"},
      {{.autoBack = true, .backDate = 2, .wDay = "1000001", .backTime = "08:00:30"}, "Sat, Sun at 08:00:30"},
      {{.autoBack = true, .backDate = 2, .wDay = "1111111", .backTime = "1:00"}, "daily at 01:00"},
      {{.autoBack = true, .backDate = 1, .mDay = "1000000000000001", .backTime = "03:00", .repeat = true, .interval = 90},
       "on days 1, 16 of the month every 90 minutes from 03:00"},
      {{.autoBack = true, .backDate = 0, .backTime = "03:00", .repeat = true, .interval = 1440}, "daily at 03:00"},
      {{.autoBack = true, .backDate = 0, .backTime = "03:00", .repeat = true, .interval = 0}, "daily at 03:00"},
      {{.autoBack = true, .backDate = 0, .backTime = "03:00", .repeat = true, .interval = -90},
       "daily every 90 minutes from 03:00"},
      {{.autoBack = true, .backDate = 1, .mDay = "0000000000000000000000000000001", .backTime = "03:00", .repeat = true,
        .interval = 1},
       "on day 31 of the month every 1 minute from 03:00"},
      {{.autoBack = false, .backTime = "03:00", .startBack = true}, "not scheduled, at service start"},
      {{.autoBack = true, .backDate = 5, .backTime = "03:00"}, "not scheduled"},
  };
  // WDay starts with Sunday: "0111110" reads as Mon-Fri and "1000001" as Sat, Sun. MDay starts
  // with day 1 and may be shorter than 31 characters: the 16 characters "1000000000000001" mark
  // days 1 and 16. An interval of 240 becomes 4 hours, 90 stays in minutes, -90 reads as 90, and 0
  // and 1440 add no repeat. Seconds are shown only when they are not zero.
  for (const Case& c : cases) EXPECT_EQ(DescribeSchedule(c.keys, texts), c.words);
}

// Ids as the service reads and gives them: an id held by an earlier section (a section copied by
// hand with its key) or not of the id form counts as none and is replaced; every other byte stays.
TEST(TaskIdentities, IdsAreGivenOnceAndNeverShared) {
  TempFolder home("ids");
  const std::string path = TaskFilePath(home.path().string() + "/");
  // A has a valid id, B the same one in another case, C a value that is not of the id form, and D
  // no key at all. B, C and D must therefore count as having none, while the note after C has to
  // outlive the rewrite.
  const std::string text = "[A]\nTaskId=0123abcd0123abcd\n[B]\nTaskId=0123ABCD0123abcd\n[C]\nTaskId=no\n; note\n[D]\n";
  WriteFileBytes(path, text);
  auto ids = TaskIdentities(ini::ProfileFile::Load(path));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0].id, "0123abcd0123abcd");
  EXPECT_EQ(ids[1].id, "") << "the same id in any case";
  EXPECT_EQ(ids[2].id, "");
  auto given = AssignTaskIds(path);
  ASSERT_TRUE(given.ok()) << given.status().message();
  // Three ids are given, for B, C and D. A comes first in the file and keeps its own, so whoever
  // already knows A by that id still finds it.
  ASSERT_EQ(given->assigned.size(), 3u);
  const ini::ProfileFile after = ini::ProfileFile::Load(path);
  std::set<std::string> distinct;
  for (const TaskIdentity& who : TaskIdentities(after)) {
    EXPECT_TRUE(IsTaskId(who.id)) << who.name;
    distinct.insert(who.id);
  }
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(after.ReadString("A", "TaskId", ""), "0123abcd0123abcd");
  EXPECT_NE(ReadFileBytes(path).find("; note\n"), std::string::npos);
  // Nothing to give: the file is not written again.
  const auto before = std::filesystem::last_write_time(path);
  // The pause lets the clock move on, so that a second write would leave a later time on the file
  // and be noticed. Without it, both writes could carry the same time stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(AssignTaskIds(path).ok());
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  // The id finds the section although the name is out of date, which is how a task is followed
  // through a rename. When neither the name nor the id matches, there is no section, and the
  // result is empty.
  EXPECT_EQ(FindTaskSection(after, {"Old name", "0123abcd0123abcd"}), std::optional<std::string>("A"));
  EXPECT_EQ(FindTaskSection(after, {"Gone", "ffffffffffff"}), std::nullopt);
}

}  // namespace
}  // namespace ombrel
