/*
 * Sends notices about backup runs as an HTTP POST or as a command, in the background. Notify turns
 * a notice into jobs and queues them in a lane per task; sender threads in Run take a job from a
 * lane that is not sending, so one task's notices go out in order while different tasks go side by
 * side. One mutex guards the lanes, the idle count and the stop flag, and is released while a job
 * is sent or a failure reported. A single condition variable tells of new work, finished sends and
 * the stop. Stop reports what did not go out; the destructor then ends and joins the senders.
 */
#include "service/Notify.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "lang/pLang.h"
#include "net/HttpClient.h"
#include "platform/Process.h"
#include "platform/Tls.h"
#include "service/RunState.h"

namespace ombrel {
namespace {

using json = nlohmann::json;

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7f can be in a plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The state a run is in, as against the event that NoticeEventName names: kStart gives "running"
// here and "start" there. Receivers get both.
std::string_view OutcomeName(NoticeEvent event) {
  switch (event) {
    case NoticeEvent::kStart: return "running";
    case NoticeEvent::kSuccess: return "complete";
    case NoticeEvent::kFail: return "failed";
    case NoticeEvent::kCancel: return "cancelled";
    case NoticeEvent::kStale: return "stale";
  }
  return "failed";
}

// The parts of an http or https address.
struct Address {
  std::string scheme;  // "http" or "https"
  std::string user;
  std::string password;
  std::string host;  // IPv6 without brackets
  // ParseAddress sets it to 1 to 65535, by the scheme when the address names none.
  int port = 0;
  std::string path;  // from the first "/", query included; "/" when none
};

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays as it is: "50%" is unchanged, "%41" becomes "A".
    // The digit test also keeps stoi from throwing.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Gives nothing for another scheme, an empty host, an unclosed bracket or a bad port. User and
// password come back percent-decoded, the path as written.
std::optional<Address> ParseAddress(const std::string& url) {
  Address a;
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  a.scheme = Lower(url.substr(0, colon));
  if (a.scheme != "http" && a.scheme != "https") return std::nullopt;
  std::string rest = url.substr(colon + 3);
  // "?" and "#" end the host part too, as the address may go on without a slash; a rest of "?a=1"
  // becomes the path "/?a=1" below.
  const std::size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  a.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // The fragment has no place in a request: "/a#b" is sent as "/a".
  if (const std::size_t hash = a.path.find('#'); hash != std::string::npos) a.path.erase(hash);
  if (a.path.empty() || a.path[0] != '/') a.path = "/" + a.path;
  // The last "@" counts, so a password may hold an unescaped one: from "me:a@b@host" come the user
  // "me", the password "a@b" and the host "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t sep = info.find(':');
    a.user = PercentDecoded(info.substr(0, sep));
    if (sep != std::string::npos) a.password = PercentDecoded(info.substr(sep + 1));
  }
  std::string portText;
  // An IPv6 host holds colons itself, so the port is looked for only after the closing bracket.
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else {
    const std::size_t sep = authority.rfind(':');
    a.host = authority.substr(0, sep);
    if (sep != std::string::npos) portText = authority.substr(sep + 1);
  }
  if (a.host.empty()) return std::nullopt;
  // Stays in force when the address ends in a bare colon, since the port text is empty then.
  a.port = a.scheme == "https" ? 443 : 80;
  if (!portText.empty()) {
    // The limit of five digits keeps stoi from overflowing, and the digit test rules out signs and
    // blanks. "70000" passes here and fails the range test below.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    a.port = std::stoi(portText);
    if (a.port < 1 || a.port > 65535) return std::nullopt;
  }
  return a;
}

// `text` without the parts of the address that may carry a secret (user, password, path, query),
// should a lower layer quote them.
std::string Scrubbed(std::string text, const Address& a) {
  // The whole path goes first, then its halves, for a message that quotes only one of them:
  // "/x?k=1" adds "/x" and "k=1".
  std::vector<std::string> secrets{a.path, a.user, a.password};
  if (const std::size_t query = a.path.find('?'); query != std::string::npos) {
    secrets.push_back(a.path.substr(0, query));
    secrets.push_back(a.path.substr(query + 1));
  }
  for (const std::string& secret : secrets) {
    // An empty text would match everywhere, and the plain path "/" would turn each slash of the
    // message into dots.
    if (secret.size() < 2) continue;
    // The search goes on behind the three dots just put in, so a secret made of dots cannot match
    // its own replacement without end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "...");
    }
  }
  return text;
}

