/*
 * Runs a Node script as a child process and turns the JSON lines on its stdout into state a test
 * can wait on. Start forks the child and starts a reader thread; ReadLoop cuts the stream into
 * lines, and OnLine files what it can parse under mu_ as a port, an encoding or a span, then wakes
 * the waiters. The waiting methods sleep on cv_ over that state. End of output sets closed_, which
 * ends every wait early.
 */
#include "tests/otlp/receiver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {
namespace {

std::string Text(simdjson::dom::element e) { return simdjson::minify(e); }

// Keeps document order and duplicate keys, so the lookups below return the first match. An element
// that is not an object gives an empty list.
std::vector<std::pair<std::string, std::string>> Pairs(simdjson::dom::element e) {
  std::vector<std::pair<std::string, std::string>> out;
  simdjson::dom::object o;
  if (e.get_object().get(o)) return out;
  for (auto field : o) out.emplace_back(std::string(field.key), Text(field.value));
  return out;
}

}  // namespace

std::string ReceivedSpan::Attr(const std::string& key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return v;
  }
  return "";
}

std::string ReceivedSpan::ResourceAttr(const std::string& key) const {
  for (const auto& [k, v] : resource) {
    if (k == key) return v;
  }
  return "";
}

sdk::core::Result<std::unique_ptr<OTLPReceiver>> OTLPReceiver::Start(const std::string& mode, bool quiet) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return sdk::core::NewError("pipe failed");
  std::string script = std::string(OTLP_RECEIVER_DIR) + "/receiver.js";
  pid_t pid = fork();
  if (pid < 0) return sdk::core::NewError("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    // A null last ends execlp's argument list early, so without quiet the child sees nothing after
    // the mode.
    const char* last = quiet ? "--quiet" : nullptr;
    execlp("node", "node", script.c_str(), "--mode", mode.c_str(), last, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // The parent must drop its copy of the write end, or ReadLoop would not see end of file when the
  // child exits.
  close(out[1]);
  std::unique_ptr<OTLPReceiver> r(new OTLPReceiver());
  r->pid_ = pid;
  r->stdin_fd_ = in[1];
  r->stdout_fd_ = out[0];
  r->reader_ = std::thread([p = r.get()] { p->ReadLoop(); });
  std::unique_lock<std::mutex> lock(r->mu_);
  // If the exec fails, the child's exit closes its stdout, ReadLoop sets closed_ and the wait ends
  // without using up its 60 seconds. On the error return, lock is released before r is destroyed
  // because it was declared later; the destructor joins a reader that needs mu_ to finish.
  if (!r->cv_.wait_for(lock, std::chrono::seconds(60), [&] { return r->port_ > 0 || r->closed_; }) ||
      r->port_ == 0) {
    return sdk::core::NewError("the OTLP receiver did not start (is tests/otlp installed with npm ci?)");
  }
  return r;
}

OTLPReceiver::~OTLPReceiver() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // The child's exit ends the blocked read, so the join follows the kill, and the descriptor is
  // closed only once no thread reads it.
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void OTLPReceiver::ReadLoop() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // A line may span several reads: a tail without a newline stays in pending for the next one
    // and is dropped at end of file.
    while ((nl = pending.find('\n')) != std::string::npos) {
      OnLine(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void OTLPReceiver::OnLine(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(line).get(doc)) return;
  std::lock_guard<std::mutex> lock(mu_);
  // get returns an error code, zero on success, hence the negations here and below.
  if (std::int64_t p; !doc["listening"].get_int64().get(p)) {
    port_ = static_cast<int>(p);
  } else if (std::string_view enc; !doc["encoding"].get_string().get(enc)) {
    encodings_.emplace_back(enc);
  } else if (simdjson::dom::element s; !doc["span"].get(s)) {
    ReceivedSpan r;
    r.json = line;
    auto str = [&](const char* k) {
      std::string_view v;
      return s[k].get_string().get(v) ? std::string() : std::string(v);
    };
    r.name = str("name");
    r.trace_id = str("traceId");
    r.span_id = str("spanId");
    r.parent_span_id = str("parentSpanId");
    r.trace_state = str("traceState");
    std::int64_t i = 0;
    if (!s["kind"].get_int64().get(i)) r.kind = static_cast<int>(i);
    if (!s["flags"].get_int64().get(i)) r.flags = static_cast<std::uint32_t>(i);
    if (!s["status"]["code"].get_int64().get(i)) r.status_code = static_cast<int>(i);
    if (std::string_view m; !s["status"]["message"].get_string().get(m)) r.status_message = m;
    r.attributes = Pairs(s["attributes"]);
    r.resource = Pairs(s["resource"]);
    if (simdjson::dom::array evs; !s["events"].get_array().get(evs)) {
      for (auto e : evs) {
        std::string_view n;
        if (!e["name"].get_string().get(n)) r.events.emplace_back(n);
      }
    }
    spans_.push_back(std::move(r));
  }
  cv_.notify_all();
}

bool OTLPReceiver::WaitSpans(const std::function<bool(const std::vector<ReceivedSpan>&)>& pred,
                             std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held, so it must not call Spans or another locking method. The second check
  // tells a match from a wait ended by closed_ or the limit.
  return cv_.wait_for(lock, limit, [&] { return pred(spans_) || closed_; }) && pred(spans_);
}

bool OTLPReceiver::WaitRequests(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(encodings_.size()) >= n || closed_; }) &&
         static_cast<int>(encodings_.size()) >= n;
}

std::vector<ReceivedSpan> OTLPReceiver::Spans() {
  std::lock_guard<std::mutex> lock(mu_);
  return spans_;
}

int OTLPReceiver::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(encodings_.size());
}

std::vector<std::string> OTLPReceiver::Encodings() {
  std::lock_guard<std::mutex> lock(mu_);
  return encodings_;
}

}  // namespace testsupport
