/*
 * Keeps registry-like keys and values in a text file of [key] sections with name=value lines.
 * Reads parse the whole file anew; changes go through Update, which holds a lock file while it
 * parses, applies the change in memory and swaps in a rewritten file. Names compare without regard
 * to letter case. The system key and its ancestors count as present even when the file does not
 * list them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/Registry.h"

namespace ombrel::platform {
namespace {

struct Value {
  std::string name;
  std::string data;
};
struct Key {
  std::string path;
  std::vector<Value> values;
};

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// A missing file gives an empty list. Comments, lines without '=' and values before the first key
// are skipped, and so are gone once Update has rewritten the file.
std::vector<Key> Parse(const std::string& path) {
  std::vector<Key> keys;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      keys.push_back({t.substr(1, t.size() - 2), {}});
    } else if (!keys.empty()) {
      // Split at the first '=', so the data may hold more of them: "a = b=c" gives the name a and
      // the data b=c.
      auto eq = t.find('=');
      if (eq == std::string::npos) continue;
      keys.back().values.push_back({Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))});
    }
  }
  return keys;
}

// The pointer goes into the vector and may be invalid once a key is added or removed.
Key* Find(std::vector<Key>& keys, std::string_view path) {
  for (Key& k : keys) {
    if (SameText(k.path, path)) return &k;
  }
  return nullptr;
}

bool IsSystemKey(std::string_view path) {
  std::string_view key = kEventLogApplicationKey;
  // The system key and each of its ancestors.
  if (path.size() > key.size()) return false;
  if (!SameText(path, key.substr(0, path.size()))) return false;
  // If the system key were A\Beta, A would match, as a backslash follows it there, but A\Be would
  // not, as 't' follows.
  return path.size() == key.size() || key[path.size()] == '\\';
}

// Runs `change` on the keys of the file under an exclusive lock and writes the result atomically.
Status Update(const std::string& path, const std::function<Status(std::vector<Key>&)>& change) {
  // The lock sits on a file of its own because the rename replaces the data file, and a lock on
  // that would stay with the old one.
  std::string lockPath = path + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return ErrnoStatus("open " + lockPath, errno);
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      close(lockFd);
      return ErrnoStatus("lock " + lockPath, e);
    }
  }
  auto unlock = [&] {
    flock(lockFd, LOCK_UN);
    close(lockFd);
  };
  std::vector<Key> keys = Parse(path);
  Status changed = change(keys);
  if (!changed.ok()) {
    unlock();
    return changed;
  }
  std::ostringstream out;
  for (const Key& k : keys) {
    out << '[' << k.path << "]\n";
    for (const Value& v : k.values) out << v.name << '=' << v.data << '\n';
    out << '\n';
  }
  std::string text = out.str();
  // A fixed name is enough, since the lock lets one writer at a time get here.
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    unlock();
    return ErrnoStatus("create " + temp, e);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      unlink(temp.c_str());
      unlock();
      return ErrnoStatus("write " + temp, e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Readers take no lock; the rename shows them either the old file or the complete new one.
  if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(temp.c_str());
    unlock();
    return ErrnoStatus("write " + path, e);
  }
  unlock();
  return Status::Ok();
}

Status WriteValue(const std::string& path, std::string_view key, std::string_view name,
                  std::string data) {
  return Update(path, [&](std::vector<Key>& keys) {
    Key* k = Find(keys, key);
    if (k == nullptr) {
      // Writing adds a system key on demand; any other key must be in the file already.
      if (!IsSystemKey(key)) return Status::Error("registry key not found: " + std::string(key));
      keys.push_back({std::string(key), {}});
      k = &keys.back();
    }
    for (Value& v : k->values) {
      if (SameText(v.name, name)) {
        // The stored spelling of the name stays; just the data changes.
        v.data = data;
        return Status::Ok();
      }
    }
    k->values.push_back({std::string(name), data});
    return Status::Ok();
  });
}

}  // namespace

bool Registry::KeyExists(std::string_view key) const {
  if (IsSystemKey(key)) return true;
  std::vector<Key> keys = Parse(path_);
  return Find(keys, key) != nullptr;
}

Status Registry::CreateKey(std::string_view key) {
  if (IsSystemKey(key)) return Status::Ok();
  return Update(path_, [&](std::vector<Key>& keys) {
    if (Find(keys, key) == nullptr) keys.push_back({std::string(key), {}});
    return Status::Ok();
  });
}

Status Registry::WriteString(std::string_view key, std::string_view name, std::string_view value) {
  // One line per value: line breaks cannot be stored.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Status::Error("a registry value may not hold a line break");
  }
  return WriteValue(path_, key, name, std::string(value));
}

Status Registry::WriteInteger(std::string_view key, std::string_view name, std::uint32_t value) {
  char data[32];
  // 42 is stored as dword:0000002a, the form ReadInteger expects.
  std::snprintf(data, sizeof data, "dword:%08x", value);
  return WriteValue(path_, key, name, data);
}

Status Registry::DeleteKey(std::string_view key) {
  // A first look without the lock spares a rewrite when nothing matches; the test runs again on
  // the keys read under the lock.
  std::vector<Key> existing = Parse(path_);
  // The added backslash limits the match to real subkeys: deleting A\B also removes A\B\C but not
  // A\BC.
  std::string prefix = std::string(key) + "\\";
  auto doomed = [&](const Key& k) {
    return SameText(k.path, key) ||
           (k.path.size() > prefix.size() && SameText(k.path.substr(0, prefix.size()), prefix));
  };
  if (std::none_of(existing.begin(), existing.end(), doomed)) return Status::Ok();
  return Update(path_, [&](std::vector<Key>& keys) {
    keys.erase(std::remove_if(keys.begin(), keys.end(), doomed), keys.end());
    return Status::Ok();
  });
}

std::optional<std::string> Registry::ReadString(std::string_view key, std::string_view name) const {
  std::vector<Key> keys = Parse(path_);
  Key* k = Find(keys, key);
  if (k == nullptr) return std::nullopt;
  for (const Value& v : k->values) {
    if (SameText(v.name, name)) return v.data;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Registry::ReadInteger(std::string_view key,
                                                    std::string_view name) const {
  auto text = ReadString(key, name);
  if (!text || text->rfind("dword:", 0) != 0) return std::nullopt;
  // Skips the six characters of "dword:". At least one hex digit must follow, and nothing after
  // the digits, so "dword:" and "dword:12z" give nullopt.
  const char* digits = text->c_str() + 6;
  char* end = nullptr;
  unsigned long value = std::strtoul(digits, &end, 16);
  if (end == digits || *end != '\0') return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace ombrel::platform
