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
  // What the upload did or could not do beside the archive (leftovers it settled or could not
  // remove, a server that does not rename). Empty: not reported.
  std::function<void(const std::string& text)> warning;
  // The task and its id (empty: none), written into the run record so that only its own runs'
  // leftovers are settled (by the id when both records have one, so also after a rename).
  std::string taskName;
  std::string taskId;
};

// Sends the volumes ArchiveFileName, VolumeFileName(2), ... up to 999 from `archiveFolder` to
// `remoteFolder` (stopping at the first that does not exist) so that the server holds, whatever
// happens, the previous archive of that name whole or the new one whole:
// - first, over a connection of its own: what dead runs of the same task left is settled, the
//   previous set's volumes are listed, and a run record NAME.TOKEN.new is stored and renamed to
//   NAME.TOKEN.journal;
// - each volume, over a connection of its own, is stored (STOR, never APPE) as
//   VOLUME.TOKEN.part, its size on the server compared with the bytes sent, and the local file
//   deleted whatever happened;
// - then the journal is renamed NAME.TOKEN.commit, the previous set's volumes (all of them, also
//   those beyond the new set) renamed aside to VOLUME.TOKEN.old, the new ones renamed to their
//   names, and the volumes aside and the record deleted.
// A failure before the commit record removes the run's files from the server; a connection lost
// after it is settled over a new connection (forward; back when the server refuses a rename).
// Returns OK only when the new set is in place. A server that refuses the first rename (an
// upload-only folder) gets the volumes under their final names, each checked by SIZE; a volume
// whose size the server will not tell then fails the run.
platform::Status UploadVolumes(net::FtpClient& client, const std::string& archiveFolder,
                               const std::string& remoteFolder, const std::string& archiveFileName,
                               const FtpVolumeCallbacks& callbacks);

}  // namespace ombrel
