#include "sdk/backend/httpclient/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "sdk/backend/httpclient/dialrelay.h"
#include "sdk/backend/httpclient/internal.h"

namespace sdk::backend::httpclient {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

long Millis(nanoseconds d) {
  if (d.count() <= 0) return 0;
  auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return ms == 0 ? 1 : static_cast<long>(std::min<std::int64_t>(ms, 0x7fffffff));
}

// Wakes a slot's poll from a context's done-callback, which may run on any
// thread and even after the request has moved on; the slot clears the handle
// before it goes away.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

// One reusable transfer engine: a multi handle (which owns the connection
// cache) and its easy handle. A slot holds at most one request at a time, so
// for pooling purposes it stands for one connection.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string host_key;
  bool configured = false;  // the transport-wide options are set
  Clock::time_point idle_since;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // Room for the origin and one redirect target.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
    waker->multi = multi;
  }
  ~Slot() {
    {
      std::lock_guard<std::mutex> lock(waker->mu);
      waker->multi = nullptr;
    }
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

std::string GetEnvAny(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(b);
  if (v != nullptr && *v != '\0') return v;
  return "";
}

std::string_view Trim(std::string_view s);

bool IsLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// NO_PROXY: comma-separated host names or domain suffixes; "*" matches
// every host.
bool MatchesNoProxy(const std::string& no_proxy, std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::size_t pos = 0;
  while (pos <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', pos);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry(Trim(std::string_view(no_proxy).substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

long SSLVersionOption(std::uint16_t min, std::uint16_t max) {
  long v = CURL_SSLVERSION_DEFAULT;
  switch (min) {
    case 0x0301:
      v = CURL_SSLVERSION_TLSv1_0;
      break;
    case 0x0302:
      v = CURL_SSLVERSION_TLSv1_1;
      break;
    case 0x0303:
      v = CURL_SSLVERSION_TLSv1_2;
      break;
    case 0x0304:
      v = CURL_SSLVERSION_TLSv1_3;
      break;
    default:
      break;
  }
  switch (max) {
    case 0x0301:
      v |= CURL_SSLVERSION_MAX_TLSv1_0;
      break;
    case 0x0302:
      v |= CURL_SSLVERSION_MAX_TLSv1_1;
      break;
    case 0x0303:
      v |= CURL_SSLVERSION_MAX_TLSv1_2;
      break;
    case 0x0304:
      v |= CURL_SSLVERSION_MAX_TLSv1_3;
      break;
    default:
      break;
  }
  return v;
}

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Go's spelling of system errors: lower case ("connection refused").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool IsFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

constexpr std::size_t kMaxOverflow = 256 * 1024;

}  // namespace

struct FrozenTransport {
  TransportConfig cfg;
  long ssl_version = CURL_SSLVERSION_DEFAULT;
  std::shared_ptr<internal::DialRelay> relay;  // with a replaced dialer
};

struct Transport::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle;  // back: most recently used
  std::map<std::string, std::int64_t> open_per_host;
  std::int64_t idle_total = 0;
  std::int64_t open_total = 0;
  std::int64_t created = 0;
  std::once_flag freeze_once;
  std::shared_ptr<const FrozenTransport> frozen;

  std::int64_t MaxIdlePerHost() const {
    std::int64_t v = frozen->cfg.MaxIdleConnsPerHost;
    return v == 0 ? 2 : v;
  }

  // Called with mu held: drops the slot for good.
  void DropLocked(std::unique_ptr<Slot>& slot, std::vector<std::unique_ptr<Slot>>& graveyard) {
    auto it = open_per_host.find(slot->host_key);
    if (it != open_per_host.end() && --it->second <= 0) open_per_host.erase(it);
    open_total--;
    graveyard.push_back(std::move(slot));
  }

  // Called with mu held: closes idle slots past their lifetime.
  void ExpireLocked(std::vector<std::unique_ptr<Slot>>& graveyard) {
    auto ttl = frozen->cfg.IdleConnTimeout;
    if (ttl.count() <= 0) return;
    auto limit = Clock::now() - ttl;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& q = it->second;
      while (!q.empty() && q.front()->idle_since < limit) {
        DropLocked(q.front(), graveyard);
        q.pop_front();
        idle_total--;
      }
      it = q.empty() ? idle.erase(it) : std::next(it);
    }
  }

  core::Result<std::unique_ptr<Slot>> Acquire(const core::Context& ctx, const std::string& key) {
    std::vector<std::unique_ptr<Slot>> graveyard;  // destroyed outside the lock
    std::unique_lock<std::mutex> lock(mu);
    ExpireLocked(graveyard);
    for (;;) {
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        std::unique_ptr<Slot> s = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
        idle_total--;
        return s;
      }
      std::int64_t max = frozen->cfg.MaxConnsPerHost;
      if (max <= 0 || open_per_host[key] < max) {
        open_per_host[key]++;
        open_total++;
        created++;
        lock.unlock();
        auto s = std::make_unique<Slot>();
        s->host_key = key;
        return s;
      }
      if (core::Error err = ctx.Err()) return err;
      cv.wait_for(lock, milliseconds(20));
    }
  }

  void Release(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> graveyard;
    std::lock_guard<std::mutex> lock(mu);
    slot->idle_since = Clock::now();
    auto& q = idle[slot->host_key];
    if (static_cast<std::int64_t>(q.size()) >= MaxIdlePerHost()) {
      DropLocked(slot, graveyard);
      if (q.empty()) idle.erase(slot->host_key);
    } else {
      q.push_back(std::move(slot));
      idle_total++;
      std::int64_t max_idle = frozen->cfg.MaxIdleConns;
      if (max_idle > 0 && idle_total > max_idle) {
        // Close the least recently used idle slot of any host.
        auto oldest = idle.end();
        for (auto it = idle.begin(); it != idle.end(); ++it) {
          if (it->second.empty()) continue;
          if (oldest == idle.end() || it->second.front()->idle_since < oldest->second.front()->idle_since) {
            oldest = it;
          }
        }
        if (oldest != idle.end()) {
          DropLocked(oldest->second.front(), graveyard);
          oldest->second.pop_front();
          idle_total--;
          if (oldest->second.empty()) idle.erase(oldest);
        }
      }
    }
    ExpireLocked(graveyard);
    cv.notify_one();
  }

  void Discard(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> graveyard;
    std::lock_guard<std::mutex> lock(mu);
    DropLocked(slot, graveyard);
    cv.notify_one();
  }
};

