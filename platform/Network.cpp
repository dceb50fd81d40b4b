/*
 * Formats addresses, gathers short socket reads into a full buffer, and puts a time limit on a
 * blocking name look-up. The look-up runs in a detached thread that shares mutex-guarded state
 * with the waiting caller.
 */
#include "platform/Network.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ombrel::platform {

std::string NetAddress::ToString() const {
  if (IsV6()) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

Status ReadExactly(Socket& socket, char* buffer, std::size_t size, Timeout timeout) {
  std::size_t done = 0;
  while (done < size) {
    // The time-out starts afresh with each read, so the whole call may take longer than `timeout`.
    // With size 10, reads of 4 and 6 bytes end the loop.
    StatusOr<std::size_t> got = socket.Read(buffer + done, size - done, timeout);
    if (!got.ok()) return got.status();
    if (*got == 0) return Status::Error("the connection was closed by " + socket.PeerAddress().ToString());
    done += *got;
  }
  return Status::Ok();
}

StatusOr<std::vector<std::string>> ResolveInThread(const std::string& host, Timeout timeout,
                                                   std::function<StatusOr<std::vector<NetAddress>>()> lookUp) {
  struct State {
    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;
    Status error = Status::Ok();
    std::vector<std::string> addresses;
  };
  // Shared ownership keeps the state alive for the thread after a timed-out caller has left;
  // `lookUp` must likewise own whatever it uses.
  auto state = std::make_shared<State>();
  std::thread([state, lookUp = std::move(lookUp)] {
    StatusOr<std::vector<NetAddress>> found = lookUp();
    std::vector<std::string> v4, v6;
    if (found.ok()) {
      for (const NetAddress& address : *found) {
        if (!address.ip.empty()) (address.IsV6() ? v6 : v4).push_back(address.ip);
      }
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    std::lock_guard lock(state->mutex);
    state->error = found.ok() ? Status::Ok() : found.status();
    state->addresses = std::move(v4);
    state->done = true;
    state->doneSignal.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // The predicate covers a look-up that finished before this wait began.
  if (!state->doneSignal.wait_for(lock, timeout, [&] { return state->done; })) {
    return Status::Error("resolve host " + host + ": timed out");
  }
  if (!state->error.ok()) return state->error;
  if (state->addresses.empty()) return Status::Error("resolve host " + host + ": no address");
  return state->addresses;
}

}  // namespace ombrel::platform
