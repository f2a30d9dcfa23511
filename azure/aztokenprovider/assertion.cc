/*
 * Obtains a client assertion by posting the tenant and client IDs to a configured service and
 * decoding its JSON answer. Both public constructors lead to one builder and differ only in the
 * caller token's source: a fixed text, or a file read again on every request. The builder checks
 * the URL before a provider exists, so no request can go to a refused address. An answer is read
 * up to a limit, the body is closed, and the decoder then turns status and text into an assertion
 * or an error.
 */
#include "azure/aztokenprovider/assertion.h"

#include <simdjson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "azure/aztokenprovider/endpoint.h"
#include "azure/aztokenprovider/tokencache.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/core/format.h"

namespace azure::aztokenprovider {

namespace httpclient = sdk::backend::httpclient;

namespace {

using CallerTokenFunc = std::function<core::Result<std::string>()>;

std::string TrimSpace(std::string s) {
  // Takes an unsigned char because std::isspace is undefined for negative values, which bytes from
  // 0x80 up would give where char is signed.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// The service's words in an error text: bounded, on one line.
std::string OneLine(std::string_view s) {
  constexpr std::size_t kMax = 1000;
  std::string out;
  // The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from counting as negative and
  // being blanked as control characters. A text of 1200 bytes comes out as 1003: the first 1000
  // and the three dots.
  for (char c : s.substr(0, kMax)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  if (s.size() > kMax) out += "...";
  return out;
}

// Anything past the limit is left unread; the answer is judged by its start.
core::Result<std::string> ReadUpTo(httpclient::ReadCloser& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Asks for no more than is still wanted, so the result can't exceed the limit: with 16 KiB
    // still to go a full buffer is requested, with 10 bytes to go just 10.
    auto r = body.Read(buf, std::min(sizeof(buf), limit - out.size()));
    // Appended before the error is looked at, so bytes that arrive together with the end of the
    // body are kept.
    out.append(buf, r.n);
    if (r.err) {
      if (core::Is(r.err, core::EOFError())) break;
      return r.err;
    }
  }
  return out;
}

class httpAssertionProvider : public AssertionProvider {
 public:
  httpAssertionProvider(std::string baseURL, CallerTokenFunc callerToken, std::string stackID,
                        httpclient::ClientPtr client)
      : baseURL_(std::move(baseURL)),
        callerToken_(std::move(callerToken)),
        stackID_(std::move(stackID)),
        client_(std::move(client)) {}

  core::Result<std::string> GetAssertion(const core::Context& ctx, const std::string& tenantId,
                                         const std::string& clientId) override {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = baseURL_ + "/v1/mint";
    std::string json = "{\"client_id\":";
    // The IDs go through the JSON quoting function, so a quote inside one can't end the string
    // early.
    core::AppendJSONString(json, clientId, false);
    json += ",\"tenant_id\":";
    core::AppendJSONString(json, tenantId, false);
    req.SetBody(json + "}");
    req.Header.Set("Content-Type", "application/json");
    // Fetched before anything is sent: if the token file can't be read, the call fails without a
    // request.
    auto token = callerToken_();
    if (!token.ok()) return token.error();
    // An empty token means no Authorization header at all, not a bare "Bearer ".
    if (!token->empty()) req.Header.Set("Authorization", "Bearer " + *token);
    // The stack named by the call's context wins over the configured one. With neither, the header
    // is left out.
    std::string stack = stackIDFromContext(ctx);
    if (stack.empty()) stack = stackID_;
    if (!stack.empty()) req.Header.Set("X-Vistrel-Stack", stack);

    auto resp = client_->Do(ctx, std::move(req));
    if (!resp.ok()) return core::Wrap(resp.error(), "request workload identity assertion");
    auto body = ReadUpTo(*resp->Body, kMaxAssertionAnswerBytes);
    // Closed before the read result is examined, so the failure path closes the body too.
    resp->Body->Close();
    if (!body.ok()) return core::Wrap(body.error(), "read workload identity assertion response");
    std::string text = std::move(body).value();
    std::string status = resp->Status.empty() ? std::to_string(resp->StatusCode) : resp->Status;
    auto assertion = decodeAssertionAnswer(resp->StatusCode, status, text);
    // The service's own words might echo what it was sent.
    if (!assertion.ok() && !token->empty() && assertion.error().message().find(*token) != std::string::npos) {
      std::string msg = assertion.error().message();
      for (std::size_t p = 0; (p = msg.find(*token, p)) != std::string::npos;)
        msg.replace(p, token->size(), "[REDACTED]");
      return core::NewError(std::move(msg));
    }
    return assertion;
  }

 private:
  std::string baseURL_;
  CallerTokenFunc callerToken_;
  std::string stackID_;
  httpclient::ClientPtr client_;
};

// Gives null when the client can't be created; the builder turns that into an error.
httpclient::ClientPtr DefaultAssertionClient() {
  httpclient::Options o;
  o.Timeouts = httpclient::DefaultTimeoutOptions();
  o.Timeouts->Timeout = std::chrono::seconds(10);
  o.Middlewares = httpclient::Middlewares{httpclient::ContextualMiddleware()};
  // The caller token goes to the configured service and nowhere else.
  o.ConfigureTransport = [](const httpclient::Options&, httpclient::Transport& t) {
    t.Config().FollowRedirects = false;
  };
  auto c = httpclient::New(o);
  return c.ok() ? *c : nullptr;
}

core::Result<AssertionProviderPtr> newHTTPAssertionProvider(std::string baseURL, CallerTokenFunc callerToken,
                                                            std::string stackID,
                                                            httpclient::ClientPtr client) {
  if (baseURL.empty()) return core::NewError("workload identity assertion URL is not configured");
  if (core::Error e = validateAssertionURL(baseURL)) return e;
  if (!client) client = DefaultAssertionClient();
  if (!client) return core::NewError("workload identity assertion client could not be created");
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return AssertionProviderPtr(std::make_shared<httpAssertionProvider>(
      std::move(baseURL), std::move(callerToken), std::move(stackID), std::move(client)));
}

}  // namespace

core::Result<AssertionProviderPtr> NewHTTPAssertionProvider(const std::string& baseURL,
                                                            const std::string& callerToken,
                                                            const std::string& stackID,
                                                            httpclient::ClientPtr client) {
  // The token is captured by value, since the provider outlives the reference passed in.
  return newHTTPAssertionProvider(
      baseURL, [callerToken]() -> core::Result<std::string> { return callerToken; }, stackID,
      std::move(client));
}

core::Result<AssertionProviderPtr> NewHTTPAssertionProviderWithTokenFile(const std::string& baseURL,
                                                                         const std::string& tokenFile,
                                                                         const std::string& stackID,
                                                                         httpclient::ClientPtr client) {
  // Only the path is checked here. A missing or empty file shows up at the first GetAssertion, not
  // at construction.
  if (tokenFile.empty()) return core::NewError("workload identity caller token file is not configured");
  return newHTTPAssertionProvider(
      baseURL, [tokenFile] { return readCallerTokenFile(tokenFile); }, stackID, std::move(client));
}

// An empty error means the URL is accepted. The host is checked before the scheme, so a bare path
// such as "/v1/mint" is reported as lacking a host. Plain http passes only for loopback hosts and
// the container host name; other schemes fail even for localhost.
core::Error validateAssertionURL(const std::string& url) {
  auto u = parseEndpointURL(url);
  if (!u.ok()) return core::Wrap(u.error(), "invalid workload identity assertion URL");
  if (u->hostname.empty()) return core::NewError("invalid workload identity assertion URL: missing host");
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && (u->hostname == kContainerHostName || isLoopbackHost(u->hostname))) return {};
  return core::NewError(
      std::string("workload identity assertion URL must use https (http is only allowed for localhost and ") +
      kContainerHostName + ")");
}

core::Result<std::string> readCallerTokenFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return core::Wrap(core::NewError("open " + path + ": " + std::strerror(errno)),
                      "read workload identity caller token file");
  }
  // One byte more than allowed, so that an oversized file can be told from one exactly at the
  // limit without reading it all: 65536 bytes pass, while any larger file fills all 65537 and is
  // refused below.
  std::string data(kMaxCallerTokenFileBytes + 1, '\0');
  std::size_t n = std::fread(data.data(), 1, data.size(), f);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) {
    return core::Wrap(core::NewError("read " + path + ": " + std::strerror(err)),
                      "read workload identity caller token file");
  }
  // Tested before trimming, so surrounding white space counts towards the limit.
  if (n > kMaxCallerTokenFileBytes) return core::NewError("workload identity caller token file is too large");
  data.resize(n);
  std::string token = TrimSpace(std::move(data));
  if (token.empty()) return core::NewError("workload identity caller token file is empty");
  return token;
}

