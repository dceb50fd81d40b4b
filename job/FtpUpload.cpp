#include "job/FtpUpload.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <algorithm>
#include <cctype>

#include "job/ArchiveNaming.h"
#include "job/ArchiveStaging.h"

namespace ombrel {

using net::FtpClient;
using platform::Status;
using platform::StatusOr;

namespace {

constexpr char kCrLf[] = "\r\n";
constexpr int kMaxVolumes = 999;

std::optional<std::uint16_t> ValidPort(std::int32_t port) {
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Copy(text, index, count) with 1-based index and a count taken as a single byte.
std::string CopyByteCount(const std::string& text, std::size_t index, int count) {
  auto byteCount = static_cast<std::size_t>(static_cast<std::uint8_t>(count));
  if (index - 1 >= text.size()) return "";
  return text.substr(index - 1, byteCount);
}

// "%-2.2d": at least two digits.
std::string TwoDigits(unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02u", value);
  return buffer;
}

}  // namespace

Status ConfigureFtpClient(FtpClient& client, const TBackupTask& task) {
  std::optional<std::uint16_t> port = ValidPort(task.FTPPort);
  if (!port) return Status::Error("FTPPort " + std::to_string(task.FTPPort) + " is not a port number");
  client.SetHost(task.FTPHost);
  client.SetPort(*port);
  client.SetPassive(task.FTPPasv);
  client.SetTransferType(net::TIdFtpTransferType::ftBinary);
  if (task.FTPAuth) {
    client.SetUsername(task.FTPUser);
    client.SetPassword(task.FTPPwrd);
  } else {
    client.SetUsername("Anonymous");
    client.SetPassword(task.FTPMail);
  }
  client.SetProxySettings({});
  client.SetSocks(std::nullopt);
  if (task.FTPTls > 2) {
    return Status::Error("FTPTls " + std::to_string(task.FTPTls) +
                         " is not a TLS mode (0 off, 1 when the server offers it, 2 required)");
  }
  static constexpr net::FtpTlsMode kTlsModes[] = {
      net::FtpTlsMode::kOff, net::FtpTlsMode::kWhenOffered, net::FtpTlsMode::kRequired};
  platform::TlsSettings tls;
  tls.serverName = task.FTPHost;
  tls.pinnedSha256 = task.FTPTlsPin;
  if (task.FTPTls != 0 && !task.FTPTlsPin.empty() && platform::NormalizeFingerprint(task.FTPTlsPin).empty()) {
    return Status::Error("FTPTlsPin \"" + task.FTPTlsPin + "\" is not a SHA-256 fingerprint (64 hexadecimal digits)");
  }
  if (task.FTPTls != 0 && !platform::TlsAvailable()) {
    return Status::Error("FTPTls " + std::to_string(task.FTPTls) + " asks for FTP over TLS, which this build does not have");
  }
  client.SetTls(kTlsModes[task.FTPTls], tls);
  if (!task.InProxy) return Status::Ok();

  if (task.ProType > 7) {
    return Status::Error("ProType " + std::to_string(task.ProType) +
                         " is not a known proxy kind (0 to 4 FTP proxies, 5 to 7 SOCKS 4, 4A, 5)");
  }
  std::optional<std::uint16_t> proxyPort = ValidPort(task.ProPort);
  if (!proxyPort) return Status::Error("ProPort " + std::to_string(task.ProPort) + " is not a port number");
  const std::string user = task.ProAuth ? task.ProUser : std::string();
  const std::string password = task.ProAuth ? task.ProPwrd : std::string();
  if (task.FTPTls != 0 && task.ProType <= 3 && !task.ProHost.empty()) {
    return Status::Error("FTP over TLS (FTPTls) cannot pass the FTP proxy kind ProType " + std::to_string(task.ProType) +
                         ", which takes the login itself; use a transparent proxy (4), SOCKS (5 to 7) or none");
  }
  if (task.ProType <= 4) {
    static constexpr net::TIdFtpProxyType kKinds[] = {
        net::TIdFtpProxyType::fpcmUserSite, net::TIdFtpProxyType::fpcmSite,
        net::TIdFtpProxyType::fpcmOpen, net::TIdFtpProxyType::fpcmUserPass,
        net::TIdFtpProxyType::fpcmTransparent};
    client.SetProxySettings({kKinds[task.ProType], task.ProHost, *proxyPort, user, password});
    return Status::Ok();
  }
  static constexpr net::SocksVersion kVersions[] = {
      net::SocksVersion::svSocks4, net::SocksVersion::svSocks4A, net::SocksVersion::svSocks5};
  net::SocksInfo socks;
  socks.Version = kVersions[task.ProType - 5];
  socks.Host = task.ProHost;
  socks.Port = *proxyPort;
  socks.Username = user;
  socks.Password = password;
  socks.Authentication = task.ProAuth ? net::SocksAuthentication::saUsernamePassword
                                      : net::SocksAuthentication::saNoAuthentication;
  client.SetSocks(socks);
  return Status::Ok();
}

FtpStatusWords StatusWordsFrom(const LanguageTexts& t) {
  return {t.FtpTran_Resolving, t.FtpTran_Connecting,  t.FtpTran_Connected,
          t.FtpTran_Disconnecting, t.FtpTran_Disconnected, t.FtpTran_Transfer,
          t.FtpTran_Complete,  t.FtpTran_Established, t.FtpTran_Abort};
}

std::string MakeStatusWord(std::int32_t ftpStatus, const std::string& text, const FtpStatusWords& words) {
  const int length = static_cast<int>(text.size() % 256);
  switch (ftpStatus) {
    case 0: return words.Resolving + CopyByteCount(text, 19, length - 19);
    case 1: return words.Connecting + CopyByteCount(text, 14, length - 14);
    case 2: return words.Connected;
    case 3: return words.Disconnecting;
    case 4: return words.Disconnected;
    case 5: return text;
    case 6: return words.Transfer;
    case 7: return length == 17 ? words.Complete : words.Established;
    case 8: return words.Abort;
    default: return "";
  }
}

FtpWorkTexts WorkTextsFrom(const LanguageTexts& t) { return {t.FtpTran_Speed, t.FtpTran_Remain, t.FtpTran_KBpS}; }

FtpWorkFigures ComputeFtpWork(std::chrono::milliseconds elapsed, std::int64_t bytesSent,
                              std::int64_t transferSize, double previousSpeed, const FtpWorkTexts& texts) {
  FtpWorkFigures figures;
  // The elapsed time as a time of day: hours, minutes, seconds, milliseconds.
  std::int64_t ms = elapsed.count() < 0 ? 0 : elapsed.count() % (24LL * 3600 * 1000);
  const auto wholeSeconds = static_cast<std::uint16_t>(ms / 1000);
  const double seconds = wholeSeconds + static_cast<double>(ms % 1000) / 1000.0;

  figures.Speed = seconds > 0 ? static_cast<double>(bytesSent) / 1024.0 / seconds : previousSpeed;
  std::string remainText;
  if (figures.Speed > 0) {
    double remaining = (static_cast<double>(transferSize - bytesSent) / 1024.0) / figures.Speed;
    // Cut to whole seconds and kept in 16 bits, as a word.
    remaining = std::trunc(remaining);
    constexpr double kLimit = 9.0e18;
    if (!(remaining < kLimit && remaining > -kLimit)) remaining = 0;
    const auto remain = static_cast<std::uint16_t>(static_cast<std::int64_t>(remaining));
    remainText = texts.Remain + " " + TwoDigits(remain / 3600u) + ":" + TwoDigits((remain / 60u) % 60u) + ":" +
                 TwoDigits(remain % 60u);
  }
  figures.SpeedText = texts.Speed + FormatFloat("0.00 " + texts.KBpS, figures.Speed) + kCrLf + remainText;

  if (transferSize <= 0) {
    figures.UploadPercent = 100;
  } else {
    // bytesSent * 100 / transferSize, rounded half to even, in integers so no half is lost.
    const std::int64_t scaled = bytesSent * 100;
    std::int64_t quotient = scaled / transferSize;
    std::int64_t remainder = scaled % transferSize;
    if (remainder < 0) {
      remainder += transferSize;
      --quotient;
    }
    if (2 * remainder > transferSize || (2 * remainder == transferSize && quotient % 2 != 0)) ++quotient;
    figures.UploadPercent = static_cast<std::int32_t>(quotient);
  }
  return figures;
}

std::string FormatFloat(const std::string& pattern, double value) {
  // The section: positive;negative;zero.
  std::vector<std::string> sections(1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '"' || c == '\'') {
      std::size_t end = pattern.find(c, i + 1);
      if (end == std::string::npos) end = pattern.size() - 1;
      sections.back() += pattern.substr(i, end - i + 1);
      i = end;
    } else if (c == ';' && sections.size() < 3) {
      sections.emplace_back();
    } else {
      sections.back() += c;
    }
  }
  std::string section = sections[0];
  bool minus = value < 0;
  if (value == 0 && sections.size() == 3 && !sections[2].empty()) {
    section = sections[2];
  } else if (value < 0 && sections.size() >= 2 && !sections[1].empty()) {
    section = sections[1];
    minus = false;
  }

  // Placeholders: digits before and after the point, and whether thousands are separated.
  int minInteger = 0, minDecimals = 0, maxDecimals = 0;
  bool point = false, thousands = false, anyPlaceholder = false;
  for (std::size_t i = 0; i < section.size(); ++i) {
    char c = section[i];
    if (c == '"' || c == '\'') {
      std::size_t end = section.find(c, i + 1);
      i = end == std::string::npos ? section.size() : end;
    } else if (c == '0' || c == '#') {
      anyPlaceholder = true;
      if (point) {
        ++maxDecimals;
        if (c == '0') minDecimals = maxDecimals;
      } else if (c == '0') {
        ++minInteger;
      }
    } else if (c == '.' && !point) {
      point = true;
      anyPlaceholder = true;
    } else if (c == ',' && !point) {
      thousands = true;
    }
  }

  std::string number;
  if (anyPlaceholder) {
    if (!std::isfinite(value)) {
      number = std::isnan(value) ? "NAN" : "INF";
    } else {
      char buffer[400];
      std::snprintf(buffer, sizeof buffer, "%.*f", maxDecimals, std::fabs(value));
      std::string digits = buffer;
      std::string integer = digits.substr(0, digits.find('.'));
      std::string fraction = digits.find('.') == std::string::npos ? "" : digits.substr(digits.find('.') + 1);
      while (static_cast<int>(fraction.size()) > minDecimals && fraction.back() == '0') fraction.pop_back();
      if (integer == "0" && minInteger == 0) integer.clear();
      while (static_cast<int>(integer.size()) < minInteger) integer.insert(integer.begin(), '0');
      if (thousands) {
        for (int at = static_cast<int>(integer.size()) - 3; at > 0; at -= 3) integer.insert(at, ",");
      }
      bool zero = integer.find_first_not_of("0,") == std::string::npos &&
                  fraction.find_first_not_of('0') == std::string::npos;
      number = (minus && !zero ? "-" : "") + integer + (fraction.empty() ? "" : "." + fraction);
    }
  }

  // The number goes where the first placeholder stands; the other characters stay as they are.
  std::string out;
  bool placed = false;
  for (std::size_t i = 0; i < section.size(); ++i) {
    char c = section[i];
    if (c == '"' || c == '\'') {
      std::size_t end = section.find(c, i + 1);
      if (end == std::string::npos) end = section.size();
      out += section.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '0' || c == '#' || c == '.' || c == ',') {
      if (!placed) out += number;
      placed = true;
    } else {
      out += c;
    }
  }
  return out;
}

UploadDisplayTexts MakeUploadDisplay(const LanguageTexts& texts, const std::string& taskName,
                                     const std::string& statusWord, std::int32_t lastPercent,
                                     const std::string& speedText) {
  const std::string body = texts.ServiceUploading + kCrLf + taskName + kCrLf + "(" + statusWord + ":" +
                           std::to_string(lastPercent) + "%)" + kCrLf + speedText;
  return {texts.ServiceHint + " - " + body, body};
}

namespace {

// The commit of a volume set on an FTP server. Names, with NAME the first volume's final name,
// VOLUME any volume's and TOKEN eight letters and digits of the run's own:
//   VOLUME.TOKEN.part      a new volume while it travels and until it goes in
//   VOLUME.TOKEN.old       a volume of the previous set, moved aside
//   NAME.TOKEN.new         the run record as it is sent (task, name, token, the volume counts)
//   NAME.TOKEN.journal     the run record once a rename proved that the server renames
//   NAME.TOKEN.commit      the run record renamed once every new volume is on the server:
//                          from here on the new set goes in
//   NAME.TOKEN.rollback    the commit record renamed when a refusal turns the commit back
// Whoever finds a record finishes its way (Settle): rollback back, commit forward, anything else
// removes the run's temporary volumes. Every step looks at what is there, so a connection lost
// anywhere is settled by doing the same again over a new one.
constexpr std::string_view kRunRecordHead = "ombrel ftp run";
constexpr std::size_t kMaxRecord = 64 * 1024;
constexpr int kSettleAttempts = 3;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct RemotePlan {
  std::string name;
  std::string token;
  std::string task;
  std::string id;  // the task's id; empty in records of tasks without one
  int newCount = 0;
  std::vector<int> oldVolumes;

  std::string Volume(int k) const { return k == 1 ? name : VolumeFileName(name, k); }
  std::string Temporary(int k) const { return Volume(k) + "." + token + ".part"; }
  std::string Aside(int k) const { return Volume(k) + "." + token + ".old"; }
  std::string Record(std::string_view kind) const { return name + "." + token + "." + std::string(kind); }
  bool WasOld(int k) const { return std::find(oldVolumes.begin(), oldVolumes.end(), k) != oldVolumes.end(); }

  std::string Text() const {
    std::string text = std::string(kRunRecordHead) + "\ntask=" + task + (id.empty() ? "" : "\nid=" + id) +
                       "\nname=" + name + "\ntoken=" + token +
                       "\nnew=" + std::to_string(newCount) + "\nold=";
    for (std::size_t i = 0; i < oldVolumes.size(); ++i) text += (i ? " " : "") + std::to_string(oldVolumes[i]);
    return text + "\n";
  }
  bool Parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kRunRecordHead) return false;
    bool sawNew = false;
    std::string recordName, recordToken;
    while (std::getline(in, line)) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) return false;
      const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
      if (key == "task") task = value;
      if (key == "id") id = value;
      if (key == "name") recordName = value;
      if (key == "token") recordToken = value;
      if (key == "new") {
        newCount = std::atoi(value.c_str());
        sawNew = newCount >= 1 && newCount <= kMaxVolumes;
      }
      if (key == "old") {
        std::istringstream numbers(value);
        for (int k; numbers >> k;) {
          if (k < 1 || k > kMaxVolumes) return false;
          oldVolumes.push_back(k);
        }
      }
    }
    return sawNew && recordName == name && recordToken == token;
  }
};

// The record kinds, and the name of a record: NAME.TOKEN.kind.
constexpr std::string_view kRecordKinds[] = {"new", "journal", "commit", "rollback"};

bool SplitRecordName(const std::string& file, RemotePlan& plan) {
  for (std::string_view kind : kRecordKinds) {
    const std::size_t end = file.size() - std::min(file.size(), kind.size() + 1);
    if (file.size() < kind.size() + 1 + kRunTokenLength + 2 || file.compare(end, std::string::npos, "." + std::string(kind)) != 0)
      continue;
    const std::size_t tokenAt = end - kRunTokenLength;
    if (file[tokenAt - 1] != '.') return false;
    plan.token = file.substr(tokenAt, kRunTokenLength);
    plan.name = file.substr(0, tokenAt - 1);
    return std::all_of(plan.token.begin(), plan.token.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  }
  return false;
}

// The numbers of the volumes of `name` among `names`.
std::vector<int> VolumesAmong(const std::set<std::string>& names, const std::string& name) {
  std::vector<int> numbers;
  for (int k = 1; k <= kMaxVolumes; ++k) {
    if (names.count(k == 1 ? name : VolumeFileName(name, k))) numbers.push_back(k);
  }
  return numbers;
}

// The FTP folder as the commit sees it: the names in it from one listing, kept up to date by the
// commit's own renames and deletions; a server that cannot list is asked by SIZE instead.
class RemoteFolderView {
 public:
  explicit RemoteFolderView(FtpClient& client) : client_(client) {}

  Status Refresh() {
    StatusOr<std::vector<std::string>> listed = client_.NameList();
    listed_ = listed.ok();
    names_.clear();
    if (listed.ok()) {
      names_.insert(listed->begin(), listed->end());
      return Status::Ok();
    }
    // A folder without files may be answered with 450; a server without NLST is asked by SIZE.
    return client_.Connected() ? Status::Ok() : listed.status();
  }
  bool Listed() const { return listed_; }
  bool Connected() const { return client_.Connected(); }
  const std::set<std::string>& Names() const { return names_; }

  StatusOr<bool> Exists(const std::string& name) {
    if (listed_) return names_.count(name) != 0;
    StatusOr<std::int64_t> size = client_.Size(name);
    if (size.ok()) return true;
    if (client_.Connected() && client_.LastReply().code == 550) return false;
    return Status::Error("cannot tell whether " + name + " is on the FTP server: " + size.status().message());
  }
  Status Rename(const std::string& from, const std::string& to) {
    Status status = client_.Rename(from, to);
    if (status.ok()) {
      names_.erase(from);
      names_.insert(to);
    }
    return status;
  }
  Status Delete(const std::string& name) {
    Status status = client_.Delete(name);
    if (status.ok()) names_.erase(name);
    return status;
  }

 private:
  FtpClient& client_;
  bool listed_ = false;
  std::set<std::string> names_;
};

#define OMBREL_TRY_EXISTS(var, expr)              \
  StatusOr<bool> var##_ = (expr);                 \
  if (!var##_.ok()) return var##_.status();       \
  const bool var = *var##_

// Deletes `name` when it is there; a refusal is noted, not returned.
Status DeleteIfThere(RemoteFolderView& view, const std::string& name, std::vector<std::string>& notes) {
  OMBREL_TRY_EXISTS(there, view.Exists(name));
  if (!there) return Status::Ok();
  Status deleted = view.Delete(name);
  if (!deleted.ok() && !view.Connected()) return deleted;
  if (!deleted.ok()) notes.push_back(name + " could not be removed from the FTP server: " + deleted.message());
  return Status::Ok();
}

// Removes the records of a commit that is over. A server that does not delete keeps them as
// NAME.TOKEN.done, which nobody settles again.
Status DropRecords(RemoteFolderView& view, const RemotePlan& plan, std::vector<std::string>& notes) {
  for (std::string_view kind : {"commit", "rollback", "new", "journal"}) {
    const std::string record = plan.Record(kind);
    OMBREL_TRY_EXISTS(there, view.Exists(record));
    if (!there) continue;
    Status deleted = view.Delete(record);
    if (deleted.ok()) continue;
    if (!view.Connected()) return deleted;
    Status renamed = view.Rename(record, plan.Record("done"));
    if (!renamed.ok() && !view.Connected()) return renamed;
    if (!renamed.ok()) notes.push_back(record + " could not be removed from the FTP server: " + deleted.message());
  }
  return Status::Ok();
}

// Brings the new set in; `inPlace` tells that every new volume has its name.
Status Forward(RemoteFolderView& view, const RemotePlan& plan, bool& inPlace, std::vector<std::string>& notes) {
  inPlace = false;
  for (int k : plan.oldVolumes) {
    OMBREL_TRY_EXISTS(aside, view.Exists(plan.Aside(k)));
    OMBREL_TRY_EXISTS(named, view.Exists(plan.Volume(k)));
    if (aside || !named) continue;
    if (k <= plan.newCount) {
      OMBREL_TRY_EXISTS(waiting, view.Exists(plan.Temporary(k)));
      if (!waiting) continue;  // the new volume has its name already
    }
    if (Status moved = view.Rename(plan.Volume(k), plan.Aside(k)); !moved.ok()) return moved;
  }
  for (int k = 1; k <= plan.newCount; ++k) {
    OMBREL_TRY_EXISTS(waiting, view.Exists(plan.Temporary(k)));
    if (waiting) {
      if (Status moved = view.Rename(plan.Temporary(k), plan.Volume(k)); !moved.ok()) return moved;
      continue;
    }
    OMBREL_TRY_EXISTS(named, view.Exists(plan.Volume(k)));
    if (!named) return Status::Error("volume " + std::to_string(k) + " of the new archive is missing on the FTP server: " +
                                     plan.Temporary(k));
  }
  inPlace = true;
  for (int k : plan.oldVolumes) {
    if (Status s = DeleteIfThere(view, plan.Aside(k), notes); !s.ok()) return s;
  }
  return DropRecords(view, plan, notes);
}

// Puts the previous set back and removes the new one.
Status Back(RemoteFolderView& view, const RemotePlan& plan, std::vector<std::string>& notes) {
  for (int k : plan.oldVolumes) {
    OMBREL_TRY_EXISTS(aside, view.Exists(plan.Aside(k)));
    if (!aside) continue;
    // What has the name now is a new volume (the old one is aside): it goes first, for servers
    // that do not rename over a file.
    OMBREL_TRY_EXISTS(named, view.Exists(plan.Volume(k)));
    if (named) {
      if (Status removed = view.Delete(plan.Volume(k)); !removed.ok()) return removed;
    }
    if (Status moved = view.Rename(plan.Aside(k), plan.Volume(k)); !moved.ok()) return moved;
  }
  for (int k = 1; k <= plan.newCount; ++k) {
    OMBREL_TRY_EXISTS(waiting, view.Exists(plan.Temporary(k)));
    if (waiting) {
      if (Status s = DeleteIfThere(view, plan.Temporary(k), notes); !s.ok()) return s;
    } else if (!plan.WasOld(k)) {
      OMBREL_TRY_EXISTS(named, view.Exists(plan.Volume(k)));
      if (named) {
        if (Status removed = view.Delete(plan.Volume(k)); !removed.ok()) return removed;
      }
    }
  }
  return DropRecords(view, plan, notes);
}

enum class Settled { kForward, kBack, kRemoved };

// Finishes what the records of `plan` on the server ask for. REQUIRES: connected, in the folder.
StatusOr<Settled> Settle(FtpClient& client, const RemotePlan& plan, std::vector<std::string>& notes) {
  RemoteFolderView view(client);
  if (Status listed = view.Refresh(); !listed.ok()) return listed;
  OMBREL_TRY_EXISTS(rollback, view.Exists(plan.Record("rollback")));
  if (!rollback) {
    OMBREL_TRY_EXISTS(commit, view.Exists(plan.Record("commit")));
    if (commit) {
      bool inPlace = false;
      Status forward = Forward(view, plan, inPlace, notes);
      if (inPlace) {
        // The new set is in; what could not be tidied up is found again by the next run.
        if (!forward.ok() && client.Connected()) {
          notes.push_back("tidying up after the commit of " + plan.name + ": " + forward.message());
        }
        return Settled::kForward;
      }
      if (!client.Connected()) return forward;
      // A refusal (a volume of the previous set that the server will not rename): back.
      if (Status turned = view.Rename(plan.Record("commit"), plan.Record("rollback")); !turned.ok()) {
        return Status::Error(forward.message() + "; turning the commit back failed too: " + turned.message());
      }
      if (Status back = Back(view, plan, notes); !back.ok()) return back;
      notes.push_back("the new archive could not be put in place (" + forward.message() +
                      "); the previous archive is in place again");
      return Settled::kBack;
    }
    // No commit: the run's temporary volumes and records go.
    for (int k = 1; k <= plan.newCount; ++k) {
      if (Status s = DeleteIfThere(view, plan.Temporary(k), notes); !s.ok()) return s;
    }
    if (Status s = DropRecords(view, plan, notes); !s.ok()) return s;
    return Settled::kRemoved;
  }
  if (Status back = Back(view, plan, notes); !back.ok()) return back;
  return Settled::kBack;
}

#undef OMBREL_TRY_EXISTS

// The client's events off for as long as it lives: what must be finished (the commit, the clearing
// up after a stop) is not broken off by a stop asked for in an event.
class QuietEvents {
 public:
  explicit QuietEvents(FtpClient& client)
      : client_(client), status_(std::move(client.OnStatus)), work_(std::move(client.OnWork)),
        begin_(std::move(client.OnWorkBegin)) {
    client.OnStatus = nullptr;
    client.OnWork = nullptr;
    client.OnWorkBegin = nullptr;
  }
  ~QuietEvents() {
    client_.OnStatus = std::move(status_);
    client_.OnWork = std::move(work_);
    client_.OnWorkBegin = std::move(begin_);
  }
  QuietEvents(const QuietEvents&) = delete;
  QuietEvents& operator=(const QuietEvents&) = delete;

 private:
  FtpClient& client_;
  std::function<void(net::TIdStatus, const std::string&)> status_;
  std::function<void(std::int64_t)> work_;
  std::function<void(std::int64_t)> begin_;
};

Status Upload(FtpClient& client, const std::string& archiveFolder, const std::string& remoteFolder,
              const FtpVolumeCallbacks& callbacks, RemotePlan& plan, bool& direct) {
  auto connect = [&] {
    if (client.Connected()) return Status::Ok();
    Status status = client.Connect();
    if (status.ok()) status = client.ChangeDir(remoteFolder);
    return status;
  };
  std::vector<std::string> notes;
  auto tell = [&] {
    for (const std::string& note : notes) {
      if (callbacks.warning) callbacks.warning(note);
    }
    notes.clear();
  };

  while (plan.newCount < kMaxVolumes && callbacks.fileExists(archiveFolder + plan.Volume(plan.newCount + 1))) {
    ++plan.newCount;
  }
  if (plan.newCount == 0) return Status::Ok();

  // The first connection: what dead runs of the task left is settled, the previous set is
  // looked at, and the run record goes up.
  Status status = connect();
  if (!status.ok()) return Status::Error("upload of " + plan.name + ": " + status.message());
  RemoteFolderView view(client);
  status = view.Refresh();
  if (status.ok() && view.Listed()) {
    std::set<std::string> seen{plan.token};
    bool settledAny = false;
    for (const std::string& file : std::set<std::string>(view.Names())) {
      RemotePlan dead;
      if (!SplitRecordName(file, dead) || !seen.insert(dead.token).second) continue;
      StatusOr<std::string> text = client.RetrieveText(file, kMaxRecord);
      const bool ours = text.ok() && dead.Parse(*text) &&
                        (!dead.id.empty() && !plan.id.empty() ? dead.id == plan.id : Lower(dead.task) == Lower(plan.task));
      if (!ours) {
        if (!client.Connected()) break;
        continue;  // not ours, or not a record
      }
      settledAny = true;
      if (file == dead.Record("new")) {
        // A run that sent no volume yet, or a record a server that neither renames nor deletes
        // kept: the record is all there is, and it goes if it can, without a word.
        (void)client.Delete(file);
        if (!client.Connected()) break;
        continue;
      }
      StatusOr<Settled> settled = Settle(client, dead, notes);
      if (!settled.ok()) {
        notes.push_back("what an earlier run left on the FTP server (" + file + ") was not settled: " +
                        settled.status().message());
        if (!client.Connected()) break;
      } else {
        notes.push_back(std::string("an earlier run that ended before its upload was settled: ") +
                        (*settled == Settled::kForward ? "its archive " + dead.name + " was put in place"
                         : *settled == Settled::kBack  ? "the previous archive " + dead.name + " is in place again"
                                                       : "its temporary files were removed"));
      }
    }
    if (!client.Connected()) status = connect();
    if (status.ok() && settledAny) status = view.Refresh();
  }
  if (status.ok() && view.Listed()) {
    plan.oldVolumes = VolumesAmong(view.Names(), plan.name);
  } else if (status.ok()) {
    for (int k = 1; k <= kMaxVolumes; ++k) {
      StatusOr<bool> there = view.Exists(plan.Volume(k));
      if (!there.ok() || !*there) break;
      plan.oldVolumes.push_back(k);
    }
  }
  if (status.ok()) {
    const std::string text = plan.Text();
    std::istringstream record(text);
    status = client.Store(record, static_cast<std::int64_t>(text.size()), plan.Record("new"));
  }
  if (status.ok()) {
    Status renamed = client.Rename(plan.Record("new"), plan.Record("journal"));
    if (!renamed.ok() && client.Connected()) {
      // A server that does not rename (an upload-only folder): the volumes go under their names.
      direct = true;
      if (callbacks.warning) {
        callbacks.warning("the FTP server does not rename files (" + renamed.message() +
                          "), so the volumes are sent under their final names and the previous archive of the "
                          "same name is not kept until the new one is complete");
      }
      (void)DeleteIfThere(view, plan.Record("new"), notes);
    } else {
      status = renamed;
    }
  }
  client.Disconnect();

  bool unverifiedReported = false;
  for (int k = 1; k <= plan.newCount && status.ok(); ++k) {
    const std::string name = plan.Volume(k);
    const std::string path = archiveFolder + name;
    const std::string remote = direct ? name : plan.Temporary(k);
    if (callbacks.volumeStarted) callbacks.volumeStarted(name);
    status = connect();
    if (status.ok()) status = client.StoreFile(path, remote);
    if (status.ok()) {
      const std::int64_t sent = client.LastTransferSize();
      StatusOr<std::int64_t> arrived = client.Size(remote);
      if (arrived.ok() && *arrived != sent) {
        status = Status::Error("the FTP server holds " + std::to_string(*arrived) + " bytes of " + remote +
                               " after the upload, " + std::to_string(sent) + " were sent");
      } else if (!arrived.ok() && !client.Connected()) {
        status = arrived.status();
      } else if (!arrived.ok() && direct) {
        // Without renames nothing else shows that the volume arrived whole.
        status = Status::Error("the FTP server did not report the size of " + remote +
                               ", so it cannot be checked that the volume arrived whole (" +
                               arrived.status().message() + ")");
      } else if (!arrived.ok() && !unverifiedReported && callbacks.unverified) {
        unverifiedReported = true;
        callbacks.unverified("the FTP server did not report the size of " + name +
                             " after its upload, so it was not checked that the volume arrived whole (" +
                             arrived.status().message() + ")");
      }
    }
    if (callbacks.fileExists(path)) callbacks.deleteFile(path);
    client.Disconnect();
    if (!status.ok()) status = Status::Error("upload of " + name + ": " + status.message());
  }

  if (direct) {
    // The previous set's higher volumes would be read as part of the new one.
    if (status.ok() && connect().ok()) {
      for (int k : plan.oldVolumes) {
        if (k > plan.newCount) (void)DeleteIfThere(view, plan.Volume(k), notes);
      }
    }
    client.Disconnect();
    tell();
    if (!status.ok()) {
      return Status::Error(status.message() + "; the FTP server does not rename files, so the archive " + plan.name +
                           " on it may now be incomplete");
    }
    return Status::Ok();
  }

  // Every volume is there: the commit record sends the new set in. A connection lost from here
  // on is settled over a new one, and a stop waits until it is done.
  QuietEvents quiet(client);
  if (status.ok()) status = connect();
  if (status.ok()) {
    Status committed = client.Rename(plan.Record("journal"), plan.Record("commit"));
    if (!committed.ok() && client.Connected()) status = committed;
  }
  StatusOr<Settled> settled = Status::Error("not connected");
  for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
    Status connected = connect();
    if (!connected.ok()) {
      settled = connected;
      continue;
    }
    settled = Settle(client, plan, notes);
    // A connection lost while tidying up after the new set went in: again, to tidy up.
    if (client.Connected()) break;
  }
  client.Disconnect();
  tell();
  if (settled.ok() && *settled == Settled::kForward) return Status::Ok();
  std::string why = status.ok() ? "the new archive could not be put in place" : status.message();
  if (!settled.ok()) {
    return Status::Error(why + "; what the upload left on the FTP server (" + plan.Record("*") +
                         ") could not be settled (" + settled.status().message() +
                         "): the next run of the task settles it");
  }
  return Status::Error(why + "; the previous archive on the FTP server is as it was");
}

}  // namespace

Status UploadVolumes(FtpClient& client, const std::string& archiveFolder, const std::string& remoteFolder,
                     const std::string& archiveFileName, const FtpVolumeCallbacks& callbacks) {
  RemotePlan plan;
  plan.name = archiveFileName;
  plan.token = NewRunToken();
  plan.task = callbacks.taskName;
  plan.id = callbacks.taskId;
  bool direct = false;
  try {
    return Upload(client, archiveFolder, remoteFolder, callbacks, plan, direct);
  } catch (...) {
    // A stop of the run (thrown from an event): what the run put on the server goes before the
    // stop goes on; what cannot be reached now is settled by the next run.
    if (!direct && plan.newCount > 0) {
      QuietEvents quiet(client);
      client.Disconnect();
      std::vector<std::string> notes;
      for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
        Status connected = client.Connect();
        if (connected.ok()) connected = client.ChangeDir(remoteFolder);
        if (!connected.ok()) continue;
        (void)Settle(client, plan, notes);
        if (client.Connected()) break;
      }
      client.Disconnect();
    }
    throw;
  }
}

}  // namespace ombrel
