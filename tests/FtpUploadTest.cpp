// Given the client's status events and work events, the upload computes the status word, the
// speed and remaining-time text and the percentage exactly as shown on the console, and sets the
// client up from the task's FTP and proxy keys.
#include <gtest/gtest.h>

#include "job/FtpUpload.h"
#include "platform/Tls.h"

namespace ombrel {
namespace {

using std::chrono::milliseconds;

LanguageTexts EnglishTexts() {
  // The captions differ from one another, so an expected word shows which field it was taken from.
  LanguageTexts t;
  t.FtpTran_Resolving = "Resolving hostname";
  t.FtpTran_Connecting = "Connecting to";
  t.FtpTran_Connected = "Connected";
  t.FtpTran_Disconnecting = "Disconnecting";
  t.FtpTran_Disconnected = "Disconnected";
  t.FtpTran_Transfer = "Transferring";
  t.FtpTran_Complete = "Transfer complete";
  t.FtpTran_Established = "Connection established";
  t.FtpTran_Abort = "Transfer aborted";
  t.FtpTran_Speed = "Speed:";
  t.FtpTran_Remain = "Remaining:";
  t.FtpTran_KBpS = "KB/s";
  t.ServiceHint = "Ombrel Service";
  t.ServiceUploading = "Uploading";
  return t;
}

TEST(MakeStatusWord, FollowsTheTableOfStatusKinds) {
  const FtpStatusWords words = StatusWordsFrom(EnglishTexts());
  struct Case {
    int status;
    std::string text;
    std::string word;
  };
  // For status 0 the word is the caption plus a copy from the 19th character, length minus 19
  // characters long, which drops the final full stop. "Resolving hostname ftp.example.org." has 35
  // characters, so 16 are copied: the blank and the host. With 20 characters only the blank is
  // left, and with 5 nothing.
  const Case cases[] = {
      {0, "Resolving hostname ftp.example.org.", "Resolving hostname ftp.example.org"},
      {0, "Resolving hostname .", "Resolving hostname "},
      {0, "short", "Resolving hostname"},
      {1, "Connecting to 192.0.2.7.", "Connecting to 192.0.2.7"},
      {1, "", "Connecting to"},
      {2, "Connected.", "Connected"},
      {3, "Disconnecting.", "Disconnecting"},
      {4, "Disconnected.", "Disconnected"},
      {5, "any text", "any text"},
      {6, "Starting FTP transfer", "Transferring"},
      {7, "Transfer complete", "Transfer complete"},
      {7, "Connection established", "Connection established"},
      {7, std::string(256 + 17, 'x'), "Transfer complete"},  // lengths count modulo 256
      {8, "Transfer aborted", "Transfer aborted"},
      {9, "whatever", ""},
      {-1, "whatever", ""},
  };
  // Status 7 goes by length and not by wording: 273 times 'x' counts as 273 - 256 = 17, the length
  // of "Transfer complete", and gives that word. Status 5 passes its text through, and a status
  // outside 0 to 8 gives an empty word.
  for (const Case& c : cases) EXPECT_EQ(MakeStatusWord(c.status, c.text, words), c.word) << c.status << " " << c.text;
  // A text of 256 + 21 characters counts as 21 long: the copy from the 19th character takes 2.
  const std::string longText = "Resolving hostname " + std::string(256, 'h') + "x.";
  EXPECT_EQ(MakeStatusWord(0, longText, words), "Resolving hostname h");
}

TEST(ComputeFtpWork, SpeedRemainingTimeAndPercent) {
  const FtpWorkTexts texts = WorkTextsFrom(EnglishTexts());
  struct Case {
    const char* what;
    milliseconds elapsed;
    std::int64_t sent, size;
    // Speed from the previous event, in KB/s; it is kept when the elapsed time is zero or
    // negative.
    double previousSpeed;
    double speed;
    std::string speedText;
    int percent;
  };
  // Speed is KB sent per second: 51200 bytes are 50 KB, in 4 s that is 12.5, and the other 50 KB
  // need 4 s more. The percentage rounds halves to even (12.5 to 12, 37.5 to 38, 2.5 to 2, 3.5 to
  // 4), while the remaining seconds are cut off: 193 / 7 = 27.57 shows as 27. At speed 0 the
  // Remaining line is left out, which avoids a division by zero, and an empty file counts as 100
  // percent.
  const Case cases[] = {
      {"steady", milliseconds(4000), 51200, 102400, 0, 12.5, "Speed:12.50 KB/s\r\nRemaining: 00:00:04", 50},
      {"milliseconds count", milliseconds(500), 1024, 1024 * 66, 0, 2.0, "Speed:2.00 KB/s\r\nRemaining: 00:00:32", 2},
      {"no time yet keeps the speed", milliseconds(0), 10, 100, 3.0, 3.0, "Speed:3.00 KB/s\r\nRemaining: 00:00:00", 10},
      {"no time and no speed", milliseconds(0), 10, 100, 0, 0, "Speed:0.00 KB/s\r\n", 10},
      {"empty file", milliseconds(1000), 0, 0, 0, 0, "Speed:0.00 KB/s\r\n", 100},
      {"half to even, down", milliseconds(1000), 1, 8, 0, 1.0 / 1024, "Speed:0.00 KB/s\r\nRemaining: 00:00:07", 12},
      {"half to even, up", milliseconds(1000), 3, 8, 0, 3.0 / 1024, "Speed:0.00 KB/s\r\nRemaining: 00:00:01", 38},
      {"exact halves", milliseconds(1000), 5, 200, 0, 5.0 / 1024, "Speed:0.00 KB/s\r\nRemaining: 00:00:39", 2},
      {"exact halves 2", milliseconds(1000), 7, 200, 0, 7.0 / 1024, "Speed:0.01 KB/s\r\nRemaining: 00:00:27", 4},
      {"hours", milliseconds(3600 * 1000), 3600 * 1024, 3600 * 1024 * 3LL, 0, 1.0, "Speed:1.00 KB/s\r\nRemaining: 02:00:00", 33},
      // 65,536 s and 500 ms: the whole seconds wrap to 0, half a second remains.
      {"seconds wrap", milliseconds(65536500), 1024, 2048, 0, 2.0, "Speed:2.00 KB/s\r\nRemaining: 00:00:00", 50},
      // 25 hours are 1 hour as a time of day.
      {"time of day", milliseconds(25LL * 3600 * 1000), 3600 * 1024, 3600 * 1024 * 2LL, 0, 1.0, "Speed:1.00 KB/s\r\nRemaining: 01:00:00", 50},
      // 70,000 s remaining wrap to 4,464 s.
      {"remaining wraps", milliseconds(1000), 1024, 1024 * 70001LL, 0, 1.0, "Speed:1.00 KB/s\r\nRemaining: 01:14:24", 0},
      {"clock went back", milliseconds(-5000), 10, 100, 7.0, 7.0, "Speed:7.00 KB/s\r\nRemaining: 00:00:00", 10},
  };
  for (const Case& c : cases) {
    // The elapsed time is first reduced to a time of day and then its whole seconds wrap at 65536.
    // So 25 hours count as 3600 s, and 3600 KB give exactly 1.0 KB/s.
    FtpWorkFigures f = ComputeFtpWork(c.elapsed, c.sent, c.size, c.previousSpeed, texts);
    EXPECT_DOUBLE_EQ(f.Speed, c.speed) << c.what;
    EXPECT_EQ(f.SpeedText, c.speedText) << c.what;
    EXPECT_EQ(f.UploadPercent, c.percent) << c.what;
  }
}

TEST(FormatFloat, NumberPatterns) {
  struct Case {
    std::string pattern;
    double value;
    std::string text;
  };
  // Sections split at ';' serve positive, negative and zero values. A negative section shows the
  // bare amount, so -2.5 becomes "(2.50)"; without one a minus sign is put in front. '#' leaves
  // out a missing digit where '0' prints it, and inside quotes '.' and '0' are plain text.
  const Case cases[] = {
      {"0.00 KB/s", 12.5, "12.50 KB/s"},
      {"0.00 KB/s", 0, "0.00 KB/s"},
      {"0.00 KB/s", 1234.567, "1234.57 KB/s"},
      {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"#.##", 0.5, ".5"},
      {"0.00;(0.00)", -2.5, "(2.50)"},
      {"0.00;(0.00);nothing", 0, "nothing"},
      {"0.00", -2.5, "-2.50"},
      {"0.00 'k.0/s'", 1, "1.00 k.0/s"},
      {"0.00 \"KB\"", 3, "3.00 KB"},
      {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.pattern, c.value), c.text) << c.pattern;
}

TEST(MakeUploadDisplay, ShowsWordPercentAndSpeed) {
  // The percentage is put behind the status word in brackets, and the two-line speed text goes in
  // unchanged.
  UploadDisplayTexts d = MakeUploadDisplay(EnglishTexts(), "Daily", "Transferring", 37,
                                           "Speed:12.50 KB/s\r\nRemaining: 00:01:05");
  EXPECT_EQ(d.statusText, "Uploading\r\nDaily\r\n(Transferring:37%)\r\nSpeed:12.50 KB/s\r\nRemaining: 00:01:05");
  // The tip is built from the whole status text, line breaks included, so a change to the one
  // changes the other.
  EXPECT_EQ(d.tip, "Ombrel Service - " + d.statusText);
}

TEST(ConfigureFtpClient, SetsTheClientFromTheTask) {
  TBackupTask task;
  task.FTPHost = "ftp.example.org";
  task.FTPPort = 2121;
  task.FTPPasv = true;
  // With FTPAuth off the user name below is ignored, and the client logs in as "Anonymous".
  task.FTPAuth = false;
  task.FTPUser = "user";
  task.FTPMail = "";
  // The proxy keys are filled while InProxy keeps its default, so the checks before it is switched
  // on show that these keys alone bring in no proxy.
  task.ProHost = "proxy";
  task.ProPort = 1080;
  task.ProUser = "pu";
  task.ProPwrd = "pp";

  // One client serves all the calls of this test, so each call must also clear what the one before
  // it set.
  net::FtpClient client;
  ASSERT_TRUE(ConfigureFtpClient(client, task).ok());
  EXPECT_EQ(client.Host(), "ftp.example.org");
  EXPECT_EQ(client.Port(), 2121);
  EXPECT_TRUE(client.Passive());
  EXPECT_EQ(client.Username(), "Anonymous");
  EXPECT_EQ(client.ProxySettings().ProxyType, net::TIdFtpProxyType::fpcmNone);
  EXPECT_FALSE(client.Socks().has_value());

  task.InProxy = true;
  // The index is ProType: 0 to 4 are kinds of FTP proxy, while 5 to 7 below are SOCKS versions.
  const net::TIdFtpProxyType kinds[] = {
      net::TIdFtpProxyType::fpcmUserSite, net::TIdFtpProxyType::fpcmSite, net::TIdFtpProxyType::fpcmOpen,
      net::TIdFtpProxyType::fpcmUserPass, net::TIdFtpProxyType::fpcmTransparent};
  for (std::uint8_t type = 0; type <= 4; ++type) {
    task.ProType = type;
    // The login is on for even types and off for odd ones, so type 1 must lose the "pu" and "pp"
    // that type 0 set.
    task.ProAuth = type % 2 == 0;
    ASSERT_TRUE(ConfigureFtpClient(client, task).ok());
    EXPECT_EQ(client.ProxySettings().ProxyType, kinds[type]);
    EXPECT_EQ(client.ProxySettings().Host, "proxy");
    EXPECT_EQ(client.ProxySettings().UserName, task.ProAuth ? "pu" : "");
    EXPECT_EQ(client.ProxySettings().Password, task.ProAuth ? "pp" : "");
    EXPECT_FALSE(client.Socks().has_value());
  }
  const net::SocksVersion versions[] = {net::SocksVersion::svSocks4, net::SocksVersion::svSocks4A,
                                             net::SocksVersion::svSocks5};
  for (std::uint8_t type = 5; type <= 7; ++type) {
    task.ProType = type;
    task.ProAuth = type == 7;
    ASSERT_TRUE(ConfigureFtpClient(client, task).ok());
    // A SOCKS proxy replaces the FTP proxy: the kind left by type 4 has to return to fpcmNone, or
    // both would be in force.
    EXPECT_EQ(client.ProxySettings().ProxyType, net::TIdFtpProxyType::fpcmNone);
    ASSERT_TRUE(client.Socks().has_value());
    // Types 5, 6 and 7 map to indexes 0, 1 and 2.
    EXPECT_EQ(client.Socks()->Version, versions[type - 5]);
    EXPECT_EQ(client.Socks()->Port, 1080);
    EXPECT_EQ(client.Socks()->Authentication, task.ProAuth ? net::SocksAuthentication::saUsernamePassword
                                                           : net::SocksAuthentication::saNoAuthentication);
    EXPECT_EQ(client.Socks()->Username, task.ProAuth ? "pu" : "");
  }
  // 8 is the first value past the known types.
  task.ProType = 8;
  EXPECT_FALSE(ConfigureFtpClient(client, task).ok());
  // A valid type again, so that the refusal comes from the port: 70000 is above 65535.
  task.ProType = 0;
  task.ProPort = 70000;
  EXPECT_FALSE(ConfigureFtpClient(client, task).ok());
  // With the proxy off, the server's own port is what gets refused, since 0 cannot be connected
  // to.
  task.InProxy = false;
  task.FTPPort = 0;
  EXPECT_FALSE(ConfigureFtpClient(client, task).ok());
}

TEST(ConfigureFtpClient, FtpOverTlsFromTheTask) {
  // 64 hex digits are the 32 bytes of a SHA-256 fingerprint.
  const std::string pin(64, 'a');
  struct Case {
    std::uint8_t tls;
    std::string pin;
    bool inProxy;
    std::uint8_t proType;
    std::string proHost;
    bool ok;
    net::FtpTlsMode mode;
  };
  // With TLS required, proxy types 0 and 3 are refused, while the transparent type 4 and SOCKS5
  // (7) pass. Rows that expect a refusal leave the mode as {}, because the loop moves on before
  // reading it.
  const Case cases[] = {
      {0, "", false, 0, "", true, net::FtpTlsMode::kOff},
      {1, "", false, 0, "", true, net::FtpTlsMode::kWhenOffered},
      {2, pin, false, 0, "", true, net::FtpTlsMode::kRequired},
      {3, "", false, 0, "", false, {}},                                // not a mode
      {2, "AB:CD", false, 0, "", false, {}},                           // not a fingerprint
      {0, "AB:CD", false, 0, "", true, net::FtpTlsMode::kOff},    // unused while TLS is off
      {2, "", true, 0, "proxy", false, {}},                            // the proxy takes the login
      {2, "", true, 3, "proxy", false, {}},
      {2, "", true, 0, "", true, net::FtpTlsMode::kRequired},     // no proxy host: direct
      {2, "", true, 4, "proxy", true, net::FtpTlsMode::kRequired},
      {2, "", true, 7, "socks", true, net::FtpTlsMode::kRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("FTPTls=" + std::to_string(c.tls) + " ProType=" + std::to_string(c.proType) + " ProHost=" + c.proHost);
    // A new task and client for each row, so no setting carries over from the row before.
    TBackupTask task;
    task.FTPHost = "ftp.example.org";
    // Both ports are valid in every row, so a port cannot be the cause of a refusal.
    task.FTPPort = 21;
    task.ProPort = 21;
    task.FTPTls = c.tls;
    task.FTPTlsPin = c.pin;
    task.InProxy = c.inProxy;
    task.ProType = c.proType;
    task.ProHost = c.proHost;
    net::FtpClient client;
    platform::Status status = ConfigureFtpClient(client, task);
    // A build without TLS (the Windows build for now) refuses every task that asks for it.
    const bool ok = c.ok && (c.tls == 0 || platform::TlsAvailable());
    // A wrong outcome ends the test here, since the settings of a refused client say nothing.
    ASSERT_EQ(status.ok(), ok) << status.message();
    if (!ok) continue;
    EXPECT_EQ(client.TlsMode(), c.mode);
    // The name to check the certificate against is the FTP host, even in the rows that go through
    // a proxy.
    EXPECT_EQ(client.TlsSettingsInUse().serverName, "ftp.example.org");
    // The pin is copied as it stands, also with TLS off: the "AB:CD" row with mode 0 expects it
    // back unchecked.
    EXPECT_EQ(client.TlsSettingsInUse().pinnedSha256, c.pin);
  }
}

}  // namespace
}  // namespace ombrel
