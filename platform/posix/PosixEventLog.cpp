// The event log on Linux: JSON lines in the program folder, and syslog.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/EventLog.h"

namespace ombrel::platform {

namespace {

int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::kInformation: return LOG_INFO;
    case EventType::kWarning: return LOG_WARNING;
    case EventType::kError: return LOG_ERR;
  }
  return LOG_INFO;
}

class FileEventLog final : public EventLog {
 public:
  FileEventLog(std::string folder, bool useSyslog)
      : path_(std::move(folder) + std::string(kEventLogFileName)), useSyslog_(useSyslog) {}

  Status Write(EventEntry entry) override {
    if (entry.time == std::chrono::system_clock::time_point{}) {
      entry.time = std::chrono::system_clock::now();
    }
    std::string line = EncodeEventEntry(entry) + "\n";
    std::lock_guard lock(mutex_);
    if (useSyslog_) {
      // openlog keeps the pointer: the ident lives in ident_ until the next openlog.
      ident_ = entry.source;
      openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
      syslog(SyslogPriority(entry.type), "%s", entry.text.c_str());
      closelog();
    }
    // The log names tasks, paths and what failed: its owner's alone (0600), also when another
    // program or an earlier version made it readable by others.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoStatus("open " + path_, errno);
    struct stat held {};
    if (fstat(fd, &held) == 0 && (held.st_mode & 077) != 0) (void)fchmod(fd, held.st_mode & 07700);
    // O_APPEND puts the whole line at the end in one write.
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return ErrnoStatus("write " + path_, err);
      }
      done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) return ErrnoStatus("close " + path_, errno);
    return Status::Ok();
  }

 private:
  std::string path_;
  bool useSyslog_;
  std::mutex mutex_;
  std::string ident_;
};

}  // namespace

std::unique_ptr<EventLog> NewFileEventLog(std::string folder, bool useSyslog) {
  return std::make_unique<FileEventLog>(std::move(folder), useSyslog);
}

}  // namespace ombrel::platform
