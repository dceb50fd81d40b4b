// Upload throughput of a run's FTP upload (UploadVolumes: temporary names, SIZE, renames) to a loopback vsftpd, with the upload display computed for
// every work event and handed to a main-thread stand-in (latest pending display replaces older
// ones, the sender never waits), against `curl -T` of the same volumes to the same server, in the
// same run; then both again over FTP over TLS (our client with TLS required and the certificate
// pinned, against `curl --ssl-reqd -T`), to a vsftpd with a certificate made for the run. Needs
// root (vsftpd's anonymous upload) and vsftpd, curl and openssl.
//
// Environment: OMBREL_FTP_BENCH_MIB (default 1024) total size, in volumes of 64 MiB;
// OMBREL_BENCH_ROUNDS (default 3) rounds, alternating which goes first, comparing the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "job/FtpUpload.h"
#include "platform/PathText.h"
#include "tests/peers/PeerProcess.h"

namespace {

namespace fs = std::filesystem;
using ombrel::net::FtpClient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kVolumeBytes = 64u << 20;

// The main thread stand-in: shows the newest pending display.
class DisplaySink {
 public:
  DisplaySink() : thread_([this] { Loop(); }) {}
  ~DisplaySink() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Post(ombrel::UploadDisplayTexts display) {
    {
      std::lock_guard lock(mutex_);
      pending_ = std::move(display);
    }
    changed_.notify_one();
  }
  std::size_t shown() const { return shown_; }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || pending_.has_value(); });
      if (pending_) {
        ombrel::UploadDisplayTexts d = std::move(*pending_);
        pending_.reset();
        ++shown_;
        benchmark::DoNotOptimize(d.tip.size());
      } else if (stop_) {
        return;
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ombrel::UploadDisplayTexts> pending_;
  bool stop_ = false;
  std::size_t shown_ = 0;
  std::thread thread_;
};

struct Setup {
  std::string dir;
  std::uint16_t port = 0;
  std::vector<std::string> volumes;
  std::unique_ptr<ombrel::testing::PeerProcess> vsftpd;
  std::string peers;
  std::string cert;         // the server's certificate (PEM)
  std::string fingerprint;  // its SHA-256 fingerprint
};

