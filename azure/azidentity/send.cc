// One token request with its retries, and the errors made of its answers.
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "azure/azidentity/internal.h"
#include "sdk/backend/httpclient/transport.h"

namespace azure::azidentity::internal {
namespace {

// Retries come on top of the first attempt, so one call to Send makes at most four requests.
constexpr int kMaxRetries = 3;
constexpr std::int64_t kMaxAnswerBytes = 1 << 20;
constexpr std::size_t kMaxReasonChars = 1000;
constexpr std::chrono::seconds kMaxRetryAfter{60};

core::Error WaitOnContext(const core::Context& ctx, std::chrono::nanoseconds d) {
  // A zero delay skips the wait but still reports a context that has already ended, so the retry
  // loop stops in that case too.
  if (d.count() <= 0) return ctx.Err();
  if (ctx.WaitFor(d)) return ctx.Err();
  return core::Error();
}

bool Retryable(int status) { return status == 429 || (status >= 500 && status <= 599); }

std::optional<std::int64_t> ParseInt(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "5" and " 5 " are accepted, while "5s", an empty text and an
  // overflowing count give nullopt, which lets RetryDelay try its next source.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// An endpoint's words in an error text: bounded, on one line.
std::string Reason(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, kMaxReasonChars)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  if (s.size() > kMaxReasonChars) out += "...";
  return out;
}

// Builds the error for an answer outside 2xx from the status, the redacted URL and the endpoint's
// own words. A field that is missing, empty or not a string is skipped. Scrub runs last, over the
// assembled text, so it covers the status line and URL as well as the endpoint's words.
core::Error AnswerError(const Sender& sender, const httpclient::Request& req,
                        const httpclient::Response& resp, const std::string& body,
                        const std::vector<std::string>& secrets) {
  std::string text = sender.cred + ": authentication failed: " +
                     (resp.Status.empty() ? std::to_string(resp.StatusCode) : resp.Status) + " from " +
                     req.Method + " " + httpclient::RedactURL(req.URL);
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(body).get(obj) == simdjson::SUCCESS) {
    std::string_view code, desc;
    bool has_code = obj["error"].get(code) == simdjson::SUCCESS && !code.empty();
    bool has_desc = obj["error_description"].get(desc) == simdjson::SUCCESS && !desc.empty();
    if (has_code) text += ": " + Reason(code);
    if (has_desc) text += ": " + Reason(desc);
    if (!has_code && !has_desc) text += ": the answer names no error";
  } else {
    text += ": the answer is not JSON";
  }
  return core::NewError(Scrub(std::move(text), secrets));
}

}  // namespace

httpclient::ClientPtr DefaultHTTPClient() {
  // Built on first use and shared from then on; initialisation of a function-local static is
  // thread-safe. If construction fails, the null result is kept as well, and Send reports it as a
  // missing client.
  static const httpclient::ClientPtr client = [] {
    httpclient::Options o;
    o.Timeouts = httpclient::DefaultTimeoutOptions();
    o.Middlewares = httpclient::Middlewares{httpclient::ContextualMiddleware()};
    // A secret or an assertion in a request body goes to the authority and
    // nowhere else, even if it answers with a redirect.
    o.ConfigureTransport = [](const httpclient::Options&, httpclient::Transport& t) {
      t.Config().FollowRedirects = false;
    };
    auto c = httpclient::New(o);
    return c.ok() ? *c : nullptr;
  }();
  return client;
}

// Each empty argument is replaced on its own, so a test can supply just a clock or a sleep
// function and keep the other defaults.
Sender MakeSender(std::string cred, httpclient::ClientPtr client, NowFunc now, SleepFunc sleep) {
  Sender s;
  s.cred = std::move(cred);
  s.client = client ? std::move(client) : DefaultHTTPClient();
  s.now = now ? std::move(now) : NowFunc([] { return core::Clock::now(); });
  s.sleep = sleep ? std::move(sleep) : SleepFunc(&WaitOnContext);
  return s;
}

