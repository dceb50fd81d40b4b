// The front-end and the manager as pages of the web console: the JSON interface behind
// resources/console/tasks.html and manager.html (task list and editor, run now, the FTP test,
// the folder picker; run history, event log, archives, their test, browsing and restore).
//
// Every request arrives through the console server, which has checked the token and, for a
// POST, the origin. Bodies are validated here; paths from the page are checked against what the
// service itself knows (the task's archives, plain folders).
//
// Threads: Handle runs in the server's connection threads, several at once. Long operations
// (archive test and restore, the FTP test) run in threads of their own, at most kMaxRunning at a
// time; the page polls them. The destructor stops them and waits for their ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleServer.h"
#include "tasks/Crypt.h"

namespace ombrel {

// What the pages need of the service; set by the service, callable from any thread unless said.
struct FrontEndHost {
  std::string programFolder;  // ends in "/"
  std::function<std::string()> tempFolder;
  HeaderKeys passwordKeys = kBuiltInHeaderKeys;
  // The schedule records as a JSON array of objects with TaskName, State (0, 1, 6) and Next
  // ("yyyy-mm-dd hh:nn:ss" or null).
  std::function<std::string()> scheduleJson;
  // The texts of the open message boxes (a job waiting for an answer names its task there).
  std::function<std::vector<std::string>()> openPrompts;
  // Starts a run of the task now: the JSON answer {"ok", "message" or "error"}.
  std::function<std::string(const std::string& task)> runTask;
  // Reads the schedules again; service thread. The JSON answer {"ok", "error"}.
  std::function<std::string()> reload;
};

class FrontEndPages {
 public:
  static constexpr int kMaxRunning = 2;

  explicit FrontEndPages(FrontEndHost host);
  ~FrontEndPages();
  FrontEndPages(const FrontEndPages&) = delete;
  FrontEndPages& operator=(const FrontEndPages&) = delete;

  ConsoleApiReply Handle(const ConsoleApiRequest& request, const ConsoleServiceCall& inServiceThread);

  // The pages the console serves.
  static std::vector<std::string> Pages() { return {"tasks", "manager"}; }

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel
