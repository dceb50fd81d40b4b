#include "job/FtpUpload.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "job/ArchiveNaming.h"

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

Status UploadVolumes(FtpClient& client, const std::string& archiveFolder, const std::string& remoteFolder,
                     const std::string& archiveFileName, const FtpVolumeCallbacks& callbacks) {
  auto connect = [&] {
    Status status = client.Connect();
    if (status.ok()) status = client.ChangeDir(remoteFolder);
    return status;
  };
  bool unverifiedReported = false;
  for (int i = 1; i <= kMaxVolumes; ++i) {
    const std::string name = i == 1 ? archiveFileName : VolumeFileName(archiveFileName, i);
    const std::string path = archiveFolder + name;
    if (!callbacks.fileExists(path)) break;
    if (callbacks.volumeStarted) callbacks.volumeStarted(name);

    Status status = Status::Ok();
    bool replace = false;
    if (!client.Connected()) status = connect();
    if (status.ok()) {
      Status deleted = client.Delete(name);
      if (!deleted.ok() && client.Connected()) {
        // The old file may still be there, and APPE would extend it.
        StatusOr<std::int64_t> old = client.Size(name);
        replace = old.ok() || client.LastReply().code != 550;
      } else if (!deleted.ok()) {
        replace = true;
      }
      if (!client.Connected()) status = connect();
    }
    if (status.ok()) status = replace ? client.StoreFile(path, name) : client.AppendFile(path, name);
    if (status.ok()) {
      const std::int64_t sent = client.LastTransferSize();
      StatusOr<std::int64_t> arrived = client.Size(name);
      if (arrived.ok() && *arrived != sent) {
        status = Status::Error("the FTP server holds " + std::to_string(*arrived) + " bytes of " + name +
                               " after the upload, " + std::to_string(sent) + " were sent");
      } else if (!arrived.ok() && !unverifiedReported && callbacks.unverified) {
        unverifiedReported = true;
        callbacks.unverified("the FTP server did not report the size of " + name +
                             " after its upload, so it was not checked that the volume arrived whole (" +
                             arrived.status().message() + ")");
      }
    }
    if (callbacks.fileExists(path)) callbacks.deleteFile(path);
    client.Disconnect();
    if (!status.ok()) return Status::Error("upload of " + name + ": " + status.message());
  }
  return Status::Ok();
}

}  // namespace ombrel
