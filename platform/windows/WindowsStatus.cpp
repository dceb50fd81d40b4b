// Status values from C runtime and Win32 errors, and the text conversions of the Windows backend.
#include <cstring>

#include "platform/windows/WindowsText.h"

namespace ombrel::platform {

// The C runtime's message for `err` goes into a fixed 256-byte buffer; should the lookup itself
// fail, the number stands in, as in "open x: error 5" for context "open x".
Status ErrnoStatus(std::string_view context, int err) {
  char buffer[256] = {};
  if (::strerror_s(buffer, sizeof buffer, err) != 0) std::snprintf(buffer, sizeof buffer, "error %d", err);
  return Status::Error(std::string(context) + ": " + buffer);
}

namespace windows {

std::wstring Widen(std::string_view text) {
  // The conversion call treats a length of 0 as an error, so empty text is answered before it.
  if (text.empty()) return {};
  // The first call has no output buffer and only measures; the second fills exactly that many
  // units. The length is passed explicitly, so `text` needs no terminator and none is counted: the
  // two UTF-8 bytes of "é" give a size of 1.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
  return out;
}

std::string Slashed(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

Status Win32Status(std::string_view context, DWORD error) {
  wchar_t* text = nullptr;
  // The system allocates the buffer, which is why `text` is released with LocalFree below. Inserts
  // are ignored because no arguments are supplied for placeholders such as %1.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    message = Narrow(std::wstring_view(text, length));
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied", which reads well inside a longer line.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
      message.pop_back();
    }
  }
  if (text != nullptr) ::LocalFree(text);
  if (message.empty()) message = "Windows error " + std::to_string(error);
  return Status::Error(std::string(context) + ": " + message);
}

std::int64_t FileTimeToUnixNanoseconds(const FILETIME& time) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
  // One tick is 100 ns: a time 10,000,000 ticks after the 1970 offset gives 1,000,000,000 ns, one
  // second. Times before 1970 come out negative.
  return (ticks - kTicksFrom1601To1970) * 100;
}

}  // namespace windows
}  // namespace ombrel::platform