namespace {

// One request in flight on one slot; owned by the response body once the
// headers are in.
struct Transfer {
  std::shared_ptr<Transport::Pool> pool;
  std::shared_ptr<const FrozenTransport> frozen;
  std::unique_ptr<Slot> slot;
  core::Context ctx;
  core::DoneRegistration done_reg;
  Request req;
  std::string method;
  std::string host;  // as in the URL (IPv6 in brackets)
  long port = 0;
  std::string dial_address;
  std::string rewritten_host;  // the TLS server name put into the URL
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool added = false;

  // Response headers.
  Response resp;
  bool headers_done = false;
  bool block_has_location = false;
  bool gzip_requested = false;

  // Body pump.
  char* target = nullptr;
  std::size_t target_len = 0;
  std::size_t target_n = 0;
  std::string overflow;
  std::size_t overflow_pos = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  core::Error error;                                           // the transfer's failure, once finished
  std::shared_ptr<internal::DialRelay::DialState> dial_state;  // with a replaced dialer
  std::int64_t received = 0;

  ~Transfer() { Finish(false); }

  // Detaches from the slot and returns it to the pool.
  void Finish(bool reusable) {
    done_reg.reset();
    if (slot) {
      if (added) curl_multi_remove_handle(slot->multi, slot->easy);
      added = false;
      if (reusable) {
        pool->Release(std::move(slot));
      } else {
        pool->Discard(std::move(slot));
      }
    }
    if (headers != nullptr) curl_slist_free_all(headers);
    headers = nullptr;
    if (connect_to != nullptr) curl_slist_free_all(connect_to);
    connect_to = nullptr;
  }