double UploadOurs(Setup& s, bool tls) {
  ombrel::LanguageTexts texts;
  texts.FtpTran_Transfer = "Transferring";
  texts.FtpTran_Speed = "Speed:";
  texts.FtpTran_Remain = "Remaining:";
  texts.FtpTran_KBpS = "KB/s";
  texts.ServiceUploading = "Uploading";
  texts.ServiceHint = "Ombrel Service";
  const ombrel::FtpStatusWords words = ombrel::StatusWordsFrom(texts);
  const ombrel::FtpWorkTexts workTexts = ombrel::WorkTextsFrom(texts);
  DisplaySink sink;
  FtpClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(s.port);
  client.SetPassive(true);
  client.SetUsername("Anonymous");
  client.SetPassword("bench@example.org");
  if (tls) client.SetTls(ombrel::net::FtpTlsMode::kRequired, {"", s.fingerprint});
  int status = 0;
  std::string statusText;
  std::int64_t size = 0;
  double speed = 0;
  int lastPercent = 1;
  const auto start = std::chrono::system_clock::now();
  client.OnStatus = [&](ombrel::net::TIdStatus kind, const std::string& text) {
    status = kind;
    statusText = text;
  };
  client.OnWorkBegin = [&](std::int64_t count) { size = count; };
  client.OnWork = [&](std::int64_t count) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start);
    ombrel::FtpWorkFigures f = ombrel::ComputeFtpWork(elapsed, count, size, speed, workTexts);
    speed = f.Speed;
    sink.Post(ombrel::MakeUploadDisplay(texts, "Bench", ombrel::MakeStatusWord(status, statusText, words),
                                        lastPercent, f.SpeedText));
    lastPercent = f.UploadPercent;
  };
  // The upload as a run makes it: each volume under a temporary name over a connection of its
  // own, checked by SIZE, then the set renamed in place of the previous round's. The local
  // volumes stay for the next round.
  ombrel::FtpVolumeCallbacks callbacks;
  callbacks.fileExists = [](const std::string& path) { return fs::exists(ombrel::platform::PathFromUtf8(path)); };
  callbacks.deleteFile = [](const std::string&) {};
  callbacks.taskName = "Bench";
  auto t0 = Clock::now();
  ombrel::platform::Status st = ombrel::UploadVolumes(client, s.dir + "/local/", "/incoming/", "Bench.zar", callbacks);
  if (!st.ok()) {
    std::cerr << "upload failed: " << st.message() << "\n";
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double UploadCurl(Setup& s, bool tls) {
  auto t0 = Clock::now();
  for (const std::string& path : s.volumes) {
    const std::string name = fs::path(path).filename();
    // curl stores (replacing), as DELE + APPE leaves the same file.
    std::string command = "curl -s -S " + (tls ? "--ssl-reqd --cacert '" + s.cert + "' " : std::string()) + "-T '" +
                          path + "' ftp://127.0.0.1:" + std::to_string(s.port) + "/incoming/" + name;
    if (std::system(command.c_str()) != 0) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0 || access("/usr/sbin/vsftpd", X_OK) != 0) {
    std::cerr << "FtpUploadBench needs root and vsftpd\n";
    return 0;
  }
  const char* mib = std::getenv("OMBREL_FTP_BENCH_MIB");
  const std::size_t total = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
  const char* roundsText = std::getenv("OMBREL_BENCH_ROUNDS");
  const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 3;

  Setup s;
  char pattern[] = "/tmp/ombrel-ftpbench-XXXXXX";
  s.dir = mkdtemp(pattern);
  fs::create_directories(s.dir + "/root/incoming");
  fs::create_directories(s.dir + "/empty");
  fs::create_directories(s.dir + "/local");
  if (std::system(("chown ftp:ftp '" + s.dir + "/root/incoming'").c_str()) != 0) return 1;
  fs::permissions(s.dir + "/root", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  std::string block(kVolumeBytes, '\0');
  std::uint32_t x = 7;
  for (char& c : block) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  for (std::size_t done = 0, k = 1; done < total; done += kVolumeBytes, ++k) {
    char name[32];
    if (k == 1) {
      std::snprintf(name, sizeof name, "Bench.zar");
    } else {
      std::snprintf(name, sizeof name, "Bench.%03zu", k);
    }
    s.volumes.push_back(s.dir + "/local/" + name);
    std::ofstream(s.volumes.back(), std::ios::binary).write(block.data(), static_cast<std::streamsize>(std::min(kVolumeBytes, total - done)));
  }
  // A certificate for 127.0.0.1, which curl checks with --cacert and our client by its pin.
  s.cert = s.dir + "/cert.pem";
  const std::string key = s.dir + "/key.pem";
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                   "-subj /CN=bench -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + s.cert +
                   "' >/dev/null 2>&1").c_str()) != 0) {
    std::cerr << "openssl req failed\n";
    return 1;
  }
  {
    FILE* pipe = popen(("openssl x509 -noout -fingerprint -sha256 -in '" + s.cert + "'").c_str(), "r");
    char line[256] = {};
    if (pipe == nullptr || fgets(line, sizeof line, pipe) == nullptr) return 1;
    pclose(pipe);
    s.fingerprint = std::string(line).substr(std::string(line).find('=') + 1);
    while (!s.fingerprint.empty() && std::isspace(static_cast<unsigned char>(s.fingerprint.back()))) s.fingerprint.pop_back();
  }
  s.port = ombrel::testing::FreePort();
  std::ofstream(s.dir + "/vsftpd.conf") << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << s.port
                                         << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                                         << "anon_upload_enable=YES\nanon_other_write_enable=YES\nanon_root=" << s.dir
                                         << "/root\nno_anon_password=YES\nseccomp_sandbox=NO\nsecure_chroot_dir=" << s.dir
                                         << "/empty\nxferlog_enable=NO\nanon_umask=022\n"
                                         // TLS offered, not forced: the plain rounds use the same server.
                                         << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=NO\n"
                                         << "force_anon_data_ssl=NO\nrequire_ssl_reuse=YES\nssl_ciphers=HIGH\n"
                                         << "rsa_cert_file=" << s.cert << "\nrsa_private_key_file=" << key << "\n";
  const std::string peers = ombrel::testing::kPeersScript;
  s.vsftpd = std::make_unique<ombrel::testing::PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", peers, "watch", "--lifetime", "3600", "--", "/usr/sbin/vsftpd", s.dir + "/vsftpd.conf"});
  if (!ombrel::testing::WaitForPort(s.port)) {
    std::cerr << "vsftpd did not start\n";
    return 1;
  }

  // times[tls][0] curl, times[tls][1] ours; the medians are compared.
  std::vector<double> times[2][2];
  for (int r = 0; r < rounds; ++r) {
    for (bool tls : {false, true}) {
      // Alternating which goes first, so that neither always meets a warmer cache.
      double curl = 0, ours = 0;
      if (r % 2 == 0) {
        curl = UploadCurl(s, tls);
        ours = UploadOurs(s, tls);
      } else {
        ours = UploadOurs(s, tls);
        curl = UploadCurl(s, tls);
      }
      if (curl < 0 || ours < 0) return 1;
      times[tls][0].push_back(curl);
      times[tls][1].push_back(ours);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double best[2][2];
  for (int tls = 0; tls < 2; ++tls) {
    for (int who = 0; who < 2; ++who) best[tls][who] = median(times[tls][who]);
  }
  const double mibTotal = static_cast<double>(total) / (1 << 20);
  std::printf("volumes: %zu x 64 MiB, total %.0f MiB, median of %d alternating rounds\n", s.volumes.size(), mibTotal,
              rounds);
  std::printf("baseline/curl-T      %8.1f MiB/s  (%.2f s)\n", mibTotal / best[0][0], best[0][0]);
  std::printf("ombrel/UploadVolumes %8.1f MiB/s  (%.2f s)  temporary names, SIZE, renames; display per work event\n",
              mibTotal / best[0][1], best[0][1]);
  std::printf("ratio ombrel/curl    %8.2f  (target >= 0.90)\n", best[0][0] / best[0][1]);
  std::printf("TLS: baseline/curl --ssl-reqd -T  %8.1f MiB/s  (%.2f s)\n", mibTotal / best[1][0], best[1][0]);
  std::printf("TLS: ombrel/UploadVolumes, required %8.1f MiB/s  (%.2f s)\n", mibTotal / best[1][1], best[1][1]);
  std::printf("TLS: ratio ombrel/curl            %8.2f  (target >= 0.80)\n", best[1][0] / best[1][1]);
  s.vsftpd.reset();
  fs::remove_all(s.dir);
  return 0;
}