// Puts back the brackets that ParseAddress took off an IPv6 host, without which the port could not
// be told from the address.
std::string HostPort(const Address& a) {
  const bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

}  // namespace

// These words are matched against a target's `on` list and sent to receivers as the event, so
// changing one breaks existing settings and scripts.
std::string_view NoticeEventName(NoticeEvent event) {
  switch (event) {
    case NoticeEvent::kStart: return "start";
    case NoticeEvent::kSuccess: return "success";
    case NoticeEvent::kFail: return "fail";
    case NoticeEvent::kCancel: return "cancel";
    case NoticeEvent::kStale: return "stale";
  }
  return "fail";
}

// Decides whether a target wants an event. With nothing in `on` but separators, a command hears of
// fail, cancel and stale, an address of everything except stale. Otherwise whole words count, in
// any case: "Fail, stale" takes those two, while "failed" matches nothing.
bool TellsOf(const NotifyTarget& target, NoticeEvent event, bool forCommand) {
  std::string on = Lower(target.on);
  if (on.find_first_not_of(" ,\t") == std::string::npos) {
    if (forCommand) return event == NoticeEvent::kFail || event == NoticeEvent::kCancel || event == NoticeEvent::kStale;
    return event != NoticeEvent::kStale;
  }
  for (char& c : on) {
    if (c == ',' || c == '\t') c = ' ';
  }
  std::size_t start = 0;
  while (start < on.size()) {
    std::size_t end = on.find(' ', start);
    if (end == std::string::npos) end = on.size();
    // Two separators in a row give an empty word here, which equals no event name.
    if (on.substr(start, end - start) == NoticeEventName(event)) return true;
    start = end + 1;
  }
  return false;
}

// Success goes to the address itself, start to "/start", and fail, cancel and stale to "/fail".
// The suffix is put before the query and replaces a closing slash: "/abc/?k=1" becomes
// "/abc/fail?k=1".
std::string PingAddress(const std::string& url, NoticeEvent event) {
  if (event == NoticeEvent::kSuccess) return url;
  const std::string suffix = event == NoticeEvent::kStart ? "/start" : "/fail";
  const std::size_t scheme = url.find("://");
  std::size_t query = url.find_first_of("?#", scheme == std::string::npos ? 0 : scheme + 3);
  if (query == std::string::npos) query = url.size();
  std::string base = url.substr(0, query);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + suffix + url.substr(query);
}

// Keeps only scheme, host and port for messages; user, password, path and query are left out
// because they may carry a secret.
std::string RedactedAddress(const std::string& url) {
  auto a = ParseAddress(url);
  if (!a) return "(an address that is not http:// or https://)";
  return a->scheme + "://" + HostPort(*a) + "/...";
}

