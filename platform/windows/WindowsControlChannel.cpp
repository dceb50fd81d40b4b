// The control channel on Windows: a named pipe that only the service's account and the
// administrators may open, and that refuses clients on other machines. A request is one line;
// the answer is what the server writes before it closes its end. Clients are read at once, each
// in a thread of its own (at most kMaxClients; one more is told that the service is busy), and
// answered one at a time.
#include "platform/windows/WindowsControlChannel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "platform/ControlChannel.h"
#include "platform/StopSignals.h"
#include "platform/windows/WindowsText.h"
// After <windows.h>, which it needs.
#include <sddl.h>

namespace ombrel::platform {
namespace {

constexpr DWORD kRequestTimeoutMs = 5000;
// Clients read at once, each in a thread of its own; one more is told kBusyAnswer and closed.
constexpr int kMaxClients = 8;
// The instances of the pipe: one for each client served and the one that waits.
constexpr DWORD kMaxInstances = kMaxClients + 2;
constexpr const char* kBusyAnswer = R"({"ok":false,"error":"the service is busy with other control requests"})";
constexpr DWORD kBusyWriteMs = 1000;
// The pause before another instance of the pipe is made after the system refused one.
constexpr DWORD kCreatePauseMs = 200;
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr DWORD kBufferSize = 64 * 1024;

// Waits for the overlapped operation on `pipe` to end within `timeoutMs` (or until `stop` is
// set); the bytes moved, or nothing (the operation is cancelled then).
bool Finish(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD timeoutMs, HANDLE stop, DWORD& moved) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  HANDLE events[2] = {overlapped.hEvent, stop};
  const DWORD waited = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, timeoutMs);
  if (waited != WAIT_OBJECT_0) {
    ::CancelIo(pipe);
    ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    return false;
  }
  return ::GetOverlappedResult(pipe, &overlapped, &moved, FALSE) != 0;
}

bool WriteAll(HANDLE pipe, HANDLE event, const std::string& text, DWORD timeoutMs, HANDLE stop) {
  std::size_t done = 0;
  while (done < text.size()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD moved = 0;
    const BOOL started =
        ::WriteFile(pipe, text.data() + done, static_cast<DWORD>(text.size() - done), nullptr, &overlapped);
    if (!Finish(pipe, overlapped, started, timeoutMs, stop, moved) || moved == 0) return false;
    done += moved;
  }
  return true;
}

class PipeControlServer final : public ControlServer {
 public:
  PipeControlServer(std::wstring name, HANDLE first, std::wstring security, RequestHandler onRequest,
                    SignalHandler onSignal)
      : name_(std::move(name)),
        security_(std::move(security)),
        pipe_(first),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        onRequest_(std::move(onRequest)),
        watch_(onSignal ? WatchStopSignals(std::move(onSignal)) : nullptr) {
    thread_ = std::thread([this] { Serve(); });
  }

  ~PipeControlServer() override {
    ::SetEvent(stop_.get());
    thread_.join();
    // Clients still being read end at the stop; one being answered ends with its answer.
    std::unique_lock lock(clientsMutex_);
    clientsDone_.wait(lock, [this] { return clients_ == 0; });
  }