  std::size_t OverflowAvailable() const { return overflow.size() - overflow_pos; }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->headers_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
      t->resp.Header = backend::Header();
      t->block_has_location = false;
      std::string_view rest = Trim(line);
      auto sp = rest.find(' ');
      t->resp.Proto = std::string(rest.substr(0, sp));
      if (sp != std::string_view::npos) {
        std::string_view status = Trim(rest.substr(sp + 1));
        t->resp.Status = std::string(status);
        int code = 0;
        for (std::size_t i = 0; i < status.size() && i < 3; i++) {
          if (status[i] < '0' || status[i] > '9') break;
          code = code * 10 + (status[i] - '0');
        }
        t->resp.StatusCode = code;
      }
      return len;
    }
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
      int code = t->resp.StatusCode;
      if (code >= 100 && code < 200 && code != 101) return len;
      if (t->block_has_location && IsFollowedRedirect(code)) return len;
      t->headers_done = true;
      return len;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name = CanonicalHeaderKey(Trim(trimmed.substr(0, colon)));
    if (name == "Location") t->block_has_location = true;
    t->resp.Header.map()[std::move(name)].emplace_back(Trim(trimmed.substr(colon + 1)));
    return len;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t->headers_done = true;
    bool room = t->target != nullptr && t->target_n < t->target_len;
    if (!room && t->OverflowAvailable() >= kMaxOverflow) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->received += static_cast<std::int64_t>(len);
    if (room) {
      std::size_t k = std::min(len, t->target_len - t->target_n);
      std::memcpy(t->target + t->target_n, data, k);
      t->target_n += k;
      data += k;
      len -= k;
    }
    if (len > 0) {
      if (t->overflow_pos > 0 && t->overflow_pos == t->overflow.size()) {
        t->overflow.clear();
        t->overflow_pos = 0;
      }
      t->overflow.append(data, len);
    }
    return size * n;
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, struct curl_sockaddr*) {
    auto* t = static_cast<Transfer*>(user);
    // After a redirect the target is the new URL's host.
    std::string target = t->dial_address;
    char* effective = nullptr;
    if (curl_easy_getinfo(t->slot->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
      internal::ParsedURL pu;
      if (!internal::ParseURL(effective, pu)) {
        std::string host = pu.host == t->rewritten_host ? t->host : pu.host;
        target = host + ":" + std::to_string(pu.port);
      }
    }
    int fd = t->frozen->relay->OpenSocket(t->ctx, target, t->dial_state);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  core::Error Classify(CURLcode rc) {
    if (dial_state) {
      std::lock_guard<std::mutex> lock(dial_state->mu);
      if (dial_state->err) return dial_state->err;
    }
    long os_errno = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    std::string addr = dial_address;
    auto net = [&](const char* op, int code, std::string text, std::vector<core::Error> causes = {},
                   bool timeout = false) {
      core::ErrorData d;
      d.kind = core::ErrorKind::kNetOp;
      d.op = op;
      d.code = code;
      d.detail = addr;
      d.text = std::move(text);
      d.causes = std::move(causes);
      d.timeout = timeout;
      return core::MakeError(std::move(d));
    };
    switch (rc) {
      case CURLE_ABORTED_BY_CALLBACK: {
        core::Error e = ctx.Err();
        return e ? e : core::Canceled();
      }
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: {
        std::string name = host;
        core::Error dns = core::DNSError(name, true, "lookup " + name + ": no such host");
        return net("dial", 0, "dial tcp: " + dns.message(), {dns});
      }
      case CURLE_COULDNT_CONNECT: {
        int e = os_errno != 0 ? static_cast<int>(os_errno) : ECONNREFUSED;
        return net("dial", e, "dial tcp " + addr + ": connect: " + ErrnoText(e));
      }
      case CURLE_OPERATION_TIMEDOUT:
        return net(headers_done ? "read" : "dial", 0,
                   (headers_done ? "read tcp " : "dial tcp ") + addr + ": i/o timeout", {}, true);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE: {
        long vr = 0;
        curl_easy_getinfo(slot->easy, CURLINFO_SSL_VERIFYRESULT, &vr);
        std::string why = vr != X509_V_OK ? X509_verify_cert_error_string(vr) : detail;
        return core::TLSCertError("tls: failed to verify certificate: " + why);
      }
      case CURLE_GOT_NOTHING:
        return net("read", 0, "read tcp " + addr + ": EOF", {core::EOFError()});
      case CURLE_PARTIAL_FILE:
        return net("read", 0, "read tcp " + addr + ": unexpected EOF", {core::UnexpectedEOF()});
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_SSL_CONNECT_ERROR: {
        const char* op = rc == CURLE_SEND_ERROR ? "write" : "read";
        if (os_errno != 0) {
          return net(op, static_cast<int>(os_errno),
                     std::string(op) + " tcp " + addr + ": " + ErrnoText(static_cast<int>(os_errno)));
        }
        std::string lower = detail;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower.find("unexpected eof") != std::string::npos) {
          return net(op, 0, std::string(op) + " tcp " + addr + ": unexpected EOF", {core::UnexpectedEOF()});
        }
        if (rc == CURLE_SSL_CONNECT_ERROR) return core::NewError("tls: handshake failure: " + detail);
        return core::NewError(detail);
      }
      case CURLE_TOO_MANY_REDIRECTS:
        return core::NewError("stopped after 10 redirects");
      case CURLE_UNSUPPORTED_PROTOCOL:
        return core::NewError("unsupported protocol scheme: " + detail);
      case CURLE_WEIRD_SERVER_REPLY:
        return core::NewError("malformed HTTP response: " + detail);
      default:
        return core::NewError(detail);
    }
  }

  // Drives the transfer until the headers are in (or, with want_body, until
  // body bytes are there) or it ends.
  void Pump(bool want_body, std::optional<Clock::time_point> header_deadline) {
    for (;;) {
      if (core::Error e = ctx.Err()) {
        error = e;
        finished = true;
        return;
      }
      int running = 0;
      curl_multi_perform(slot->multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == slot->easy) {
          finished = true;
          result = m->data.result;
        }
      }
      if (finished) {
        if (result != CURLE_OK) error = Classify(result);
        return;
      }
      if (!want_body && headers_done) return;
      if (want_body && (target_n > 0 || OverflowAvailable() > 0)) return;
      if (paused) return;
      long wait_ms = 1000;
      if (!want_body && header_deadline) {
        auto now = Clock::now();
        if (now >= *header_deadline) {
          error = core::TimeoutError("net/http: timeout awaiting response headers");
          finished = true;
          return;
        }
        wait_ms = std::min<long>(wait_ms, Millis(*header_deadline - now));
      }
      curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }
};