platform::Status PostPing(const std::string& url, const Notice& notice, std::chrono::milliseconds timeout) {
  auto a = ParseAddress(url);
  if (!a) return platform::Status::Error("not an http:// or https:// address");
  // Quoted nowhere: the rest of the address often is the secret.
  for (unsigned char c : url) {
    // A line break would end the request line early and a blank would split it, so such an address
    // is refused before anything is sent.
    if (c <= ' ' || c == 0x7f) {
      return platform::Status::Error("the address holds a blank or a control character (write a blank as %20)");
    }
  }
  // Cancel and stale share the "/fail" address with a real failure; the event and outcome in the
  // body tell them apart.
  const json body{{"event", NoticeEventName(notice.event)},
                  {"task", notice.taskName},
                  {"outcome", OutcomeName(notice.event)},
                  {"archive", notice.archive},
                  {"error", notice.error},
                  {"time", notice.time},
                  {"staleHours", notice.staleHours}};
  if (a->scheme == "https" && !platform::TlsAvailable()) {
    return platform::Status::Error("https addresses are not built into this program (TLS is missing)");
  }
  // Redirects are not followed: the answer itself says whether the notice arrived.
  net::HttpClient client(a->host, a->port, a->scheme == "https");
  // One deadline for the whole exchange: a server that drips its answer is cut off in time.
  client.SetTimeout(timeout);
  client.SetDeadline(std::chrono::steady_clock::now() + timeout);
  if (!a->user.empty() || !a->password.empty()) client.SetBasicAuth(a->user, a->password);
  // The replace handler puts a substitute character for bytes that are not valid UTF-8, which file
  // names in the error text may hold; by default dump would throw.
  auto res = client.Post(a->path, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  if (!res) return platform::Status::Error("no answer: " + Scrubbed(res.status().message(), *a));
  // As redirects are not followed, a 302 counts as a failure too.
  if (res->status < 200 || res->status > 299) {
    return platform::Status::Error("the server answered " + std::to_string(res->status));
  }
  return platform::Status::Ok();
}

// The notice travels in environment variables and is not pasted into the command line, so blanks
// or quotes in a task name cannot change the arguments. Success means exit code 0 within the
// timeout.
platform::Status RunNoticeCommand(const std::string& commandLine, const Notice& notice,
                                  std::chrono::milliseconds timeout) {
  const std::vector<std::string> args = platform::SplitCommandLine(commandLine);
  if (args.empty()) return platform::Status::Error("the command is empty");
  platform::SpawnOptions options;
  options.timeout = timeout;
  options.environment = {{"OMBREL_EVENT", std::string(NoticeEventName(notice.event))},
                         {"OMBREL_TASK", notice.taskName},
                         {"OMBREL_OUTCOME", std::string(OutcomeName(notice.event))},
                         {"OMBREL_ARCHIVE", notice.archive},
                         {"OMBREL_ERROR", notice.error},
                         {"OMBREL_TIME", notice.time},
                         {"OMBREL_STALE_HOURS", std::to_string(notice.staleHours)}};
  auto code = platform::SpawnWithin(args, options);
  if (!code.ok()) return code.status();
  // Names only the program, as its arguments may hold a secret.
  if (*code != 0) return platform::Status::Error(args[0] + " ended with exit code " + std::to_string(*code));
  return platform::Status::Ok();
}

Notifier::Notifier(platform::EventLog& log, NotifySettings settings) : log_(log), settings_(std::move(settings)) {}

// Stop comes first, to give queued notices time and report the rest; only then are the senders
// told to leave. The flag is set under the mutex so that a sender about to sleep cannot miss it.
Notifier::~Notifier() {
  Stop(settings_.timeout + std::chrono::seconds(1));
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A notice still being sent ends at its deadline.
  for (std::thread& thread : threads_) thread.join();
}

// Queues the notice for the task's own target and for the service's, without waiting for the
// sending. A target with both an address and a command can yield two jobs.
void Notifier::Notify(const Notice& notice, const NotifyTarget& task) {
  std::vector<Job> jobs;
  for (const NotifyTarget* target : {&task, static_cast<const NotifyTarget*>(&settings_.target)}) {
    if (!target->url.empty() && TellsOf(*target, notice.event, false)) {
      jobs.push_back(Job{false, PingAddress(target->url, notice.event), notice});
    }
    if (!target->command.empty() && TellsOf(*target, notice.event, true)) {
      jobs.push_back(Job{true, target->command, notice});
    }
  }
  // When both targets lead to the same address or the same command, it is used once. Addresses are
  // compared with their event suffix already on.
  std::vector<Job> unique;
  for (Job& job : jobs) {
    bool again = false;
    for (const Job& kept : unique) again = again || (kept.command == job.command && kept.target == job.target);
    if (!again) unique.push_back(std::move(job));
  }
  if (unique.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The lower-case key makes "Docs" and "docs" share one lane, and Run must build the same key
    // to find it again.
    Lane& lane = lanes_[Lower(notice.taskName)];
    lane.abandoned = false;
    for (Job& job : unique) lane.queue.push_back(std::move(job));
    std::size_t ready = 0;
    // A lane counts once however long its queue, since it sends one notice at a time. With two
    // ready lanes and one idle sender a thread is added; with one of each none is. Threads stay
    // until the destructor.
    for (const auto& [name, l] : lanes_) ready += !l.sending && !l.queue.empty();
    // Made as notices come, from a thread of the running service, so that they have that
    // thread's signal mask (the host's stop signals blocked).
    if (idle_ < ready && threads_.size() < kMaxSenders) threads_.emplace_back([this] { Run(); });
  }
  // Senders and Drain wait on the same variable, so waking just one could reach a Drain and leave
  // the work lying.
  changed_.notify_all();
}

// Run removes a lane only after its last notice is sent or reported, so no lanes means nothing is
// queued or under way. False when the time runs out first.
bool Notifier::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return lanes_.empty(); });
}

