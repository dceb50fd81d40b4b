// The FTP upload of a job (unit pBack): setting the FTP client up from the task, the status word
// and the progress figures the upload display shows, and the loop that sends an archive's
// volumes, one connection per volume.
//
// Everything here is free of the job object: the job hands in its fields and texts and keeps the
// results. Functions only; the volume loop runs in the calling thread (the job's worker) and the
// client's events fire there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "lang/pLang.h"
#include "net/FtpClient.h"
#include "platform/Status.h"
#include "tasks/pStru.h"

namespace ombrel {

// Sets `client` up for `task`: host, port, passive mode, binary transfers; the user name and
// password (FTPUser and FTPPwrd when FTPAuth is set, else "Anonymous" and FTPMail); and, when
// InProxy is set, the FTP proxy (ProType 0 to 4) or the SOCKS server (ProType 5, 6, 7 for SOCKS 4,
// 4A, 5) with ProUser and ProPwrd when ProAuth is set. Fails, leaving nothing usable, for a
// ProType above 7 (a proxy kind this program does not know: connecting around it could break the
// site's rules) and for ports outside 1 to 65535.
platform::Status ConfigureFtpClient(net::FtpClient& client, const TBackupTask& task);

// The language's status words for the client's status kinds.
struct FtpStatusWords {
  std::string Resolving, Connecting, Connected, Disconnecting, Disconnected, Transfer, Complete,
      Established, Abort;
};
FtpStatusWords StatusWordsFrom(const LanguageTexts& texts);

// `StatusWord`, the status as shown, from `FtpStatus` and `FtpStatusText`:
//   0 Resolving + the text from its 19th character up to its last (" <host>")
//   1 Connecting + the text from its 14th character up to its last (" <address>")
//   2..4 Connected, Disconnecting, Disconnected;  5 the text itself;  6 Transfer
//   7 Complete when the text is 17 characters long ("Transfer complete"), else Established
//   8 Abort;  anything else: empty.
// Lengths are taken modulo 256, as single bytes.
std::string MakeStatusWord(std::int32_t ftpStatus, const std::string& ftpStatusText,
                           const FtpStatusWords& words);

// The figures of one work event of the client.
struct FtpWorkFigures {
  double Speed = 0;           // kilobytes per second
  std::string SpeedText;      // speed line, CR LF, remaining-time line (or empty)
  std::int32_t UploadPercent = 0;
};

struct FtpWorkTexts {
  std::string Speed;   // FtpTran_Speed
  std::string Remain;  // FtpTran_Remain
  std::string KBpS;    // FtpTran_KBpS, part of the number pattern "0.00 " + KBpS
};
FtpWorkTexts WorkTextsFrom(const LanguageTexts& texts);

// HandleFtpWork's figures: `elapsed` since UploadStart (taken as a time of day: hours beyond 24
// are dropped, and its whole seconds wrap at 65,536), `bytesSent` of the current file of
// `transferSize` bytes, and the previous Speed, which stands when no time has passed.
// The remaining time is cut to whole seconds and wraps at 65,536. UploadPercent is
// bytesSent / transferSize x 100 rounded to the nearest, halves to even, computed exactly; an
// empty file counts as 100%. A negative elapsed time (the clock went back) counts as none.
FtpWorkFigures ComputeFtpWork(std::chrono::milliseconds elapsed, std::int64_t bytesSent,
                              std::int64_t transferSize, double previousSpeed,
                              const FtpWorkTexts& texts);

// Formats `value` with a number pattern in the manner of the platform's FormatFloat: up to three
// sections "positive;negative;zero"; "0" a digit always shown, "#" a digit shown when needed,
// "." the decimal point, "," thousands separators; text in quotes and every other character as
// it stands. (Scientific "E+" forms are not supported and are shown as they stand.)
std::string FormatFloat(const std::string& pattern, double value);

// The texts of the upload display: the tray tip and the status text.
struct UploadDisplayTexts {
  std::string tip;
  std::string statusText;
};
UploadDisplayTexts MakeUploadDisplay(const LanguageTexts& texts, const std::string& taskName,
                                     const std::string& statusWord, std::int32_t lastPercent,
                                     const std::string& speedText);

// What the volume loop needs of the job.
struct FtpVolumeCallbacks {
  std::function<bool(const std::string& path)> fileExists;
  std::function<void(const std::string& path)> deleteFile;  // failures are ignored
  std::function<void(const std::string& name)> volumeStarted;  // CurrentVolume := name
  // Once a loop at most: the size of a volume on the server could not be checked (the text says
  // which and why). Empty: not reported.
  std::function<void(const std::string& text)> unverified;
};

// Sends the volumes ArchiveFileName, VolumeFileName(2), ... up to 999 from `archiveFolder` to
// `remoteFolder`, stopping at the first that does not exist. Each volume: connect and log in
// and CWD when not connected; DELE (reconnect and CWD when it cost the connection); APPE; then
// the local file is deleted whatever happened, and the client disconnects.
//
// A volume is never appended to a file this run did not start: when DELE is refused, SIZE tells
// whether the old file is still there; only a clear "550" (no such file) leaves APPE, anything
// else sends the volume with STOR, which replaces. After each transfer SIZE is compared with the
// bytes sent: a difference fails the loop; a server that cannot say is reported through
// `unverified`. The first failure ends the loop and is returned (the run has then failed).
platform::Status UploadVolumes(net::FtpClient& client, const std::string& archiveFolder,
                               const std::string& remoteFolder, const std::string& archiveFileName,
                               const FtpVolumeCallbacks& callbacks);

}  // namespace ombrel