 private:
  // Waits for clients on one instance of the pipe at a time; each client that connects gets the
  // instance, and a thread of its own, and a new instance waits for the next one. So a client
  // that sends nothing delays no other (nor a stop, which the service's own thread handles).
  void Serve() {
    while (true) {
      if (!pipe_.valid()) {
        // Every instance the pipe allows is taken (or the system refused one): wait a little.
        if (::WaitForSingleObject(stop_.get(), kCreatePauseMs) == WAIT_OBJECT_0) return;
        auto fresh = CreateInstance(name_, security_, false);
        if (fresh.ok()) pipe_.Reset(*fresh);
        continue;
      }
      OVERLAPPED overlapped{};
      ::ResetEvent(event_.get());
      overlapped.hEvent = event_.get();
      DWORD unused = 0;
      const BOOL connected = ::ConnectNamedPipe(pipe_.get(), &overlapped);
      const DWORD error = ::GetLastError();
      bool ready = connected || error == ERROR_PIPE_CONNECTED;
      if (!ready && error == ERROR_IO_PENDING) {
        ready = Finish(pipe_.get(), overlapped, TRUE, INFINITE, stop_.get(), unused);
      }
      if (::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
      if (ready) {
        StartClient(pipe_.Release());
        auto fresh = CreateInstance(name_, security_, false);
        if (fresh.ok()) pipe_.Reset(*fresh);
        continue;
      }
      ::DisconnectNamedPipe(pipe_.get());
      if (error != ERROR_IO_PENDING && error != ERROR_NO_DATA) {
        // A broken instance is replaced by a new one.
        pipe_.Reset();
      }
    }
  }

  // Serves the client on `pipe` in a thread of its own; past kMaxClients, the client is told at
  // once that the service is busy.
  void StartClient(HANDLE connected) {
    windows::Handle pipe(connected);
    {
      std::lock_guard lock(clientsMutex_);
      if (clients_ >= kMaxClients) {
        windows::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        (void)WriteAll(pipe.get(), event.get(), kBusyAnswer, kBusyWriteMs, stop_.get());
        return;  // closed without a disconnect: the client still reads what was written
      }
      ++clients_;
    }
    try {
      std::thread([this, raw = pipe.Release()] {
        windows::Handle client(raw);
        windows::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (event.valid()) Answer(client.get(), event.get());
        client.Reset();
        std::lock_guard lock(clientsMutex_);
        --clients_;
        clientsDone_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(clientsMutex_);
      --clients_;
    }
  }

  void Answer(HANDLE pipe, HANDLE event) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    while (request.find('\n') == std::string::npos && request.size() < kMaxRequest) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      char buffer[4096];
      OVERLAPPED overlapped{};
      ::ResetEvent(event);
      overlapped.hEvent = event;
      DWORD got = 0;
      const BOOL started = ::ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped);
      if (!Finish(pipe, overlapped, started, static_cast<DWORD>(left), stop_.get(), got) || got == 0) break;
      request.append(buffer, got);
    }
    const auto end = request.find('\n');
    if (end == std::string::npos) return;  // no complete request: nothing is done
    request.resize(end);
    if (!request.empty() && request.back() == '\r') request.pop_back();
    std::string answer;
    {
      // Requests are read at once but answered one at a time, as the service takes them.
      std::lock_guard lock(requestMutex_);
      answer = onRequest_ ? onRequest_(request) : std::string();
    }
    ::ResetEvent(event);
    // The instance is closed, not disconnected, after the answer: the client reads what is left
    // in the pipe and then finds it closed, without this thread waiting for it to read.
    (void)WriteAll(pipe, event, answer, kRequestTimeoutMs, nullptr);
  }

 public:
  // A new instance of the pipe, or an error; the caller owns the handle.
  static StatusOr<HANDLE> CreateInstance(const std::wstring& name, const std::wstring& security, bool first) {
    if (first) {
      // A pipe of this name that answers belongs to a running service. FILE_FLAG_FIRST_PIPE_INSTANCE
      // below says the same on Windows; Wine does not keep to it.
      HANDLE probe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      const DWORD probeError = ::GetLastError();
      if (probe != INVALID_HANDLE_VALUE) ::CloseHandle(probe);
      if (probe != INVALID_HANDLE_VALUE || probeError == ERROR_PIPE_BUSY || probeError == ERROR_ACCESS_DENIED) {
        return Status::Error("a service is already running with the control pipe " + windows::Narrow(name));
      }
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(security.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
      return windows::Win32Status("make the control pipe's access rules");
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    windows::Handle pipe(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, kMaxInstances, kBufferSize,
        kBufferSize, 0,
        &attributes));
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (!pipe.valid()) {
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
        return Status::Error("a service is already running with the control pipe " + windows::Narrow(name));
      }
      return windows::Win32Status("create the control pipe " + windows::Narrow(name), error);
    }
    return pipe.Release();
  }

