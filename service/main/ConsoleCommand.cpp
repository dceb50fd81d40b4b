// The web console's setting (--console, OMBREL_CONSOLE) and MivoSvr ctl console-url, which prints
// a one-time link that opens the console of the service running in the program folder.
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "console/ConsoleServer.h"
#include "net/HttpClient.h"
#include "service/main/Commands.h"

namespace ombrel::cli {
namespace {

// A one-time link that opens the console at `entry` ("http://HOST:PORT/#token=..."), so that the
// token itself need not stand on a browser's command line; nothing when no console answers there
// (a token file outlives its service).
std::optional<std::string> OneTimeLink(const std::string& entry) {
  std::size_t hash = entry.find("#token=");
  std::size_t slashes = entry.find("//");
  if (hash == std::string::npos || slashes == std::string::npos) return std::nullopt;
  std::string rest = entry.substr(slashes + 2);
  std::string hostPort = rest.substr(0, rest.find('/'));
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = hostPort.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(hostPort.c_str() + colon + 1);
  net::HttpClient client(host, port);
  client.SetTimeout(std::chrono::seconds(5));
  // The Host the console expects, IPv6 brackets included.
  auto res = client.Post("/entry-code", {{"X-Console-Token", entry.substr(hash + 7)}, {"Host", hostPort}},
                         "", "application/json");
  if (!res || res->status != 200) return std::nullopt;
  auto answer = nlohmann::json::parse(res->body, nullptr, false);
  if (!answer.is_object() || !answer.contains("entry") || !answer["entry"].is_string()) {
    return std::nullopt;
  }
  return answer["entry"].get<std::string>();
}

}  // namespace

void AddConsoleCommands(CLI::App& app, CommonOptions& options) {
  app.add_option("--console", options.console,
                 "Where the web console listens: PORT, ADDRESS:PORT on a loopback address, [::1]:PORT, or "
                 "\"off\" (default " + std::string(kDefaultConsoleSetting) + ")")
      ->envname(std::string(kConsoleSettingEnv));
  CLI::App* ctl = app.get_subcommand("ctl");
  auto* sub = ctl->add_subcommand(
      "console-url", "Print a link that opens the web console once (valid for two minutes)");
  sub->callback([&options] {
    std::string folder = ProgramFolderFrom(options);
    auto entry = ReadConsoleEntryAddress(folder);
    auto link = entry ? OneTimeLink(*entry) : std::nullopt;
    if (!link) {
      std::cerr << "No web console is running in " << folder
                << " (the service is not running, or its console is off)\n";
      options.exitCode = 3;
      return;
    }
    std::cout << *link << "\n";
    options.exitCode = 0;
  });
}

}  // namespace ombrel::cli