// Waits for the lanes to empty, then gives up what is left and reports it. The senders keep
// running: stopping_ is set only by the destructor, so a notice that comes later is still taken.
void Notifier::Stop(std::chrono::milliseconds timeout) {
  (void)Drain(timeout);
  std::vector<std::pair<Job, std::string>> left;
  {
    std::lock_guard lock(mutex_);
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      Lane& lane = it->second;
      // A send that an earlier Stop gave up has been reported already and is not listed twice.
      if (lane.sending && !lane.abandoned) {
        left.emplace_back(*lane.sending, "it was still being sent when the service stopped");
      }
      // Tells Run that this send is accounted for, so that it does not report a failure a second
      // time.
      lane.abandoned = lane.sending.has_value();
      for (Job& job : lane.queue) left.emplace_back(std::move(job), "the service stopped before it was sent");
      lane.queue.clear();
      // A lane that is sending must stay, because Run looks it up with at() afterwards, which
      // throws for a missing key.
      it = lane.sending ? std::next(it) : lanes_.erase(it);
    }
  }
  changed_.notify_all();
  // Done without the mutex, so that a failure handler may call Notify without locking itself out.
  for (const auto& [job, why] : left) ReportFailure(job, why);
}

// REQUIRES: mutex_ held. Passing over a lane that is sending is what keeps a task's notices in
// order.
Notifier::Lane* Notifier::ReadyLane() {
  for (auto& [name, lane] : lanes_) {
    if (!lane.sending && !lane.queue.empty()) return &lane;
  }
  return nullptr;
}

void Notifier::ReportFailure(const Job& job, const std::string& why) {
  std::string way;
  if (job.command) {
    const std::vector<std::string> args = platform::SplitCommandLine(job.target);
    way = "the command " + (args.empty() ? std::string("(empty)") : args[0]);
  } else {
    way = "the address " + RedactedAddress(job.target);
  }
  ReportFailure("The " + std::string(NoticeEventName(job.notice.event)) + " notice of backup <" +
                job.notice.taskName + "> did not go out to " + way + ": " + why);
}

// A set OnFailure takes the place of the log entry. It is called without the mutex, by a sender or
// by the caller of Stop, and so possibly from several threads at once.
void Notifier::ReportFailure(const std::string& text) {
  if (OnFailure) {
    OnFailure(text);
    return;
  }
  auto texts = CurrentTexts();
  platform::EventEntry entry;
  entry.source = "fMivoSvr";
  entry.type = platform::EventType::kWarning;
  entry.category = 3;
  // The number depends on the current texts: their base plus a fixed offset.
  entry.eventId = texts->LangSevrIdBase + kEventNotifyFailed;
  entry.text = texts->ServiceLog + " - " + text;
  (void)log_.Write(std::move(entry));
}

void Notifier::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Counted under the mutex, as Notify compares it with the ready lanes to decide on a new
    // thread.
    ++idle_;
    // The condition is tested before sleeping and after each wake-up, so work queued earlier is
    // not missed and a sender that finds the lane taken sleeps again.
    changed_.wait(lock, [this] { return stopping_ || ReadyLane() != nullptr; });
    --idle_;
    // Comes before taking a job, so no further notice is started once the destructor has set the
    // flag.
    if (stopping_) return;
    Lane* lane = ReadyLane();
    // Marks the lane busy before the mutex is released; otherwise another sender could take the
    // same task's next notice and overtake this one.
    lane->sending = std::move(lane->queue.front());
    lane->queue.pop_front();
    // A copy, so that the send touches no shared state while the mutex is free and Stop may read
    // the lane.
    const Job job = *lane->sending;
    const std::string key = Lower(job.notice.taskName);
    lock.unlock();
    const platform::Status sent = job.command ? RunNoticeCommand(job.target, job.notice, settings_.timeout)
                                              : PostPing(job.target, job.notice, settings_.timeout);
    lock.lock();
    // The lane stays while a notice of it is being sent or reported, so that Drain waits for both.
    if (!sent.ok() && !lanes_.at(key).abandoned) {
      lock.unlock();
      ReportFailure(job, sent.message());
      lock.lock();
    }
    Lane& done = lanes_.at(key);
    done.sending.reset();
    done.abandoned = false;
    // Notices may have been queued during the send. The lane then stays and is ready again, for
    // this sender or another.
    if (done.queue.empty()) lanes_.erase(key);
    // Wakes Drain, which may now find no lanes, and the senders, for which this lane may be ready
    // again.
    changed_.notify_all();
  }
}

}  // namespace ombrel
