// The registry on Windows: the system's own. A key path starts with the name of its root
// ("HKEY_LOCAL_MACHINE\SYSTEM\..." or "HKLM\..."); the file path of the Linux stand-in is unused.
#include <algorithm>
#include <cwctype>

#include "platform/Registry.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

// Reads, writes and removes keys and values of the system registry, addressed by textual key
// paths. Split turns a path into a predefined root and a subkey, Open opens that, and Key closes
// the handle when the calling method ends, so no handle outlives a call. Writing a value needs an
// existing key, so CreateKey comes first for a new one. The readers answer nullopt for a bad path,
// a missing value and a wrong type alike.
struct KeyPath {
  HKEY root = nullptr;
  std::wstring subKey;
};

// Takes "hklm\SOFTWARE\X" apart into HKEY_LOCAL_MACHINE and "SOFTWARE\X". A root alone gives an
// empty subkey, an unknown root nullopt.
std::optional<KeyPath> Split(std::string_view key) {
  static const struct {
    const char* name;
    HKEY root;
  } kRoots[] = {{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                {"HKLM", HKEY_LOCAL_MACHINE},
                {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                {"HKCU", HKEY_CURRENT_USER},
                {"HKEY_USERS", HKEY_USERS},
                {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
  const std::size_t slash = key.find('\\');
  const std::string_view rootName = key.substr(0, slash);
  for (const auto& root : kRoots) {
    const std::string_view name = root.name;
    // The sizes are compared first, so that std::equal can't run past rootName. Only the caller's
    // letters are raised, as the table is in capitals.
    if (name.size() == rootName.size() && std::equal(name.begin(), name.end(), rootName.begin(), [](char a, char b) {
          return a == std::toupper(static_cast<unsigned char>(b));
        })) {
      // Without a backslash, slash + 1 would wrap to 0 and the root's name would become the
      // subkey.
      return KeyPath{root.root,
                     slash == std::string_view::npos ? std::wstring() : windows::Widen(key.substr(slash + 1))};
    }
  }
  return std::nullopt;
}

// The key opened with `access`, or null (the error in `error`).
HKEY Open(std::string_view key, REGSAM access, LSTATUS& error) {
  auto path = Split(key);
  if (!path) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  HKEY opened = nullptr;
  error = ::RegOpenKeyExW(path->root, path->subKey.c_str(), 0, access, &opened);
  return error == ERROR_SUCCESS ? opened : nullptr;
}

// Owns an opened key. Null is allowed, so the result of Open can go straight in; copying is barred
// because the handle would be closed twice.
class Key {
 public:
  explicit Key(HKEY key) : key_(key) {}
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

// The size is in bytes, and for strings it includes the final null.
Status WriteValue(std::string_view key, std::string_view name, DWORD type, const void* data, DWORD size) {
  LSTATUS error = ERROR_SUCCESS;
  Key opened(Open(key, KEY_SET_VALUE, error));
  if (opened.get() == nullptr) return windows::Win32Status("open the registry key " + std::string(key), error);
  error = ::RegSetValueExW(opened.get(), windows::Widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
  if (error != ERROR_SUCCESS) {
    return windows::Win32Status("write " + std::string(name) + " in " + std::string(key), error);
  }
  return Status::Ok();
}

}  // namespace

bool Registry::KeyExists(std::string_view key) const {
  LSTATUS error = ERROR_SUCCESS;
  Key opened(Open(key, KEY_READ, error));
  return opened.get() != nullptr;
}

Status Registry::CreateKey(std::string_view key) {
  auto path = Split(key);
  if (!path) return Status::Error("not a registry key: " + std::string(key));
  HKEY created = nullptr;
  // Opens the key if it exists already and makes missing parents, so repeating the call does no
  // harm.
  const LSTATUS error = ::RegCreateKeyExW(path->root, path->subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_WRITE, nullptr, &created, nullptr);
  if (error != ERROR_SUCCESS) return windows::Win32Status("create the registry key " + std::string(key), error);
  ::RegCloseKey(created);
  return Status::Ok();
}

Status Registry::WriteString(std::string_view key, std::string_view name, std::string_view value) {
  const std::wstring wide = windows::Widen(value);
  // "abc" is stored as (3 + 1) * 2 = 8 bytes.
  return WriteValue(key, name, REG_SZ, wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

Status Registry::WriteInteger(std::string_view key, std::string_view name, std::uint32_t value) {
  const DWORD data = value;
  return WriteValue(key, name, REG_DWORD, &data, sizeof data);
}

Status Registry::DeleteKey(std::string_view key) {
  auto path = Split(key);
  // A bare root is refused, since the tree call with an empty subkey would aim at everything below
  // that root.
  if (!path || path->subKey.empty())
    return Status::Error("not a registry key that can be removed: " + std::string(key));
  LSTATUS error = ::RegDeleteTreeW(path->root, path->subKey.c_str());
  // A key that is already gone counts as removed, so deleting twice succeeds.
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) {
    // The tree call leaves the key itself where the system removes only what is below it.
    const LSTATUS own = ::RegDeleteKeyW(path->root, path->subKey.c_str());
    if (own == ERROR_SUCCESS || own == ERROR_FILE_NOT_FOUND) return Status::Ok();
    error = own;
  }
  return windows::Win32Status("remove the registry key " + std::string(key), error);
}

std::optional<std::string> Registry::ReadString(std::string_view key, std::string_view name) const {
  LSTATUS error = ERROR_SUCCESS;
  Key opened(Open(key, KEY_QUERY_VALUE, error));
  if (opened.get() == nullptr) return std::nullopt;
  const std::wstring valueName = windows::Widen(name);
  DWORD type = 0;
  DWORD size = 0;
  // The first call passes no buffer and only asks for the type and the size in bytes.
  if (::RegQueryValueExW(opened.get(), valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // One character more than reported, which also covers an odd byte count. A value that outgrows
  // this before the second call makes that call fail, and the answer is nullopt.
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(opened.get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size is now what was really read. Stored strings may end in a null or not, so any at the
  // end are dropped: 8 bytes become 4 characters, then "abc". Variables in a REG_EXPAND_SZ value
  // stay unexpanded.
  data.resize(size / sizeof(wchar_t));
  while (!data.empty() && data.back() == L'\0') data.pop_back();
  return windows::Narrow(data);
}

std::optional<std::uint32_t> Registry::ReadInteger(std::string_view key, std::string_view name) const {
  LSTATUS error = ERROR_SUCCESS;
  Key opened(Open(key, KEY_QUERY_VALUE, error));
  if (opened.get() == nullptr) return std::nullopt;
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  // Only four bytes are offered, so a longer value fails here; a shorter or equal one of another
  // type is turned away by the type check.
  if (::RegQueryValueExW(opened.get(), windows::Widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data),
                         &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return data;
}

}  // namespace ombrel::platform