class CurlBody : public ReadCloser {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { Close(); }

  ReadResult Read(char* p, std::size_t len) override {
    if (!t_) return {0, core::NewError("http: read on closed response body")};
    if (len == 0) return {};
    if (std::size_t n = TakeOverflow(p, len)) return {n, {}};
    if (!t_->finished) {
      t_->target = p;
      t_->target_len = len;
      t_->target_n = 0;
      if (t_->paused) {
        t_->paused = false;
        curl_easy_pause(t_->slot->easy, CURLPAUSE_CONT);
      }
      if (t_->target_n == 0 && t_->OverflowAvailable() == 0) t_->Pump(true, std::nullopt);
      std::size_t n = t_->target_n;
      t_->target = nullptr;
      t_->target_len = t_->target_n = 0;
      if (n > 0) return {n, {}};
      if (std::size_t m = TakeOverflow(p, len)) return {m, {}};
    }
    if (!t_->finished) return {0, core::NewError("http: body read made no progress")};
    // All data delivered: give the connection back before reporting the end.
    if (t_->slot) t_->Finish(!t_->error);
    if (t_->error) return {0, t_->error};
    return {0, core::EOFError()};
  }

  core::Error Close() override {
    if (!t_) return {};
    // An unfinished transfer loses its connection; curl closes it when the
    // handle leaves the multi.
    t_->Finish(true);
    t_.reset();
    return {};
  }