core::Result<std::string> decodeAssertionAnswer(int status, const std::string& statusLine,
                                                const std::string& body) {
  // The parser owns the memory behind obj and the string views taken from it, so it must outlive
  // them, and the token is copied into a string before returning.
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  bool isObject = parser.parse(body).get(obj) == simdjson::SUCCESS;
  if (status == 200) {
    if (!isObject) {
      return core::Wrap(core::NewError("the answer is not a JSON object"),
                        "decode workload identity assertion response");
    }
    std::string_view token;
    // A missing, null or empty token all leave the view empty and share the error below; a value
    // of another type, such as 7, gets an error of its own.
    if (simdjson::dom::element v; obj["token"].get(v) == simdjson::SUCCESS && !v.is_null()) {
      if (v.get(token) != simdjson::SUCCESS) {
        return core::Wrap(core::NewError("'token' is not a text"),
                          "decode workload identity assertion response");
      }
    }
    if (token.empty()) return core::NewError("assertion service returned an empty token");
    return std::string(token);
  }
  std::string_view code, message;
  if (isObject) {
    // A code that is not text counts as missing. Without a code the message is dropped as well,
    // and the error carries just the status line.
    if (obj["code"].get(code) != simdjson::SUCCESS) code = {};
    if (obj["message"].get(message) != simdjson::SUCCESS) message = {};
  }
  if (code.empty()) return core::NewError("assertion service returned " + statusLine);
  return core::NewError("assertion service returned " + OneLine(code) + ": " + OneLine(message));
}

}  // namespace azure::aztokenprovider
