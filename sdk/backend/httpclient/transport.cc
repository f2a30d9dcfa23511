#include "sdk/backend/httpclient/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "sdk/backend/httpclient/decode.h"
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

// TLS sessions and DNS answers, shared by every connection of a transport
// and so across threads: a new connection to a host already reached resumes
// its TLS session instead of a full handshake.
struct CurlShare {
  CURLSH* sh = curl_share_init();
  std::mutex mu[CURL_LOCK_DATA_LAST];
  CurlShare() {
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~CurlShare() { curl_share_cleanup(sh); }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<CurlShare*>(p)->mu[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) { static_cast<CurlShare*>(p)->mu[d].unlock(); }
};

// One reusable transfer engine: a multi handle (which owns the connection
// cache) and its easy handle. A slot holds at most one request at a time, so
// for pooling purposes it stands for one connection.
struct Slot {
  std::shared_ptr<CurlShare> share;  // outlives the handles, which use it
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string host_key;
  bool configured = false;  // the transport-wide options are set
  Clock::time_point idle_since;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  char errbuf[CURL_ERROR_SIZE] = {0};

  // What the handle was last given. Requests on one connection mostly
  // repeat the previous one, so only what differs is set again; curl copies
  // strings on every set and the lists must outlive the transfer anyway.
  struct Applied {
    bool known = false;  // nothing below is valid before the first request
    std::string url;
    std::string proxy;
    std::string connect_to;
    curl_slist* connect_to_list = nullptr;
    std::vector<std::string> header_lines;
    curl_slist* header_list = nullptr;
    long connect_ms = -1;
    bool plain_get = false;  // a GET without a body: curl's default request
  } applied;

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
    if (applied.header_list != nullptr) curl_slist_free_all(applied.header_list);
    if (applied.connect_to_list != nullptr) curl_slist_free_all(applied.connect_to_list);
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

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

constexpr std::size_t kMaxOverflow = 256 * 1024;

}  // namespace

struct FrozenTransport {
  TransportConfig cfg;
  std::shared_ptr<CurlShare> share = std::make_shared<CurlShare>();
  long ssl_version = CURL_SSLVERSION_DEFAULT;
  std::shared_ptr<internal::DialRelay> relay;  // with a replaced dialer
  // SSL_CERT_FILE and SSL_CERT_DIR as they were when the first request went
  // out: each replaces its part of the system roots, as OpenSSL's own tools
  // do, unless the options name their own roots.
  std::string ca_file;
  std::string ca_dir;
};

struct Transport::Pool {
  std::mutex mu;
  std::condition_variable cv;
  // Per host key; a key's entry stays when its queue runs empty, since the
  // next release would only make it again.
  std::map<std::string, std::deque<std::unique_ptr<Slot>>, std::less<>> idle;  // back: most recently used
  std::map<std::string, std::int64_t, std::less<>> open_per_host;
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
  void ExpireLocked(std::vector<std::unique_ptr<Slot>>& graveyard, Clock::time_point now) {
    auto ttl = frozen->cfg.IdleConnTimeout;
    if (ttl.count() <= 0) return;
    auto limit = now - ttl;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& q = it->second;
      bool dropped = false;
      while (!q.empty() && q.front()->idle_since < limit) {
        DropLocked(q.front(), graveyard);
        q.pop_front();
        idle_total--;
        dropped = true;
      }
      it = dropped && q.empty() ? idle.erase(it) : std::next(it);
    }
  }