 private:
  std::wstring name_;
  std::wstring security_;
  windows::Handle pipe_;  // the instance that waits for the next client
  windows::Handle stop_;
  windows::Handle event_;
  RequestHandler onRequest_;
  std::mutex requestMutex_;
  std::mutex clientsMutex_;
  std::condition_variable clientsDone_;
  int clients_ = 0;  // under clientsMutex_
  // Ctrl+C and the like when the service runs in a console.
  std::unique_ptr<StopSignalWatch> watch_;
  std::thread thread_;
};

}  // namespace

namespace windows {

std::wstring ControlPipeName(std::string_view socketPath) {
  // FNV-1a over the path in the form Windows compares: "/" for "\\", upper case.
  std::wstring path = Widen(socketPath);
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  if (!path.empty()) {
    std::wstring upper(path.size(), L'\0');
    if (::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.data(), static_cast<int>(path.size()), upper.data(),
                       static_cast<int>(upper.size())) == static_cast<int>(upper.size())) {
      path = std::move(upper);
    }
  }
  std::uint64_t hash = 14695981039346656037ULL;
  for (wchar_t c : path) hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ULL;
  wchar_t digits[17];
  std::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return std::wstring(L"\\\\.\\pipe\\ombrel-") + digits;
}

StatusOr<std::wstring> ControlPipeSecurity() {
  Handle token;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return Win32Status("read the process's account");
  token.Reset(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Win32Status("read the process's account");
  }
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return Win32Status("read the process's account");
  }
  // Protected (no inherited entries): generic all for the account and the administrators.
  std::wstring security = std::wstring(L"D:P(A;;GA;;;") + sid + L")(A;;GA;;;BA)";
  ::LocalFree(sid);
  return security;
}

}  // namespace windows

void BlockStopSignals() {}

StatusOr<std::unique_ptr<ControlServer>> StartControlServer(const std::string& socketPath,
                                                            ControlServer::RequestHandler onRequest,
                                                            ControlServer::SignalHandler onSignal) {
  auto security = windows::ControlPipeSecurity();
  if (!security.ok()) return security.status();
  const std::wstring name = windows::ControlPipeName(socketPath);
  auto pipe = PipeControlServer::CreateInstance(name, *security, true);
  if (!pipe.ok()) return pipe.status();
  return std::unique_ptr<ControlServer>(std::make_unique<PipeControlServer>(
      name, *pipe, std::move(*security), std::move(onRequest), std::move(onSignal)));
}

StatusOr<std::string> SendControlRequest(const std::string& socketPath, const std::string& request, int timeoutMs,
                                         bool* refused) {
  if (refused != nullptr) *refused = false;
  const std::wstring name = windows::ControlPipeName(socketPath);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<DWORD>(ms > 0 ? ms : 0);
  };
  windows::Handle pipe;
  while (true) {
    pipe.Reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      if (refused != nullptr) *refused = true;
      return Status::Error("the service's control pipe serves only its own account and the administrators");
    }
    // Busy with another client: wait for the instance to be free again.
    if (error != ERROR_PIPE_BUSY || left() == 0) return windows::Win32Status("connect to " + socketPath, error);
    ::WaitNamedPipeW(name.c_str(), std::min<DWORD>(left(), 1000));
  }
  windows::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!WriteAll(pipe.get(), event.get(), request + "\n", left(), nullptr)) {
    return windows::Win32Status("send to " + socketPath);
  }
  std::string answer;
  while (true) {
    char buffer[4096];
    OVERLAPPED overlapped{};
    ::ResetEvent(event.get());
    overlapped.hEvent = event.get();
    DWORD got = 0;
    const BOOL started = ::ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped);
    if (!started && ::GetLastError() == ERROR_BROKEN_PIPE) break;
    if (!Finish(pipe.get(), overlapped, started, left(), nullptr, got)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) break;
      if (left() == 0) return Status::Error("no answer from " + socketPath + " in time");
      return windows::Win32Status("read from " + socketPath, error);
    }
    if (got == 0) break;
    answer.append(buffer, got);
  }
  if (answer.empty()) return Status::Error("the service closed the connection without an answer");
  return answer;
}

}  // namespace ombrel::platform
