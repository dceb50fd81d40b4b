// The upload's commit against vsftpd on loopback, as anonymous upload folders are set up there:
// with renames and deletes allowed the new set replaces the previous one whole (the previous
// set's higher volume goes too, nothing of the run stays); an upload-only folder (no rename, no
// delete) gets the volumes under their final names, checked by SIZE, and a name that is there
// already fails with the server's answer. Needs root and vsftpd; skipped otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "job/FtpUpload.h"
#include "platform/Tls.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class Vsftpd {
 public:
  // `renames`: anon_other_write_enable (rename and delete); `readable`: anon_umask 022, so that
  // SIZE answers for uploaded files.
  Vsftpd(bool renames, bool readable, bool tls = false) {
    fs::create_directories(dir_.path() / "root/incoming");
    fs::create_directories(dir_.path() / "empty");
    fs::create_directories(dir_.path() / "local");
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_.path() / "root", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    ok_ = std::system(("chown ftp:ftp '" + Incoming() + "'").c_str()) == 0;
    if (tls) ok_ = ok_ && MakeCertificate();
    port_ = testing::FreePort();
    std::ofstream(dir_.home() + "vsftpd.conf")
        << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_
        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\nanon_upload_enable=YES\n"
        << "anon_other_write_enable=" << (renames ? "YES" : "NO") << "\nanon_root=" << dir_.home()
        << "root\nno_anon_password=YES\nseccomp_sandbox=NO\nsecure_chroot_dir=" << dir_.home()
        << "empty\nxferlog_enable=NO\n" << (readable ? "anon_umask=022\n" : "");
    if (tls) {
      // vsftpd's defaults: every data connection must resume the control connection's session.
      std::ofstream(dir_.home() + "vsftpd.conf", std::ios::app)
          << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
          << "require_ssl_reuse=YES\nrsa_cert_file=" << dir_.home() << "cert.pem\nrsa_private_key_file=" << dir_.home()
          << "key.pem\n";
    }
    server_ = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", testing::kPeersScript, "watch", "--lifetime", "300", "--", "/usr/sbin/vsftpd",
        dir_.home() + "vsftpd.conf"});
    ok_ = ok_ && testing::WaitForPort(port_);
  }
  bool ok() const { return ok_; }
  std::string Incoming() const { return dir_.home() + "root/incoming/"; }
  std::string Local() const { return dir_.home() + "local/"; }
  // A file of the previous archive, as an earlier upload of the same account left it.
  void PutRemote(const std::string& name, const std::string& bytes) const {
    std::ofstream(Incoming() + name, std::ios::binary) << bytes;
    (void)!chown((Incoming() + name).c_str(), OwnerOf(Incoming()), static_cast<gid_t>(-1));
  }
  std::map<std::string, std::string> RemoteFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Incoming())) {
      files[entry.path().filename().string()] = testing::ReadFileBytes(entry.path().string());
    }
    return files;
  }
  platform::Status Upload(std::vector<std::string>& warnings) {
    net::FtpClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(port_);
    client.SetPassive(true);
    client.SetUsername("Anonymous");
    client.SetPassword("test@example.org");
    client.SetTimeout(std::chrono::seconds(10));
    if (!fingerprint_.empty()) client.SetTls(net::FtpTlsMode::kRequired, {"", fingerprint_});
    FtpVolumeCallbacks callbacks;
    callbacks.fileExists = [](const std::string& path) { return fs::exists(path); };
    callbacks.deleteFile = [](const std::string& path) { fs::remove(path); };
    callbacks.warning = [&](const std::string& text) { warnings.push_back(text); };
    callbacks.unverified = callbacks.warning;
    callbacks.taskName = "Nightly";
    return UploadVolumes(client, Local(), "/incoming/", "Daily.zar", callbacks);
  }

 private:
  bool MakeCertificate() {
    const std::string cert = dir_.home() + "cert.pem";
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=t "
                     "-addext subjectAltName=IP:127.0.0.1 -keyout '" + dir_.home() + "key.pem' -out '" + cert +
                     "' >/dev/null 2>&1").c_str()) != 0) {
      return false;
    }
    FILE* pipe = popen(("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'").c_str(), "r");
    if (pipe == nullptr) return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    const std::string text = line;
    if (!read || text.find('=') == std::string::npos) return false;
    fingerprint_ = text.substr(text.find('=') + 1);
    while (!fingerprint_.empty() && std::isspace(static_cast<unsigned char>(fingerprint_.back()))) fingerprint_.pop_back();
    return true;
  }
  static uid_t OwnerOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_uid : 0;
  }
  testing::TempFolder dir_{"vsftpd"};
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::PeerProcess> server_;
  bool ok_ = false;
  std::string fingerprint_;
};

bool CanRunVsftpd() { return geteuid() == 0 && access("/usr/sbin/vsftpd", X_OK) == 0; }

// Plain and over TLS, where vsftpd accepts only data connections that resume the control
// connection's session (a session resumes once: the upload's listing, run record and records of
// dead runs each need a control connection of their own).
TEST(VsftpdCommit, ANewSetReplacesThePreviousOneWhole) {
  if (!CanRunVsftpd()) GTEST_SKIP() << "needs root and vsftpd";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    if (tls && !platform::TlsAvailable()) continue;
    Vsftpd server(/*renames=*/true, /*readable=*/true, tls);
    ASSERT_TRUE(server.ok());
    for (const char* name : {"Daily.zar", "Daily.002", "Daily.003"}) server.PutRemote(name, std::string(900, 'o'));
    std::ofstream(server.Local() + "Daily.zar", std::ios::binary) << std::string(200000, 'a');
    std::ofstream(server.Local() + "Daily.002", std::ios::binary) << std::string(5000, 'b');
    std::vector<std::string> warnings;
    platform::Status status = server.Upload(warnings);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(server.RemoteFiles() == (std::map<std::string, std::string>{{"Daily.zar", std::string(200000, 'a')},
                                                                           {"Daily.002", std::string(5000, 'b')}}));
    EXPECT_TRUE(warnings.empty()) << warnings[0];
  }
}

// vsftpd's upload-only folder (anon_other_write_enable=NO: no rename, no delete, no overwrite):
// the first run sends the volume under its final name and keeps the small run record it could not
// remove; a second run of the same name fails with the server's answer and leaves the first
// archive as it was.
TEST(VsftpdCommit, AnUploadOnlyFolder) {
  if (!CanRunVsftpd()) GTEST_SKIP() << "needs root and vsftpd";
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "anon_umask=022" : "vsftpd's default umask");
    Vsftpd server(/*renames=*/false, readable);
    ASSERT_TRUE(server.ok());
    std::ofstream(server.Local() + "Daily.zar", std::ios::binary) << std::string(70000, 'a');
    std::vector<std::string> warnings;
    platform::Status status = server.Upload(warnings);
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_FALSE(warnings.empty());
    EXPECT_THAT(warnings[0], HasSubstr("does not rename files"));
    std::map<std::string, std::string> files = server.RemoteFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("Daily.zar"), std::string(70000, 'a'));
    EXPECT_THAT(files.rbegin()->first, ::testing::EndsWith(".new"));

    std::ofstream(server.Local() + "Daily.zar", std::ios::binary) << std::string(60000, 'b');
    status = server.Upload(warnings);
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr("553"));
    EXPECT_EQ(server.RemoteFiles().at("Daily.zar"), std::string(70000, 'a'));
  }
}

}  // namespace
}  // namespace ombrel