  core::Result<std::unique_ptr<Slot>> Acquire(const core::Context& ctx, std::string_view key) {
    std::vector<std::unique_ptr<Slot>> graveyard;  // destroyed outside the lock
    // A caller waiting for a free connection wakes when one is released or
    // when its context ends. Registered before the lock: it runs at once,
    // on this thread, when the context has already ended.
    core::DoneRegistration woken = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    ExpireLocked(graveyard, Clock::now());
    for (;;) {
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        std::unique_ptr<Slot> s = std::move(it->second.back());
        it->second.pop_back();
        idle_total--;
        return s;
      }
      std::int64_t max = frozen->cfg.MaxConnsPerHost;
      auto open = open_per_host.find(key);
      if (max <= 0 || open == open_per_host.end() || open->second < max) {
        if (open == open_per_host.end()) {
          open_per_host.emplace(std::string(key), 1);
        } else {
          open->second++;
        }
        open_total++;
        created++;
        lock.unlock();
        auto s = std::make_unique<Slot>();
        s->host_key = std::string(key);
        return s;
      }
      if (core::Error err = ctx.Err()) return err;
      cv.wait(lock);
    }
  }

  void Release(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> graveyard;
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    slot->idle_since = now;
    auto it = idle.find(slot->host_key);
    if (it == idle.end()) it = idle.emplace(slot->host_key, std::deque<std::unique_ptr<Slot>>()).first;
    auto& q = it->second;
    if (static_cast<std::int64_t>(q.size()) >= MaxIdlePerHost()) {
      DropLocked(slot, graveyard);
    } else {
      q.push_back(std::move(slot));
      idle_total++;
      std::int64_t max_idle = frozen->cfg.MaxIdleConns;
      if (max_idle > 0 && idle_total > max_idle) {
        // Close the least recently used idle slot of any host.
        auto oldest = idle.end();
        for (auto o = idle.begin(); o != idle.end(); ++o) {
          if (o->second.empty()) continue;
          if (oldest == idle.end() || o->second.front()->idle_since < oldest->second.front()->idle_since) {
            oldest = o;
          }
        }
        if (oldest != idle.end()) {
          DropLocked(oldest->second.front(), graveyard);
          oldest->second.pop_front();
          idle_total--;
        }
      }
    }
    ExpireLocked(graveyard, now);
    // Waiters for other hosts share the variable: wake them all.
    cv.notify_all();
  }

  void Discard(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> graveyard;
    std::lock_guard<std::mutex> lock(mu);
    DropLocked(slot, graveyard);
    cv.notify_all();
  }
};

namespace {

// One request in flight on one slot; lives in its response body.
struct Transfer {
  std::shared_ptr<Transport::Pool> pool;
  std::shared_ptr<const FrozenTransport> frozen;
  std::unique_ptr<Slot> slot;
  core::Context ctx;
  core::DoneRegistration done_reg;
  Request req;
  std::string method;
  internal::ParsedURL url;     // host as in the URL (IPv6 in brackets)
  std::string rewritten_host;  // the TLS server name put into the URL
  bool added = false;

  // Response headers. The first Content-Length and Content-Encoding of the
  // final block are noted as they arrive instead of being looked up again.
  Response resp;
  bool headers_done = false;
  bool block_has_location = false;
  bool gzip_requested = false;
  bool seen_content_length = false;
  bool seen_content_encoding = false;
  bool gzip_encoded = false;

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
  }

  std::string DialAddress() const { return url.host + ":" + std::to_string(url.port); }