 private:
  std::size_t TakeOverflow(char* p, std::size_t len) {
    std::size_t avail = t_->OverflowAvailable();
    if (avail == 0) return 0;
    std::size_t k = std::min(avail, len);
    std::memcpy(p, t_->overflow.data() + t_->overflow_pos, k);
    t_->overflow_pos += k;
    if (t_->overflow_pos == t_->overflow.size()) {
      t_->overflow.clear();
      t_->overflow_pos = 0;
    }
    return k;
  }

  std::unique_ptr<Transfer> t_;
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

ProxyFunc ProxyFromEnvironment() {
  std::string http = GetEnvAny("HTTP_PROXY", "http_proxy");
  // Under CGI the HTTP_PROXY variable may come from a request header.
  if (std::getenv("REQUEST_METHOD") != nullptr) http = GetEnvAny("http_proxy", "http_proxy");
  std::string https = GetEnvAny("HTTPS_PROXY", "https_proxy");
  std::string no_proxy = GetEnvAny("NO_PROXY", "no_proxy");
  if (http.empty() && https.empty()) return nullptr;
  return [http, https, no_proxy](const std::string& scheme, const std::string& host) -> std::string {
    if (IsLoopbackHost(host) || MatchesNoProxy(no_proxy, Lower(host))) return "";
    return Lower(scheme) == "https" ? https : http;
  };
}

TransportConfig TransportConfigFromOptions(const TimeoutOptions& t, TLSConfig tls) {
  TransportConfig c;
  c.Proxy = ProxyFromEnvironment();
  c.TLS = std::move(tls);
  c.DialTimeout = t.DialTimeout;
  c.KeepAlive = t.KeepAlive;
  c.ResponseHeaderTimeout = t.Timeout;
  c.TLSHandshakeTimeout = t.TLSHandshakeTimeout;
  c.ExpectContinueTimeout = t.ExpectContinueTimeout;
  c.MaxConnsPerHost = t.MaxConnsPerHost;
  c.MaxIdleConns = t.MaxIdleConns;
  c.MaxIdleConnsPerHost = t.MaxIdleConnsPerHost;
  c.IdleConnTimeout = t.IdleConnTimeout;
  return c;
}

Transport::Transport(TransportConfig cfg) : cfg_(std::move(cfg)), pool_(std::make_shared<Pool>()) {
  CurlGlobalInit();
}

Transport::~Transport() = default;

void Transport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Slot>> graveyard;
  std::lock_guard<std::mutex> lock(pool_->mu);
  for (auto& [key, q] : pool_->idle) {
    for (auto& s : q) pool_->DropLocked(s, graveyard);
  }
  pool_->idle.clear();
  pool_->idle_total = 0;
}

Transport::PoolStats Transport::Stats() const {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return PoolStats{pool_->idle_total, pool_->open_total, pool_->created};
}

