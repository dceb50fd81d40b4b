// Given real FTP servers with TLS on loopback (the scripted server with a certificate made by the
// test, and vsftpd, which insists on session reuse for data connections), the client protects the
// login and every data connection (AUTH TLS, PBSZ 0, PROT P), directly, through SOCKS and through
// a transparent proxy; it refuses a certificate that is neither trusted nor pinned before the
// password travels, and a server without TLS fails only where TLS is required. Downloads (RETR)
// come back protected the same ways.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/FtpClient.h"
#include "platform/FileSystem.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TestFiles.h"

namespace ombrel::net {
namespace {

namespace fs = std::filesystem;
using platform::TlsAvailable;
using ombrel::testing::CommandsByConnection;
using ombrel::testing::kPeersScript;
using ombrel::testing::PeerProcess;
using ombrel::testing::ReadFileBytes;
using ombrel::testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kPassword[] = "tls-s3cret";

// Byte i is (i * 13 + i / 509) modulo 256: byte 1 is 13, byte 20 is 260 - 256 = 4, byte 509 is
// 6618 modulo 256 = 218. The product alone would repeat every 256 bytes; the quotient shifts the
// sequence by one every 509 bytes, so a lost or swapped block shows up in a comparison.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
  return data;
}

// A self-signed certificate made with the openssl tool: cert.pem, key.pem, both.pem.
struct Certificate {
  fs::path cert, key, both;
  std::string fingerprint;  // "AB:CD:..."
};

// `altName` goes into the certificate in openssl's notation, "IP:..." or "DNS:...", and decides
// which host the certificate is valid for. The paths stand in single quotes on a shell command
// line, so `dir` must not contain one. Throws when openssl fails, which ends the test that asked
// for the certificate.
Certificate MakeCertificate(const fs::path& dir, const std::string& altName) {
  fs::create_directories(dir);
  Certificate c{dir / "cert.pem", dir / "key.pem", dir / "both.pem", ""};
  // -nodes leaves the key unencrypted, so a server can load it without anybody typing a
  // passphrase.
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ombrel-test"
                           " -addext subjectAltName=" + altName + " -keyout '" + c.key.string() + "' -out '" +
                           c.cert.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req failed");
  // The scripted server takes a single file with certificate and key, while vsftpd is given the
  // two apart. The temporary stream closes at the end of the statement, so the file is complete
  // before any server starts.
  std::ofstream(c.both) << ReadFileBytes(c.cert) << ReadFileBytes(c.key);
  FILE* pipe = popen(("openssl x509 -noout -fingerprint -sha256 -in '" + c.cert.string() + "'").c_str(), "r");
  char line[256] = {};
  if (pipe == nullptr || fgets(line, sizeof line, pipe) == nullptr) throw std::runtime_error("openssl x509 failed");
  pclose(pipe);
  std::string text = line;
  // openssl prints a label, '=' and the fingerprint on one line; only what follows '=' is kept.
  // The line break has to go as well, since the text serves both as a pin and as a substring
  // looked for in error messages.
  c.fingerprint = text.substr(text.find('=') + 1);
  while (!c.fingerprint.empty() && (c.fingerprint.back() == '\n' || c.fingerprint.back() == '\r')) c.fingerprint.pop_back();
  return c;
}

// SSL_CERT_FILE for the span of one case: the "system store" the client trusts.
class TrustedFile {
 public:
  // The variable belongs to the whole process and the destructor removes it instead of restoring
  // an earlier value, so instances must not overlap. The object has to live until the client has
  // connected.
  explicit TrustedFile(const fs::path& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustedFile() { unsetenv("SSL_CERT_FILE"); }
};

// The scripted FTP server, with TLS when a certificate is given.
class Server {
 public:
  // A null `certificate` leaves out --cert, which gives a server that does not offer TLS. `script`
  // is JSON handed to the server as it stands, such as {"tls_required": true}.
  Server(const Certificate* certificate, const std::string& script = "{}") {
    fs::create_directories(dir_.path() / "root");
    std::vector<std::string> argv{kPython, kPeersScript, "ftp-server", "--root", dir_.path() / "root", "--log",
                                  dir_.path() / "commands.jsonl", "--user", "user", "--password", kPassword,
                                  "--script", script, "--lifetime", "120"};
    if (certificate) {
      argv.push_back("--cert");
      argv.push_back(certificate->both);
    }
    process_ = std::make_unique<PeerProcess>(argv);
  }
  std::uint16_t port() const { return process_->port(); }
  std::string File(const std::string& name) const { return ReadFileBytes(dir_.path() / ("root/" + name)); }
  // Reads the log again at each call, so it shows what has been written so far. Connections count
  // from 1 over the life of the server, across all clients: a second client's first login is
  // connection 2.
  std::vector<std::string> Commands(int connection = 1) const {
    return CommandsByConnection(dir_.path() / "commands.jsonl")[connection];
  }