  std::size_t OverflowAvailable() const { return overflow.size() - overflow_pos; }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->headers_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
      if (!t->resp.Header.empty()) t->resp.Header = backend::Header();
      t->block_has_location = false;
      t->seen_content_length = t->seen_content_encoding = t->gzip_encoded = false;
      t->resp.ContentLength = -1;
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
      if (t->block_has_location && IsFollowedRedirect(code) && t->frozen->cfg.FollowRedirects) return len;
      t->headers_done = true;
      return len;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name = CanonicalHeaderKey(Trim(trimmed.substr(0, colon)));
    if (name == "Location") t->block_has_location = true;
    const std::string& value = t->resp.Header.map()[name].emplace_back(Trim(trimmed.substr(colon + 1)));
    if (!t->seen_content_length && name == "Content-Length") {
      t->seen_content_length = true;
      char* end = nullptr;
      long long v = std::strtoll(value.c_str(), &end, 10);
      if (end != value.c_str() && *end == '\0' && v >= 0) t->resp.ContentLength = v;
    } else if (!t->seen_content_encoding && name == "Content-Encoding") {
      t->seen_content_encoding = true;
      t->gzip_encoded = EqualFoldASCII(value, "gzip");
    }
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
    std::string target = t->DialAddress();
    char* effective = nullptr;
    if (curl_easy_getinfo(t->slot->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
      internal::ParsedURL pu;
      if (!internal::ParseURL(effective, pu)) {
        std::string host = pu.host == t->rewritten_host ? t->url.host : pu.host;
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
    const char* errbuf = slot->errbuf;
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    std::string addr = DialAddress();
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
        std::string name = url.host;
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

// The transfer lives inside its body: one allocation per request for both.
class CurlBody : public ReadCloser {
 public:
  CurlBody() = default;
  ~CurlBody() override { Close(); }
  CurlBody(const CurlBody&) = delete;
  CurlBody& operator=(const CurlBody&) = delete;

  Transfer& transfer() { return transfer_; }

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
    // Let go of what the request held on to.
    t_->ctx = core::Context();
    t_->req = Request();
    t_->dial_state.reset();
    std::string().swap(t_->overflow);
    t_ = nullptr;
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

  Transfer transfer_;
  Transfer* t_ = &transfer_;  // null once closed
};

// The body of an answer gzipped because the transport asked for it, decoded
// here rather than by curl. curl inflates into 16 KiB pieces, each copied
// into zlib's window and then once more to the reader; here zlib writes
// straight into the reader's buffer, often a megabyte. A 50 MB answer as
// Prometheus compresses it inflates in about 60 ms instead of 100. The
// header is read on the first Read, so that an empty body is simply empty.
class GunzipBody : public ReadCloser {
 public:
  explicit GunzipBody(std::unique_ptr<CurlBody> raw) : raw_(std::move(raw)) {}
  ~GunzipBody() override { Close(); }

  ReadResult Read(char* p, std::size_t len) override {
    if (!decoder_) {
      if (err_) return {0, err_};
      if (!raw_) return {0, core::NewError("http: read on closed response body")};
      auto d = NewGzipReader(*raw_);
      if (!d.ok()) {
        err_ = d.error();
        return {0, err_};
      }
      decoder_ = std::move(d).value();
    }
    return decoder_->Read(p, len);
  }

  core::Error Close() override {
    if (decoder_) (void)decoder_->Close();
    decoder_.reset();
    if (!raw_) return {};
    core::Error err = raw_->Close();
    raw_.reset();
    return err;
  }

 private:
  std::unique_ptr<CurlBody> raw_;
  Body decoder_;
  core::Error err_;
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
void ConfigureSlot(Slot& slot, const FrozenTransport& frozen) {
  CURL* e = slot.easy;
  const TransportConfig& cfg = frozen.cfg;
  if (frozen.share->sh != nullptr) {
    slot.share = frozen.share;
    curl_easy_setopt(e, CURLOPT_SHARE, slot.share->sh);
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   cfg.ForceAttemptHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, cfg.FollowRedirects ? 1L : 0L);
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
  } else {
    if (!frozen.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, frozen.ca_file.c_str());
    if (!frozen.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, frozen.ca_dir.c_str());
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

namespace {

// The pool key "scheme://host:port" with the host in lower case, built on
// the stack for ordinary host names.
class HostKey {
 public:
  HostKey(std::string_view scheme, std::string_view host, long port) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof(digits), port);
    std::size_t ndigits = static_cast<std::size_t>(res.ptr - digits);
    std::size_t n = scheme.size() + 3 + host.size() + 1 + ndigits;
    char* out = buf_;
    if (n > sizeof(buf_)) {
      big_.resize(n);
      out = big_.data();
    }
    char* p = out;
    std::memcpy(p, scheme.data(), scheme.size());
    p += scheme.size();
    std::memcpy(p, "://", 3);
    p += 3;
    for (char c : host) *p++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    *p++ = ':';
    std::memcpy(p, digits, ndigits);
    view_ = std::string_view(out, n);
  }
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[128];
  std::string big_;
  std::string_view view_;
};

// Calls line(name, separator, value) for every header line of a request,
// in the order they are sent: the request's own headers (framing is left to
// curl), then Host, the transport's own Accept-Encoding, then the removal of
// curl's defaults we do not want.
template <typename F>
void ForEachHeaderLine(const Request& req, std::string_view host_header, bool ask_gzip, bool has_accept,
                       bool has_expect, F&& line) {
  for (const auto& [name, values] : req.Header.map()) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    for (const auto& v : values) {
      // "Name;" is curl's spelling of a header with an empty value.
      if (v.empty()) {
        line(name, ";", "");
      } else {
        line(name, ": ", v);
      }
    }
  }
  if (!host_header.empty()) line("Host", ": ", host_header);
  if (ask_gzip) line("Accept-Encoding", ": ", "gzip");
  if (!has_accept) line("Accept", ":", "");
  if (!has_expect) line("Expect", ":", "");
}

bool LineEquals(const std::string& line, std::string_view a, std::string_view b, std::string_view c) {
  return line.size() == a.size() + b.size() + c.size() && line.compare(0, a.size(), a) == 0 &&
         line.compare(a.size(), b.size(), b) == 0 && line.compare(a.size() + b.size(), c.size(), c) == 0;
}

// Hands the request's header lines to the handle, keeping the previous
// request's list when the lines are the same.
void ApplyHeaders(Slot& slot, const Request& req, std::string_view host_header, bool ask_gzip,
                  bool has_accept, bool has_expect) {
  auto& a = slot.applied;
  bool same = a.known;
  std::size_t i = 0;
  ForEachHeaderLine(req, host_header, ask_gzip, has_accept, has_expect,
                    [&](std::string_view n, std::string_view sep, std::string_view v) {
                      if (same && (i >= a.header_lines.size() || !LineEquals(a.header_lines[i], n, sep, v))) {
                        same = false;
                      }
                      i++;
                    });
  if (same && i == a.header_lines.size()) return;
  curl_slist* list = nullptr;
  a.header_lines.clear();
  ForEachHeaderLine(req, host_header, ask_gzip, has_accept, has_expect,
                    [&](std::string_view n, std::string_view sep, std::string_view v) {
                      std::string& l = a.header_lines.emplace_back();
                      l.reserve(n.size() + sep.size() + v.size());
                      l.append(n).append(sep).append(v);
                      list = curl_slist_append(list, l.c_str());
                    });
  curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, list);
  if (a.header_list != nullptr) curl_slist_free_all(a.header_list);
  a.header_list = list;
}

}  // namespace

core::Result<Response> Transport::RoundTrip(const core::Context& ctx, Request req) {
  std::call_once(pool_->freeze_once, [this] {
    auto f = std::make_shared<FrozenTransport>();
    f->cfg = cfg_;
    f->ssl_version = SSLVersionOption(cfg_.TLS.MinVersion, cfg_.TLS.MaxVersion);
    if (cfg_.Dialer) f->relay = std::make_shared<internal::DialRelay>(cfg_.Dialer);
    if (const char* v = std::getenv("SSL_CERT_FILE")) f->ca_file = v;
    if (const char* v = std::getenv("SSL_CERT_DIR")) f->ca_dir = v;
    pool_->frozen = std::move(f);
  });
  const std::shared_ptr<const FrozenTransport>& frozen = pool_->frozen;
  const TransportConfig& cfg = frozen->cfg;

  if (core::Error e = ctx.Err()) return e;

  auto body = std::make_unique<CurlBody>();
  Transfer* t = &body->transfer();

  // Parse the URL once for the pool key, proxy choice and TLS server name.
  internal::ParsedURL& u = t->url;
  if (core::Error e = internal::ParseURL(req.URL, u)) return e;
  std::string scheme = Lower(u.scheme);
  if (scheme != "http" && scheme != "https") {
    return core::NewError("unsupported protocol scheme " + core::Quote(u.scheme));
  }
  bool https = scheme == "https";

  t->method = req.Method.empty() ? "GET" : req.Method;
  const std::string& method = t->method;
  if (!ValidHeaderName(method)) return core::NewError("net/http: invalid method " + core::Quote(method));

  // Headers: validated here; framing is left to curl.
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
    }
  }
  if (!ValidHeaderValue(req.Host)) return core::NewError("http: invalid Host header");
  // The body is sent from the shared buffer, not copied; the transfer keeps
  // the request until it is over.
  t->req = std::move(req);
  bool rewrite_server_name = https && !cfg.TLS.ServerName.empty() && cfg.TLS.ServerName != u.host;
  std::string host_from_url;
  std::string_view host_header = t->req.Host;
  if (host_header.empty() && rewrite_server_name) {
    host_from_url = u.HostPort();
    host_header = host_from_url;
  }