namespace {

// Settings that are the same for every request of a transport, set once per
// slot instead of resetting the handle for each request.
void ConfigureSlot(CURL* e, const FrozenTransport& frozen) {
  const TransportConfig& cfg = frozen.cfg;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   cfg.ForceAttemptHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (cfg.KeepAlive.count() >= 0) {
    auto period = cfg.KeepAlive.count() == 0
                      ? std::chrono::seconds(15)
                      : std::chrono::duration_cast<std::chrono::seconds>(cfg.KeepAlive);
    long ka = std::max<long>(1, static_cast<long>(period.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, ka);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, ka);
  }
  if (cfg.IdleConnTimeout.count() > 0) {
    long secs = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(cfg.IdleConnTimeout).count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, secs);
  }
  if (cfg.ExpectContinueTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(cfg.ExpectContinueTimeout));
  }

  // TLS. The blobs point into the frozen configuration, which outlives
  // every slot of the pool.
  const TLSConfig& tls = cfg.TLS;
  if (tls.InsecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (tls.RootCAsPEM) {
    curl_blob ca{const_cast<char*>(tls.RootCAsPEM->data()), tls.RootCAsPEM->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!tls.ClientCertificatePEM.empty() && !tls.ClientKeyPEM.empty()) {
    curl_blob cert{const_cast<char*>(tls.ClientCertificatePEM.data()), tls.ClientCertificatePEM.size(),
                   CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(tls.ClientKeyPEM.data()), tls.ClientKeyPEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (frozen.ssl_version != CURL_SSLVERSION_DEFAULT)
    curl_easy_setopt(e, CURLOPT_SSLVERSION, frozen.ssl_version);
  if (frozen.relay) curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
}

}  // namespace

core::Result<Response> Transport::RoundTrip(const core::Context& ctx, Request req) {
  std::call_once(pool_->freeze_once, [this] {
    auto f = std::make_shared<FrozenTransport>();
    f->cfg = cfg_;
    f->ssl_version = SSLVersionOption(cfg_.TLS.MinVersion, cfg_.TLS.MaxVersion);
    if (cfg_.Dialer) f->relay = std::make_shared<internal::DialRelay>(cfg_.Dialer);
    pool_->frozen = std::move(f);
  });
  const std::shared_ptr<const FrozenTransport>& frozen = pool_->frozen;
  const TransportConfig& cfg = frozen->cfg;

  if (core::Error e = ctx.Err()) return e;

  // Parse the URL once for the pool key, proxy choice and TLS server name.
  internal::ParsedURL u;
  if (core::Error e = internal::ParseURL(req.URL, u)) return e;
  std::string scheme = Lower(u.scheme);
  if (scheme != "http" && scheme != "https") {
    return core::NewError("unsupported protocol scheme " + core::Quote(u.scheme));
  }
  bool https = scheme == "https";

  std::string method = req.Method.empty() ? "GET" : req.Method;
  if (!ValidHeaderName(method)) return core::NewError("net/http: invalid method " + core::Quote(method));

  auto t = std::make_unique<Transfer>();
  t->pool = pool_;
  t->frozen = frozen;
  t->ctx = ctx;
  t->method = method;
  t->host = u.host;
  t->port = u.port;
  t->dial_address = u.host + ":" + std::to_string(u.port);

  // Headers: validated, framing left to curl, curl's own defaults removed.
  bool has_accept = false, has_expect = false, has_accept_encoding = false, has_range = false;
  for (const auto& [name, values] : req.Header.map()) {
    if (!ValidHeaderName(name))
      return core::NewError("net/http: invalid header field name " + core::Quote(name));
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (name == "Accept") has_accept = true;
    if (name == "Expect") has_expect = true;
    if (name == "Accept-Encoding") has_accept_encoding = true;
    if (name == "Range") has_range = true;
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        return core::NewError("net/http: invalid header field value for " + core::Quote(name));
      }
      // "Name;" is curl's spelling of a header with an empty value.
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
  }
  std::string host_header = req.Host;
  if (!ValidHeaderValue(host_header)) return core::NewError("http: invalid Host header");
  bool rewrite_server_name = https && !cfg.TLS.ServerName.empty() && cfg.TLS.ServerName != u.host;
  if (host_header.empty() && rewrite_server_name) host_header = u.host_port;
  if (!host_header.empty()) t->headers = curl_slist_append(t->headers, ("Host: " + host_header).c_str());
  if (!has_accept) t->headers = curl_slist_append(t->headers, "Accept:");
  if (!has_expect) t->headers = curl_slist_append(t->headers, "Expect:");

  std::string host_key = scheme + "://" + Lower(u.host) + ":" + std::to_string(u.port);
  auto slot = pool_->Acquire(ctx, host_key);
  if (!slot.ok()) return slot.error();
  t->slot = std::move(slot.value());
  CURL* e = t->slot->easy;
  if (!t->slot->configured) {
    ConfigureSlot(e, *frozen);
    t->slot->configured = true;
  }

  std::string url = req.URL;
  if (rewrite_server_name) {
    // Connect to the URL's host while TLS (SNI and verification) uses the
    // configured server name.
    url = u.WithHost(cfg.TLS.ServerName);
    t->rewritten_host = cfg.TLS.ServerName;
    std::string ct =
        cfg.TLS.ServerName + ":" + std::to_string(u.port) + ":" + u.host + ":" + std::to_string(u.port);
    t->connect_to = curl_slist_append(nullptr, ct.c_str());
  }
  if (frozen->relay) {
    // Every connection, redirects included, goes to the relay, which dials
    // the real target through the dialer.
    if (!frozen->relay->ok()) {
      t->Finish(false);
      return core::NewError("http: cannot start the dialer relay");
    }
    if (t->connect_to != nullptr) curl_slist_free_all(t->connect_to);
    std::string ct = "::127.0.0.1:" + std::to_string(frozen->relay->port());
    t->connect_to = curl_slist_append(nullptr, ct.c_str());
    t->dial_state = std::make_shared<internal::DialRelay::DialState>();
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  }
  // Options that differ between requests are all set every time: the slot
  // keeps whatever the previous request left.
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  long connect_ms = Millis(cfg.DialTimeout);
  if (connect_ms > 0 && https) connect_ms += Millis(cfg.TLSHandshakeTimeout);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);

  // Proxy from the environment; loopback hosts are never proxied.
  std::string proxy = cfg.Proxy && !frozen->relay ? cfg.Proxy(scheme, u.host) : std::string();
  if (proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  }

  // Like Go's transport: ask for gzip when the caller did not choose an
  // encoding, and hand back the decoded body.
  t->gzip_requested = !has_accept_encoding && !has_range && method != "HEAD";
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, t->gzip_requested ? "gzip" : nullptr);

  // Method and body; the body is sent from the shared buffer, not copied.
  t->req = std::move(req);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  const char* custom = nullptr;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->req.Body || method == "POST" || method == "PUT" || method == "PATCH") {
    const std::string* b = t->req.Body.get();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b != nullptr ? b->size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, b != nullptr ? b->data() : "");
    if (method != "POST") custom = method.c_str();
  } else if (method != "GET") {
    custom = method.c_str();
  }
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  if (curl_multi_add_handle(t->slot->multi, e) != CURLM_OK) {
    t->Finish(false);
    return core::NewError("http: cannot start transfer");
  }
  t->added = true;
  std::shared_ptr<Waker> waker = t->slot->waker;
  t->done_reg = ctx.OnDone([waker] { waker->Wake(); });

  std::optional<Clock::time_point> header_deadline;
  if (cfg.ResponseHeaderTimeout.count() > 0) header_deadline = Clock::now() + cfg.ResponseHeaderTimeout;
  t->Pump(false, header_deadline);
  if (t->error && !t->headers_done) {
    core::Error err = t->error;
    t->Finish(false);
    return err;
  }

  Response resp = std::move(t->resp);
  t->resp = Response();
  if (const auto* cl = resp.Header.Values("Content-Length"); cl != nullptr && !cl->empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl->front().c_str(), &end, 10);
    if (end != cl->front().c_str() && *end == '\0' && v >= 0) resp.ContentLength = v;
  }
  if (t->gzip_requested && Lower(resp.Header.Get("Content-Encoding")) == "gzip") {
    resp.Header.Del("Content-Encoding");
    resp.Header.Del("Content-Length");
    resp.ContentLength = -1;
    resp.Uncompressed = true;
  }
  // A transfer that is already over no longer needs its slot.
  if (t->finished && !t->error) t->Finish(true);
  resp.Body = std::make_unique<CurlBody>(std::move(t));
  return resp;
}

}  // namespace sdk::backend::httpclient