 private:
  // Declared before `process_` and therefore destroyed after it: the folder with the root and the
  // log outlives the process that uses them.
  TempFolder dir_;
  std::unique_ptr<PeerProcess> process_;
};

// Host and port are those of the FTP server itself; tests that go through a relay add it
// afterwards, and the vsftpd tests replace the login. Nothing connects until Connect is called.
std::unique_ptr<FtpClient> MakeClient(std::uint16_t port, FtpTlsMode mode, const std::string& pin, bool passive = true) {
  auto client = std::make_unique<FtpClient>();
  client->SetHost("127.0.0.1");
  client->SetPort(port);
  client->SetPassive(passive);
  client->SetUsername("user");
  client->SetPassword(kPassword);
  client->SetTimeout(std::chrono::seconds(10));
  client->SetTls(mode, TlsSettings{"", pin});
  return client;
}

// Connect, CWD, DELE (failure ignored), APPE, disconnect; `wasProtected` tells whether TLS was on.
Status Upload(FtpClient& client, const std::string& folder, const std::string& name, const std::string& content,
              bool* wasProtected = nullptr) {
  Status status = client.Connect();
  // Read before Disconnect, and also when Connect failed, so the caller's flag is always written.
  if (wasProtected) *wasProtected = client.Protected();
  if (status.ok()) status = client.ChangeDir(folder);
  // APPE adds to a file that already exists. Deleting first makes the stored file equal to
  // `content` alone; on a first upload there is nothing to delete, hence the ignored result.
  if (status.ok()) {
    (void)client.Delete(name);
    std::istringstream source(content);
    status = client.Append(source, static_cast<std::int64_t>(content.size()), name);
  }
  // Reached on every path, so the same client can connect again later; `status` still holds the
  // first failure.
  client.Disconnect();
  return status;
}

// Connect, RETR `name` into the folder `dir`, disconnect; the bytes that arrived.
StatusOr<std::string> Fetch(FtpClient& client, const std::string& name, const TempFolder& dir) {
  auto files = platform::NewFileSystem({"", dir.path().string()});
  if (!files.ok()) return files.status();
  Status status = client.Connect();
  // Turns a connection in clear into an error, so a successful result also proves that TLS was on.
  if (status.ok() && !client.Protected()) status = Status::Error("not protected");
  if (status.ok()) status = client.RetrieveFile(name, **files, (dir.path() / name).string());
  client.Disconnect();
  if (!status.ok()) return status;
  return ReadFileBytes(dir.path() / name);
}

class FtpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TlsAvailable()) GTEST_SKIP() << "this build has no TLS";
    certificate_ = MakeCertificate(dir_.path() / "ip", "IP:127.0.0.1");
  }
  // Holds the certificates and vsftpd's configuration. Servers are locals of the test bodies and
  // are gone before the fixture removes this folder.
  TempFolder dir_;
  Certificate certificate_;
};