  // Like Go's transport: ask for gzip when the caller did not choose an
  // encoding, and hand back the decoded body.
  t->gzip_requested = !has_accept_encoding && !has_range && method != "HEAD";

  t->pool = pool_;
  t->frozen = frozen;
  t->ctx = ctx;
  {
    HostKey key(scheme, u.host, u.port);
    auto slot = pool_->Acquire(ctx, key.view());
    if (!slot.ok()) return slot.error();
    t->slot = std::move(slot.value());
  }
  Slot& slot = *t->slot;
  CURL* e = slot.easy;
  if (!slot.configured) {
    ConfigureSlot(slot, *frozen);
    slot.configured = true;
  }
  Slot::Applied& applied = slot.applied;

  const std::string* url = &t->req.URL;
  std::string rewritten_url;
  std::string connect_to;
  if (rewrite_server_name) {
    // Connect to the URL's host while TLS (SNI and verification) uses the
    // configured server name.
    rewritten_url = u.WithHost(t->req.URL, cfg.TLS.ServerName);
    url = &rewritten_url;
    t->rewritten_host = cfg.TLS.ServerName;
    connect_to =
        cfg.TLS.ServerName + ":" + std::to_string(u.port) + ":" + u.host + ":" + std::to_string(u.port);
  }
  if (frozen->relay) {
    // Every connection, redirects included, goes to the relay, which dials
    // the real target through the dialer.
    if (!frozen->relay->ok()) {
      t->Finish(false);
      return core::NewError("http: cannot start the dialer relay");
    }
    connect_to = "::127.0.0.1:" + std::to_string(frozen->relay->port());
    t->dial_state = std::make_shared<internal::DialRelay::DialState>();
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
  }