// The millisecond headers are consulted first, then Retry-After as seconds, then as a date, and
// back-off comes last. A value that cannot be parsed falls through to the next source, and every
// wait taken from a header ends up between 0 and 60 seconds.
std::chrono::nanoseconds RetryDelay(const sdk::backend::Header& header, int n, core::TimePoint now) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  auto bounded = [](std::chrono::nanoseconds d) {
    return std::clamp<std::chrono::nanoseconds>(d, std::chrono::nanoseconds(0), kMaxRetryAfter);
  };
  // Clamped in the server's own unit first: a huge count would overflow on
  // its way to nanoseconds.
  auto count = [](std::int64_t v, std::int64_t max) { return std::clamp<std::int64_t>(v, 0, max); };
  // This is 60001, one above the limit, so an oversized count is still cut to exactly 60 seconds
  // by bounded. For seconds the matching cap is 60001 / 1000 + 1 = 61.
  constexpr std::int64_t kMaxMs = std::chrono::duration_cast<milliseconds>(kMaxRetryAfter).count() + 1;
  for (const char* name : {"Retry-After-Ms", "X-Ms-Retry-After-Ms"}) {
    if (auto v = ParseInt(header.Get(name))) return bounded(milliseconds(count(*v, kMaxMs)));
  }
  std::string ra = header.Get("Retry-After");
  if (!ra.empty()) {
    if (auto v = ParseInt(ra)) return bounded(milliseconds(count(*v, kMaxMs / 1000 + 1) * 1000));
    std::tm tm{};
    const char* end = strptime(ra.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end != nullptr && *end == '\0') {
      // Only the next hours matter; any date past them waits the longest.
      const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - core::Clock::to_time_t(now);
      // A date already past gives a negative difference, which is clamped to 0 and means an
      // immediate retry.
      return bounded(milliseconds(count(secs, kMaxMs / 1000 + 1) * 1000));
    }
  }
  // Doubles from 800 ms: 800, 1600 and 3200 ms for n = 0, 1 and 2, the values Send passes. The cap
  // on the shift holds larger n at 12.8 seconds.
  return milliseconds(800) * (1 << std::min(n, 4));
}

core::Result<Answer> Send(const core::Context& ctx, const Sender& sender, const RequestFunc& make,
                          const std::vector<std::string>& secrets) {
  if (!sender.client) return core::NewError(sender.cred + ": no HTTP client for token requests");
  // The loop has no condition of its own; it ends through a return on success, on a final error,
  // or when the context leaves no room for another wait. Only HTTP statuses are retried: a failure
  // to build the request, to send it or to read the body returns at once.
  for (int attempt = 0;; attempt++) {
    if (core::Error e = ctx.Err()) return core::Wrap(e, sender.cred + ": token request not sent");
    auto req = make();
    if (!req.ok()) return req.error();
    Answer a;
    // Taken before sending, so a lifetime counted from it errs towards expiring early rather than
    // late.
    a.sent = sender.now();
    auto resp = sender.client->Do(ctx, *req);
    if (!resp.ok()) return core::Wrap(resp.error(), sender.cred + ": token request failed");
    auto limited = httpclient::MaxBytesReader(std::move(resp->Body), kMaxAnswerBytes);
    auto body = httpclient::ReadAll(*limited);
    // Closed before the read result is checked, so the body is released on the error path as well.
    limited->Close();
    if (!body.ok()) return core::Wrap(body.error(), sender.cred + ": failed to read the token answer");
    a.status = resp->StatusCode;
    if (a.status >= 200 && a.status <= 299) {
      a.body = std::move(*body);
      return a;
    }
    core::Error err = AnswerError(sender, *req, *resp, *body, secrets);
    if (!Retryable(a.status) || attempt >= kMaxRetries) return err;
    auto delay = RetryDelay(resp->Header, attempt, core::Clock::now());
    // Waiting would be pointless if the deadline came first, so the endpoint's error is returned
    // now instead of a less helpful timeout later.
    if (auto deadline = ctx.Deadline(); deadline && core::SteadyClock::now() + delay >= *deadline) return err;
    if (core::Error e = sender.sleep(ctx, delay)) {
      // Keeps the endpoint's message in front and passes both errors as causes, so the
      // interruption does not hide why authentication failed.
      return core::NewError(err.message() + " (not retried: " + e.message() + ")", {e, err});
    }
  }
}

}  // namespace azure::azidentity::internal

namespace azure::azidentity {

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // An empty secret would match at every position, and the loop would insert replacements
    // without end.
    if (s.empty()) continue;
    for (std::size_t p = 0; (p = text.find(s, p)) != std::string::npos;) {
      text.replace(p, s.size(), "[REDACTED]");
      // Moves past the 10 characters of "[REDACTED]". Searching them again would never finish for
      // a secret such as "RED", which occurs inside the replacement.
      p += 10;
    }
  }
  return text;
}

}  // namespace azure::azidentity