TEST_F(FtpTls, LoginAndDataAreProtectedPassiveAndActive) {
  // The server refuses anything in clear ("tls_required"), so the upload going through proves it.
  Server server(&certificate_, R"({"tls_required": true})");
  // 3145739 bytes: many blocks and an odd remainder, so a lost last partial block would be
  // noticed.
  const std::string content = Pattern(3 * 1024 * 1024 + 11);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    auto client = MakeClient(server.port(), FtpTlsMode::kRequired, certificate_.fingerprint, passive);
    bool wasProtected = false;
    // Each mode has a file name of its own, so the active pass cannot succeed on the file left by
    // the passive one.
    Status status = Upload(*client, "/", passive ? "p.zar" : "a.zar", content, &wasProtected);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(wasProtected);
    EXPECT_EQ(server.File(passive ? "p.zar" : "a.zar"), content);
    TempFolder fetched;
    // Uses the client that has just uploaded, so this also covers a second Connect, with a new TLS
    // handshake, after Disconnect.
    StatusOr<std::string> back = Fetch(*client, passive ? "p.zar" : "a.zar", fetched);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_TRUE(*back == content);
  }
  // Connection 1 is the passive upload. AUTH TLS has to come before USER and PASS, or the password
  // would travel in clear; PBSZ and PROT P then protect the data connections. The size check keeps
  // begin() + 7 within the vector.
  std::vector<std::string> commands = server.Commands(1);
  ASSERT_GE(commands.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(commands.begin(), commands.begin() + 7),
              ElementsAre("AUTH TLS", "USER user", "PASS " + std::string(kPassword), "PBSZ 0", "PROT P", "TYPE I",
                          "SYST"));
}