  // Options that can differ between requests: set when they differ from
  // what the slot's previous request left.
  if (!applied.known || applied.connect_to != connect_to) {
    curl_slist* list = connect_to.empty() ? nullptr : curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, list);
    if (applied.connect_to_list != nullptr) curl_slist_free_all(applied.connect_to_list);
    applied.connect_to_list = list;
    applied.connect_to = connect_to;
  }
  if (!applied.known || applied.url != *url) {
    curl_easy_setopt(e, CURLOPT_URL, url->c_str());
    applied.url = *url;
  }
  long connect_ms = Millis(cfg.DialTimeout);
  if (connect_ms > 0 && https) connect_ms += Millis(cfg.TLSHandshakeTimeout);
  if (!applied.known || applied.connect_ms != connect_ms) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    applied.connect_ms = connect_ms;
  }
  // Proxy from the environment; loopback hosts are never proxied.
  std::string proxy = cfg.Proxy && !frozen->relay ? cfg.Proxy(scheme, u.host) : std::string();
  if (!applied.known || applied.proxy != proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    applied.proxy = proxy;
  }
  bool plain_get = method == "GET" && !t->req.Body;
  if (!applied.known || !plain_get || !applied.plain_get) {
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
    applied.plain_get = plain_get;
  }
  ApplyHeaders(slot, t->req, host_header, t->gzip_requested, has_accept, has_expect);
  applied.known = true;
  slot.errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);

  if (curl_multi_add_handle(slot.multi, e) != CURLM_OK) {
    t->Finish(false);
    return core::NewError("http: cannot start transfer");
  }
  t->added = true;
  t->done_reg = ctx.OnDone([waker = slot.waker] { waker->Wake(); });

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
  if (t->gzip_requested && t->gzip_encoded) {
    static const std::string kContentEncoding = "Content-Encoding";
    static const std::string kContentLength = "Content-Length";
    resp.Header.map().erase(kContentEncoding);
    resp.Header.map().erase(kContentLength);
    resp.ContentLength = -1;
    resp.Uncompressed = true;
  }
  // A transfer that is already over no longer needs its slot.
  if (t->finished && !t->error) t->Finish(true);
  if (resp.Uncompressed) {
    resp.Body = std::make_unique<GunzipBody>(std::move(body));
  } else {
    resp.Body = std::move(body);
  }
  return resp;
}

}  // namespace sdk::backend::httpclient
