// The web console of builds without an HTTP stack (the Windows build, for now): the setting is
// read, and a start fails with a message that says so, which the service logs and goes on without.
#include <stdexcept>
#include <string>

#include "console/ConsoleServer.h"

namespace ombrel {

namespace {

constexpr const char* kNoWebConsole =
    "this build has no web console (set --console off, or OMBREL_CONSOLE=off, to say so)";

}  // namespace

std::optional<ConsoleEndpoint> ParseConsoleSetting(std::string_view setting) {
  std::string text(setting);
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (text == "off") return std::nullopt;
  ConsoleEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  return endpoint;
}

std::optional<std::string> ReadConsoleEntryAddress(const std::string&) { return std::nullopt; }

class ConsoleServer::Impl {};

ConsoleServer::ConsoleServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConsoleServer::~ConsoleServer() = default;

std::unique_ptr<ConsoleServer> ConsoleServer::Start(ConsoleServerOptions, ConsoleSlot&, ConsoleCommands&) {
  throw std::runtime_error(kNoWebConsole);
}

}  // namespace ombrel
