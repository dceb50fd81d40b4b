#include "tools/zar/ZarFiles.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <wchar.h>
#else
#include <unistd.h>
#endif

#include "archive/ArchiveReader.h"
#include "platform/PathText.h"
#include "platform/Terminal.h"

namespace fs = std::filesystem;

namespace ombrel::zar {

namespace {

// The registered files, in native form, made before any signal may need them: the handler only
// reads them and removes files.
struct Temporary {
  std::string path;                  // as registered, for ForgetTemporary
  fs::path::string_type native;      // the file
  fs::path::string_type volume;      // its volume 2's name, the last three characters rewritten
  bool volumes = false;
  volatile std::sig_atomic_t used = 0;
};
std::array<Temporary, 8> temporaries;
std::string spoolFolder;  // the private folder of standard input's copy, if any

int RemoveNative(const fs::path::value_type* name) {
#ifdef _WIN32
  return ::_wunlink(name);
#else
  return ::unlink(name);
#endif
}

void RemoveFolderNative(const fs::path::value_type* name) {
#ifdef _WIN32
  (void)::_wrmdir(name);
#else
  (void)::rmdir(name);
#endif
}

// Async-signal-safe: removes the file (or empty folder) and its volumes.
void RemoveOne(Temporary& t) {
  if (RemoveNative(t.native.c_str()) != 0) RemoveFolderNative(t.native.c_str());
  if (!t.volumes) return;
  auto* digits = t.volume.data() + t.volume.size() - 3;
  for (int n = 2; n <= ArchiveReader::kMaxVolumes; ++n) {
    digits[0] = static_cast<fs::path::value_type>('0' + n / 100);
    digits[1] = static_cast<fs::path::value_type>('0' + n / 10 % 10);
    digits[2] = static_cast<fs::path::value_type>('0' + n % 10);
    if (RemoveNative(t.volume.c_str()) != 0) break;
  }
}

extern "C" void OnSignal(int number) {
  // Files first: a private folder is registered before the file in it.
  for (std::size_t k = temporaries.size(); k-- > 0;) {
    if (temporaries[k].used) RemoveOne(temporaries[k]);
  }
  std::signal(number, SIG_DFL);
  std::raise(number);
}

}  // namespace

void RemoveTemporariesOnSignal() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#ifdef SIGHUP
  std::signal(SIGHUP, OnSignal);
#endif
}

void RegisterTemporary(const std::string& path, bool volumes) {
  for (Temporary& t : temporaries) {
    if (t.used) continue;
    t.path = path;
    t.native = platform::PathFromUtf8(path).native();
    t.volume = platform::PathFromUtf8(ArchiveVolumePath(path, 2)).native();
    t.volumes = volumes;
    t.used = 1;
    return;
  }
}

void ForgetTemporary(const std::string& path) {
  for (Temporary& t : temporaries) {
    if (t.used && t.path == path) t.used = 0;
  }
}

void RemoveTemporaries() {
  // Files first, folders after: a private folder is registered before the file in it.
  for (auto t = temporaries.rbegin(); t != temporaries.rend(); ++t) {
    if (!t->used) continue;
    t->used = 0;
    RemoveOne(*t);
  }
}

std::string PrivateFolder(std::string& error) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    error = "no folder for temporary files: " + ec.message();
    return {};
  }
  std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "zar-%016llx", static_cast<unsigned long long>(random()));
    const fs::path folder = base / name;
    if (fs::create_directory(folder, ec) && !ec) {
      fs::permissions(folder, fs::perms::owner_all, ec);
      const std::string text = platform::Utf8FromPath(folder);
      RegisterTemporary(text);
      return text;
    }
  }
  error = "cannot make a folder for temporary files in " + platform::Utf8FromPath(base);
  return {};
}

std::string SpoolStandardInput(std::string& error) {
  if (platform::IsTerminal(platform::StandardStream::kInput)) {
    error = "the archive \"-\" is read from standard input, which is a terminal";
    return {};
  }
  const std::string folder = PrivateFolder(error);
  if (folder.empty()) return {};
  spoolFolder = folder;
  // Named "-", so that messages name it so; a split archive's further volumes are looked for
  // beside it as "-.002" and are not there.
  const std::string path = folder + "/-";
  RegisterTemporary(path);
  std::ofstream out(platform::PathFromUtf8(path), std::ios::binary);
  std::vector<char> buffer(1 << 16);
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), stdin)) > 0) {
    out.write(buffer.data(), static_cast<std::streamsize>(got));
  }
  out.close();
  if (std::ferror(stdin) || !out) {
    error = "cannot keep standard input in " + path;
    return {};
  }
  return path;
}

bool CopyToStandardOutput(const std::string& path, std::string& error) {
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0 && std::fwrite(buffer.data(), 1, got, stdout) != got) break;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !in.eof()) {
    error = "cannot write the archive to standard output";
    return false;
  }
  return true;
}

std::string ShownArchiveText(std::string message) {
  if (spoolFolder.empty()) return message;
  const std::string prefix = spoolFolder + "/";
  bool volumeMissing = false;
  for (std::size_t at; (at = message.find(prefix)) != std::string::npos;) {
    message.erase(at, prefix.size());
    volumeMissing = volumeMissing || message.compare(at, 2, "-.") == 0;
  }
  if (volumeMissing)
    message += " (an archive on standard input is one volume; read a split archive from its files)";
  return message;
}

}  // namespace ombrel::zar