TEST_F(FtpTls, TheCertificateMustBeTrustedOrPinned) {
  // Two certificates that fail for different reasons: this one names another host, while
  // `unrelated` names the right address but has another key and fingerprint.
  const Certificate otherName = MakeCertificate(dir_.path() / "name", "DNS:other.example");
  const Certificate unrelated = MakeCertificate(dir_.path() / "unrelated", "IP:127.0.0.1");
  struct Case {
    const char* what;
    const Certificate* served;
    const Certificate* trusted;  // SSL_CERT_FILE
    std::string pin;
    const char* failure;  // empty: works
  };
  // In the first two rows the store trusts only `unrelated`, so the pin alone can let the client
  // in. In the fourth the store trusts the served certificate and the wrong pin must still refuse
  // it. The second row's pin is empty here and gets built in the loop.
  const Case cases[] = {
      {"pinned", &certificate_, &unrelated, certificate_.fingerprint, ""},
      {"pinned, written in lower case without colons", &certificate_, &unrelated, "", ""},
      {"trusted by the store", &certificate_, &certificate_, "", ""},
      {"another pin", &certificate_, &certificate_, unrelated.fingerprint, "is not the pinned one"},
      {"not trusted", &certificate_, &unrelated, "", "is not trusted"},
      {"trusted, for another name", &otherName, &otherName, "", "is not trusted for 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.served);
    TrustedFile trust(c.trusted->cert);
    std::string pin = c.pin;
    // The row is recognised by its description, so rewording that text would leave the pin empty
    // and the case failing. "AB:CD" becomes "abcd".
    if (std::string(c.what).find("lower case") != std::string::npos) {
      for (char ch : certificate_.fingerprint) {
        if (ch != ':') pin += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
    }
    // kWhenOffered is the lenient mode, which goes on in clear when the server has no TLS. A
    // refused certificate must not lead to that fallback, as the command log below checks.
    auto client = MakeClient(server.port(), FtpTlsMode::kWhenOffered, pin);
    Status status = Upload(*client, "/", "v.zar", "checked");
    if (std::string(c.failure).empty()) {
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(server.File("v.zar"), "checked");
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr(c.failure));
    // The refusal names the certificate, so that an operator can check it and pin it.
    EXPECT_THAT(status.message(), HasSubstr(c.served->fingerprint));
    // Nothing but AUTH TLS went to a server that could not be trusted.
    EXPECT_THAT(server.Commands(1), ElementsAre("AUTH TLS"));
  }
}

TEST_F(FtpTls, AServerWithoutTlsFailsOnlyWhereTlsIsRequired) {
  // Both clients below share this server, so the first is connection 1 in the log and the second
  // connection 2.
  Server server(nullptr);
  {
    auto client = MakeClient(server.port(), FtpTlsMode::kRequired, "");
    Status status = Upload(*client, "/", "r.zar", "never");
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr("does not offer FTP over TLS"));
    EXPECT_THAT(server.Commands(1), ElementsAre("AUTH TLS"));
  }
  {
    auto client = MakeClient(server.port(), FtpTlsMode::kWhenOffered, "");
    // Starts as true so that the expectation below proves Upload has set it to false.
    bool wasProtected = true;
    Status status = Upload(*client, "/", "o.zar", "plain", &wasProtected);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_FALSE(wasProtected);
    EXPECT_EQ(server.File("o.zar"), "plain");
    // After the refused AUTH TLS the login continues on the same control connection.
    EXPECT_EQ(server.Commands(2).at(0), "AUTH TLS");
    EXPECT_EQ(server.Commands(2).at(1), "USER user");
  }
}

TEST_F(FtpTls, TlsPassesSocksAndATransparentProxy) {
  Server server(&certificate_, R"({"tls_required": true})");
  // The scripted server's TLS data handling now and then loses bytes when the data connection
  // arrives through a relay (seen through SOCKS with half a megabyte); a small volume keeps this
  // test about the client. vsftpd's tests carry the large volumes.
  const std::string content = Pattern(60000);
  {
    SCOPED_TRACE("SOCKS 5");
    PeerProcess socks({kPython, kPeersScript, "socks", "--user", "", "--lifetime", "120"});
    auto client = MakeClient(server.port(), FtpTlsMode::kRequired, certificate_.fingerprint);
    client->SetSocks(SocksInfo{SocksVersion::svSocks5, "127.0.0.1", socks.port()});
    Status status = Upload(*client, "/", "s.zar", content);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(server.File("s.zar"), content);
    TempFolder fetched;
    StatusOr<std::string> back = Fetch(*client, "s.zar", fetched);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_TRUE(*back == content);
  }
  {
    SCOPED_TRACE("transparent proxy with a proxy login");
    // The proxy gets the server's port as its upstream; the client keeps the server's own address
    // and reaches it through the proxy settings. The pinned fingerprint is the server's, so the
    // TLS session has to end there and not at the proxy.
    PeerProcess proxy({kPython, kPeersScript, "ftp-proxy", "--kind", "4", "--proxy-user", "puser",
                       "--proxy-password", "ppw", "--upstream-port", std::to_string(server.port()), "--lifetime",
                       "120"});
    auto client = MakeClient(server.port(), FtpTlsMode::kRequired, certificate_.fingerprint);
    client->SetProxySettings({TIdFtpProxyType::fpcmTransparent, "127.0.0.1", proxy.port(), "puser", "ppw"});
    Status status = Upload(*client, "/", "t.zar", content);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(server.File("t.zar"), content);
    TempFolder fetched;
    StatusOr<std::string> back = Fetch(*client, "t.zar", fetched);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_TRUE(*back == content);
  }
  {
    SCOPED_TRACE("an FTP proxy that takes the login itself cannot carry TLS");
    auto client = MakeClient(server.port(), FtpTlsMode::kRequired, certificate_.fingerprint);
    // No proxy is started for this case. The message has to mention the transparent kind, so an
    // ordinary connection error on port 1 would not satisfy the test.
    client->SetProxySettings({TIdFtpProxyType::fpcmUserSite, "127.0.0.1", 1, "", ""});
    Status status = client->Connect();
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr("transparent"));
  }
}

// --- vsftpd ----------------------------------------------------------------------------------

