// MivoSvr events: the event log of the program folder, for a person or as JSON lines.
#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/PathText.h"
#include "service/main/Commands.h"

namespace ombrel::cli {
namespace {

std::string Describe(const platform::EventEntry& e) {
  // LocalTm takes whole seconds, so the fraction of the entry's time is dropped.
  const std::tm local =
      platform::LocalTm(std::chrono::duration_cast<std::chrono::seconds>(e.time.time_since_epoch()).count());
  std::ostringstream out;
  // setw holds for the type name alone: shorter names are padded to 11 columns and longer ones are
  // not cut.
  out << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << "  " << std::left << std::setw(11)
      << platform::EventTypeName(e.type) << " " << e.source << "  category " << e.category
      << "  event " << e.eventId << "  " << e.text;
  return out.str();
}

// Prints the complete lines from `offset` on; returns the offset after the last one printed.
std::streamoff PrintFrom(const std::string& path, std::streamoff offset, bool asJson) {
  // The file is opened anew on each call. If it cannot be opened the offset comes back unchanged,
  // so a following caller simply tries again. Binary mode keeps offsets equal to byte counts.
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  if (!in) return offset;
  in.seekg(offset);
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches the end of file only when no newline closed the line. With "A\nB" in the
    // file, A is printed and 2 returned; once B has its newline, the next call starts at 2 and
    // prints it whole.
    if (in.eof()) break;  // a line still being written
    offset = in.tellg();
    if (line.empty()) continue;
    if (asJson) {
      std::cout << line << "\n";
    } else if (auto entry = platform::DecodeEventEntry(line)) {
      std::cout << Describe(*entry) << "\n";
    } else {
      std::cout << "(unreadable entry) " << line << "\n";
    }
  }
  std::cout.flush();
  return offset;
}

}  // namespace

void AddEventsCommand(CLI::App& app, CommonOptions& options) {
  auto* events = app.add_subcommand("events", "Show the service's event log");
  auto follow = std::make_shared<bool>(false);
  auto json = std::make_shared<bool>(false);
  events->add_flag("-f,--follow", *follow, "Keep showing new entries as they come");
  events->add_flag("--json", *json, "Print the entries as JSON lines, as stored");
  events->callback([&options, follow, json] {
    std::string path = ProgramFolderFrom(options) + std::string(platform::kEventLogFileName);
    std::streamoff offset = PrintFrom(path, 0, *json);
    // With --follow this loop has no exit of its own: it runs until the process is ended. Each
    // pass hands on the offset of the last, so no line is printed twice.
    while (*follow) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      offset = PrintFrom(path, offset, *json);
    }
    options.exitCode = 0;
  });
}

}  // namespace ombrel::cli