// vsftpd with anonymous upload and TLS required for login and data, with session reuse (its
// default). Needs root to start.
class Vsftpd {
 public:
  // The port is chosen first because it has to be written into the configuration. When the chown
  // fails the constructor returns early and ready() stays false, so callers must check it before
  // using the server.
  Vsftpd(const fs::path& dir, const Certificate* certificate) : port_(ombrel::testing::FreePort()) {
    fs::create_directories(dir / "root/incoming");
    fs::create_directories(dir / "empty");
    if (std::system(("chown ftp:ftp '" + (dir / "root/incoming").string() + "'").c_str()) != 0) return;
    // vsftpd refuses an anonymous root that its user can write to, so the root is read-only and
    // uploads go to "incoming", which belongs to ftp.
    chmod((dir / "root").c_str(), 0555);
    root_ = dir / "root";
    std::ofstream conf(dir / "vsftpd.conf");
    // background=NO keeps vsftpd in the foreground, under the "watch" process that started it.
    // anon_other_write_enable is what permits the DELE that Upload sends before APPE.
    conf << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_
         << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
         << "write_enable=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\n"
         << "anon_root=" << root_.string() << "\nno_anon_password=YES\n"
         << "seccomp_sandbox=NO\nsecure_chroot_dir=" << (dir / "empty").string()
         << "\nxferlog_enable=NO\nanon_umask=022\nconnect_from_port_20=NO\n";
    if (certificate) {
      // The two force_ options make the server refuse anonymous logins and transfers in clear, so
      // an upload that succeeds was protected.
      conf << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
           << "require_ssl_reuse=YES\nssl_ciphers=HIGH\nrsa_cert_file=" << certificate->cert.string()
           << "\nrsa_private_key_file=" << certificate->key.string() << "\n";
    }
    // Writes out the buffered text; vsftpd reads the file as soon as it starts.
    conf.close();
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        kPython, kPeersScript, "watch", "--lifetime", "120", "--", "/usr/sbin/vsftpd", (dir / "vsftpd.conf").string()});
    // Waits until the port answers, so that no test connects before vsftpd listens.
    ready_ = ombrel::testing::WaitForPort(port_);
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string File(const std::string& name) const { return ReadFileBytes(root_ / "incoming" / name); }

 private:
  std::uint16_t port_;
  fs::path root_;
  std::unique_ptr<PeerProcess> process_;
  bool ready_ = false;
};

bool CanRunVsftpd() { return access("/usr/sbin/vsftpd", X_OK) == 0 && geteuid() == 0; }

TEST_F(FtpTls, VsftpdWithSessionReuseTakesProtectedUploads) {
  if (!CanRunVsftpd()) GTEST_SKIP() << "needs vsftpd and root";
  Vsftpd vsftpd(dir_.path() / "vsftpd", &certificate_);
  ASSERT_TRUE(vsftpd.ready());
  const std::string content = Pattern(2 * 1024 * 1024 + 3);
  // The second pass uploads the same names again, so its DELE has to work: otherwise APPE would
  // leave 4194310 bytes instead of 2097155 and the comparison would fail.
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    auto client = MakeClient(vsftpd.port(), FtpTlsMode::kRequired, certificate_.fingerprint, passive);
    client->SetUsername("Anonymous");
    client->SetPassword("backup@example.org");
    // Two volumes, each over a control connection of its own: every data connection resumes the session.
    for (const char* name : {"Daily.zar", "Daily.002"}) {
      Status status = Upload(*client, "/incoming/", name, content);
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(vsftpd.File(name), content);
    }
  }
  {
    SCOPED_TRACE("a wrong certificate");
    const Certificate unrelated = MakeCertificate(dir_.path() / "unrelated", "IP:127.0.0.1");
    // The server still presents `certificate_`; only the client's pin differs, so the refusal has
    // to come from the client.
    auto client = MakeClient(vsftpd.port(), FtpTlsMode::kRequired, unrelated.fingerprint);
    Status status = client->Connect();
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr("is not the pinned one"));
  }
}

TEST_F(FtpTls, VsftpdWithoutTls) {
  if (!CanRunVsftpd()) GTEST_SKIP() << "needs vsftpd and root";
  Vsftpd vsftpd(dir_.path() / "vsftpd", nullptr);
  ASSERT_TRUE(vsftpd.ready());
  auto client = MakeClient(vsftpd.port(), FtpTlsMode::kRequired, "");
  // Only the user name is replaced. The client still holds kPassword, which gives the last check
  // its meaning: the error message must not reveal the password.
  client->SetUsername("Anonymous");
  Status status = client->Connect();
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.message(), HasSubstr("does not offer FTP over TLS"));
  EXPECT_THAT(status.message(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace ombrel::net
