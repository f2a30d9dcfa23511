/*
 * Asks an OAuth token endpoint for access tokens and checks its answers. The four grant methods
 * each fill in a small form and pass it to requestToken, which checks the endpoint, adds the
 * client's proof and the scopes, and has requestUrlForm post it. The answer's media type goes
 * through parseMediaType and its body through decodeTokenResponse, after which the lifetime
 * becomes an expiry time. Alongside the form travels a list of secret values, which are scrubbed
 * from the body text quoted in an error. Clients built without an HTTP client of their own share
 * one for the process.
 */
#include "azure/aztokenprovider/tokenclient.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "azure/azidentity/form.h"
#include "azure/aztokenprovider/endpoint.h"
#include "azure/azusercontext/azusercontext.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/backend/log/log.h"

namespace azure::aztokenprovider {

namespace httpclient = sdk::backend::httpclient;

namespace {

constexpr char kJWTBearerGrant[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr char kClientAssertionType[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// Token answers are small; a larger one is not a token answer.
constexpr std::int64_t kMaxAnswerBytes = 1 << 20;

// The audiences accepted for a managed identity assertion. The match is exact, so a change of case
// or a trailing slash is refused.
constexpr std::array<std::string_view, 5> kTokenExchangeAudiences = {
    "api://AzureADTokenExchange",      "api://AzureADTokenExchangeUSGov", "api://AzureADTokenExchangeChina",
    "api://AzureADTokenExchangeUSNat", "api://AzureADTokenExchangeUSSec",
};

// Ordered by key, which is the order the form lists them in.
using Form = std::map<std::string, std::string>;

// A line break inside a header value would end the header line, so the cookies pass through here
// before they are sent.
std::string RemoveLineBreaks(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }), s.end());
  return s;
}

// Accepts the characters that HTTP allows in a token. The cast matters because isalnum is
// undefined for negative char values; separators such as '/', ';', '=' and the quote are refused,
// which parseMediaType relies on.
bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Holds the fixed settings of one client; its request methods are const or only call const ones,
// so no result of a request is kept here. Reuse of tokens is left to the cache.
class tokenClientImpl : public TokenClient {
 public:
  // Options left empty get defaults: the shared HTTP client, the system clock and the current
  // credential factory. Nothing is validated here, so a bad endpoint or authentication method
  // shows up as an error of the first request.
  tokenClientImpl(std::string tokenURL, std::string clientAuthentication, std::string clientId,
                  std::string clientSecret, std::string managedIdentityClientId,
                  std::string federatedCredentialAudience, TokenClientOptions opts)
      : httpClient_(opts.HTTPClient ? std::move(opts.HTTPClient) : defaultTokenClientHTTPClient()),
        endpointUrl_(std::move(tokenURL)),
        clientAuthentication_(std::move(clientAuthentication)),
        clientId_(std::move(clientId)),
        clientSecret_(std::move(clientSecret)),
        managedIdentityClientId_(std::move(managedIdentityClientId)),
        federatedCredentialAudience_(std::move(federatedCredentialAudience)),
        now_(opts.Now ? std::move(opts.Now) : NowFunc([] { return core::Clock::now(); })),
        credentials_(opts.Credentials ? std::move(opts.Credentials) : CurrentCredentialFactory()) {}

  core::Result<AccessToken> FromClientSecret(const core::Context& ctx,
                                             const std::vector<std::string>& scopes) override {
    return requestToken(ctx, {{"grant_type", "client_credentials"}}, scopes, {});
  }
  core::Result<AccessToken> FromRefreshToken(const core::Context& ctx, const std::string& refreshToken,
                                             const std::vector<std::string>& scopes) override {
    // The refresh token is passed a second time as a secret, so that an endpoint echoing it in an
    // error answer doesn't bring it into the error message.
    return requestToken(ctx, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}, scopes,
                        {refreshToken});
  }
  core::Result<AccessToken> FromUsername(const core::Context& ctx, const std::string& username,
                                         const std::vector<std::string>& scopes) override {
    return requestToken(ctx, {{"grant_type", "username"}, {"username", username}}, scopes, {});
  }
  core::Result<AccessToken> OnBehalfOf(const core::Context& ctx, const std::string& idToken,
                                       const std::vector<std::string>& scopes) override {
    // Exchanges the user's ID token for an access token in that user's name. The ID token is the
    // assertion of the form and is also listed as a secret for scrubbing.
    return requestToken(
        ctx,
        {{"grant_type", kJWTBearerGrant}, {"assertion", idToken}, {"requested_token_use", "on_behalf_of"}},
        scopes, {idToken});
  }

 private:
  // Takes form and secrets by value, because it adds its own fields and secrets to what the grant
  // method supplied.
  core::Result<AccessToken> requestToken(const core::Context& ctx, Form form,
                                         const std::vector<std::string>& scopes,
                                         std::vector<std::string> secrets) const;
  core::Result<std::string> managedIdentityCallback(const core::Context& ctx) const;
  core::Error checkEndpoint() const;
  core::Error requestUrlForm(const core::Context& ctx, const Form& form, std::vector<std::string> secrets,
                             tokenResponse& result) const;

  httpclient::ClientPtr httpClient_;
  std::string endpointUrl_;
  // Chooses the proof of the client: managed identity uses the two managedIdentity and
  // federatedCredential fields below, and the secret method uses clientSecret_. Other values make
  // requestToken fail.
  std::string clientAuthentication_;
  std::string clientId_;
  std::string clientSecret_;
  std::string managedIdentityClientId_;
  std::string federatedCredentialAudience_;
  NowFunc now_;
  CredentialFactoryPtr credentials_;
};

// Skips scopes that are empty or just white space, so {"a", " ", "b"} gives "a b". The field is
// set even when nothing is left, with an empty value.
void addScopeQueryParam(Form& form, const std::vector<std::string>& scopes) {
  std::string joined;
  for (const std::string& s : scopes) {
    bool blank = std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
    if (blank) continue;
    if (!joined.empty()) joined += ' ';
    joined += s;
  }
  form["scope"] = joined;
}

core::Error tokenClientImpl::checkEndpoint() const {
  // Cookies, the ID token and the client's proof travel in this request:
  // only TLS may carry them off this machine.
  auto u = parseEndpointURL(endpointUrl_);
  if (!u.ok()) return core::Wrap(u.error(), "invalid token endpoint URL");
  if (u->hostname.empty()) return core::NewError("invalid token endpoint URL: missing host");
  if (!isSafeTransport(*u)) {
    return core::NewError("token endpoint URL must use https (http is only allowed for loopback addresses)");
  }
  return {};
}

core::Result<AccessToken> tokenClientImpl::requestToken(const core::Context& ctx, Form form,
                                                        const std::vector<std::string>& scopes,
                                                        std::vector<std::string> secrets) const {
  // Comes first so that a refused endpoint costs no managed identity token and nothing is sent.
  if (core::Error e = checkEndpoint()) return core::Wrap(e, "failed to request token");
  form["client_id"] = clientId_;
  if (clientAuthentication_ == kManagedIdentityAuthentication) {
    auto assertion = managedIdentityCallback(ctx);
    if (!assertion.ok()) return core::Wrap(assertion.error(), "failed to get client assertion");
    form["client_assertion_type"] = kClientAssertionType;
    form["client_assertion"] = *assertion;
    // The assertion proves who the client is, so it joins the values to be scrubbed from error
    // texts.
    secrets.push_back(*assertion);
  } else if (clientAuthentication_ == kClientSecretPost) {
    form["client_secret"] = clientSecret_;
    secrets.push_back(clientSecret_);
  } else {
    return core::NewError("unsupported client authentication method '" + clientAuthentication_ + "'");
  }
  addScopeQueryParam(form, scopes);

  tokenResponse answer;
  if (core::Error e = requestUrlForm(ctx, form, std::move(secrets), answer)) {
    return core::Wrap(e, "failed to request token");
  }
  // Also catches an answer of JSON null or one without the field, since decodeTokenResponse
  // returns both as an empty token and not as an error.
  if (answer.AccessToken.empty()) {
    return core::Wrap(core::NewError("token response doesn't contain 'access_token' field"),
                      "failed to request token");
  }
  AccessToken token{std::move(answer.AccessToken), core::TimePoint()};
  // Without a positive lifetime the expiry stays at the zero time, which the cache treats as
  // expired, so such a token serves the request but is not reused. decodeTokenResponse has already
  // limited the lifetime to 315360000 seconds, which bounds this sum.
  if (answer.ExpiresIn > 0) token.ExpiresOn = now_() + std::chrono::seconds(answer.ExpiresIn);
  return token;
}

// Gets the token that stands in for a client secret. The settings are checked before a credential
// is built, so a missing ID or an unsupported audience fails without contacting the identity
// service.
core::Result<std::string> tokenClientImpl::managedIdentityCallback(const core::Context& ctx) const {
  if (managedIdentityClientId_.empty()) {
    return core::NewError("ManagedIdentityClientID is required for Managed Identity authentication");
  }
  if (federatedCredentialAudience_.empty()) {
    return core::NewError("FederatedCredentialAudience is required for Managed Identity authentication");
  }
  if (core::Error e = validateFederatedCredentialAudience(federatedCredentialAudience_)) return e;
  azidentity::ManagedIdentityOptions opts;
  opts.ClientID = managedIdentityClientId_;
  auto credential = credentials_->NewManagedIdentityCredential(std::move(opts));
  if (!credential.ok())
    return core::Wrap(credential.error(), "error constructing managed identity credential");
  if (*credential == nullptr) {
    return core::NewError("error constructing managed identity credential: no credential");
  }
  auto token = (*credential)->GetToken(ctx, {federatedCredentialAudience_ + "/.default"});
  if (!token.ok()) return core::Wrap(token.error(), "error getting managed identity token");
  return std::move(token->Token);
}

// Posts the form and writes to result only on success. Once a response has arrived, each path out
// must call closeBody.
core::Error tokenClientImpl::requestUrlForm(const core::Context& ctx, const Form& form,
                                            std::vector<std::string> secrets, tokenResponse& result) const {
  // The shared default client is null when its creation failed, and that failure surfaces here.
  if (!httpClient_) return core::NewError("failed to create request: no HTTP client");
  httpclient::Request req;
  req.Method = "POST";
  req.URL = endpointUrl_;
  req.SetBody(azidentity::FormEncode({form.begin(), form.end()}));
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.Header.Set("Accept", "application/json");
  req.Header.Set("X-Client-SKU", kClientSKU);
  req.Header.Set("X-Client-Ver", "2.0");

  auto [user, present] = azure::azusercontext::GetCurrentUser(ctx);
  if (present) {
    std::string cookies = RemoveLineBreaks(user.Cookies);
    if (!cookies.empty()) {
      req.Header.Set("Cookie", cookies);
      // Stores the cookies as sent, after the line breaks are gone, because scrubbing has to find
      // the same text in the answer.
      secrets.push_back(cookies);
    }
  } else {
    sdk::backend::log::DefaultLogger().FromContext(ctx).Debug(
        "No user context available; cookies will not be forwarded");
  }

  auto resp = httpClient_->Do(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  // Takes the body over from resp, which is still needed for its header and status. The limit
  // applies to good and failed answers alike.
  auto body = httpclient::MaxBytesReader(std::move(resp->Body), kMaxAnswerBytes);
  auto closeBody = [&] {
    // A failed close is just logged, since by then the outcome of the request doesn't depend on
    // it.
    if (core::Error e = body->Close()) {
      sdk::backend::log::DefaultLogger().FromContext(ctx).Debug("failed to close response: " + e.message());
    }
  };

  // Parsed before the status is looked at, so a malformed Content-Type hides the status of a
  // failed request. A missing one parses as empty: with status 200 it is refused below, and
  // otherwise the body is left out of the error.
  auto mediaType = parseMediaType(resp->Header.Get("Content-Type"));
  if (!mediaType.ok()) {
    closeBody();
    return core::Wrap(mediaType.error(), "invalid response content-type");
  }
  if (resp->StatusCode == 200) {
    if (*mediaType != "application/json") {
      closeBody();
      return core::NewError("invalid response content-type '" + *mediaType + "'");
    }
    auto text = httpclient::ReadAll(*body);
    closeBody();
    if (!text.ok()) return core::Wrap(text.error(), "unable to read response");
    auto decoded = decodeTokenResponse(*text);
    if (!decoded.ok()) return core::Wrap(decoded.error(), "unable to read response");
    result = std::move(decoded).value();
    return {};
  }
  std::string bodyText;
  if (*mediaType == "application/json") {
    auto text = httpclient::ReadAll(*body);
    // A body that can't be read is left out, so the caller still learns the status.
    if (text.ok()) bodyText = azidentity::Scrub(std::move(text).value(), secrets);
  }
  closeBody();
  // With an empty status text the code is used, as in "request failed with status 401".
  std::string status = resp->Status.empty() ? std::to_string(resp->StatusCode) : resp->Status;
  std::string msg = "request failed with status " + status;
  if (!bodyText.empty()) msg += ", body " + bodyText;
  return core::NewError(std::move(msg));
}

}  // namespace

TokenClientPtr NewTokenClient(std::string tokenURL, std::string clientAuthentication, std::string clientId,
                              std::string clientSecret, std::string managedIdentityClientId,
                              std::string federatedCredentialAudience, TokenClientOptions opts) {
  return std::make_shared<tokenClientImpl>(
      std::move(tokenURL), std::move(clientAuthentication), std::move(clientId), std::move(clientSecret),
      std::move(managedIdentityClientId), std::move(federatedCredentialAudience), std::move(opts));
}

core::Error validateFederatedCredentialAudience(std::string_view audience) {
  if (std::find(kTokenExchangeAudiences.begin(), kTokenExchangeAudiences.end(), audience) !=
      kTokenExchangeAudiences.end()) {
    return {};
  }
  return core::NewError("federated credential audience " + std::string(audience) + " is not supported");
}

httpclient::ClientPtr defaultTokenClientHTTPClient() {
  // Created once, on first use, and then shared. If creation fails, the null pointer is kept too,
  // and later calls return it again.
  static const httpclient::ClientPtr client = [] {
    httpclient::Options o;
    o.Timeouts = httpclient::DefaultTimeoutOptions();
    // The call's context bounds a token request, not a client time-out.
    o.Timeouts->Timeout = std::chrono::nanoseconds(0);
    o.Middlewares = httpclient::Middlewares{httpclient::ContextualMiddleware()};
    // A redirect would carry the user's cookies and ID token to a URL
    // nobody configured.
    o.ConfigureTransport = [](const httpclient::Options&, httpclient::Transport& t) {
      t.Config().FollowRedirects = false;
    };
    auto c = httpclient::New(o);
    return c.ok() ? *c : nullptr;
  }();
  return client;
}

// Reads the first JSON value of the body and takes the two known fields from it; other fields are
// ignored. A field that is missing or null keeps its default, but one of the wrong type is an
// error.
core::Result<tokenResponse> decodeTokenResponse(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::document_stream docs;
  simdjson::padded_string padded(body);
  // The batch must hold the whole body, as a document larger than the batch can't be parsed. One
  // byte over the size does that, and very short bodies are raised to the library's minimum.
  std::size_t batch = std::max<std::size_t>(padded.size() + 1, simdjson::dom::MINIMAL_BATCH_SIZE);
  if (parser.parse_many(padded, batch).get(docs) != simdjson::SUCCESS) {
    return core::NewError("the answer is not JSON");
  }
  auto it = docs.begin();
  // An empty or blank body contains no document, which is told apart here from malformed JSON.
  if (!(it != docs.end())) return core::NewError("EOF");
  simdjson::dom::element root;
  if (auto err = (*it).get(root); err != simdjson::SUCCESS) {
    return core::NewError(std::string("the answer is not JSON: ") + simdjson::error_message(err));
  }
  tokenResponse out;
  simdjson::dom::object obj;
  if (root.get(obj) != simdjson::SUCCESS) {
    // A bare null counts as an answer without fields, not as a wrong type.
    if (root.is_null()) return out;
    return core::NewError("the answer is not a JSON object");
  }
  if (simdjson::dom::element v; obj["access_token"].get(v) == simdjson::SUCCESS && !v.is_null()) {
    std::string_view s;
    if (v.get(s) != simdjson::SUCCESS) return core::NewError("'access_token' is not a text");
    out.AccessToken = std::string(s);
  }
  if (simdjson::dom::element v; obj["expires_in"].get(v) == simdjson::SUCCESS && !v.is_null()) {
    std::int64_t n = 0;
    std::string_view s;
    if (v.get(n) == simdjson::SUCCESS) {
      out.ExpiresIn = n;
    } else if (v.get(s) == simdjson::SUCCESS) {
      // Some endpoints write the lifetime as a numeric text.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The whole text must be a number: "3599" is accepted, while "3599s" stops early and an
      // empty text has no digits, so both are errors.
      if (ec != std::errc() || p != s.data() + s.size())
        return core::NewError("'expires_in' is not a number");
      out.ExpiresIn = n;
    } else {
      // Reached by fractions such as 3599.5, by booleans and by nested values, which are neither
      // an integer nor a text.
      return core::NewError("'expires_in' is not a whole number");
    }
  }
  // Beyond any real lifetime: read as none, so the cache asks again.
  if (out.ExpiresIn > 10LL * 365 * 24 * 3600) out.ExpiresIn = 0;
  return out;
}

// Returns type and subtype in lower case and checks the parameters without returning them:
// "Application/JSON; charset=utf-8" gives "application/json". An empty value is no error and gives
// an empty text.
core::Result<std::string> parseMediaType(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return std::string();
  std::string_view type = TrimSpace(v.substr(0, v.find(';')));
  std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) return core::NewError("mime: expected slash after first token");
  std::string_view major = type.substr(0, slash), minor = type.substr(slash + 1);
  if (major.empty() || !std::all_of(major.begin(), major.end(), IsTokenChar)) {
    return core::NewError("mime: expected token after slash");
  }
  // A second slash fails here as well, because in "a/b/c" the subtype would be "b/c" and a slash
  // is not a token character.
  if (minor.empty() || !std::all_of(minor.begin(), minor.end(), IsTokenChar)) {
    return core::NewError("mime: unexpected content after media subtype");
  }
  // Parameters: each "name=value" (value a token or a quoted text).
  std::size_t semi = v.find(';');
  // Starts at the semicolon, so that each round of the loop can drop one separator and then read
  // one parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    rest = TrimSpace(rest);
    // Allows a semicolon at the end, as in "application/json;".
    if (rest.empty()) break;
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || eq == 0) return core::NewError("mime: invalid media parameter");
    std::string_view name = TrimSpace(rest.substr(0, eq));
    // The equals sign found may belong to a later parameter: in "a/b; x; y=1" the name becomes "x;
    // y", and its semicolon makes it fail here.
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return core::NewError("mime: invalid media parameter");
    }
    rest.remove_prefix(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // Steps over the escaped character, so a quote written as \" doesn't end the text. If a
        // backslash is the last character, i runs past the end and the check below refuses the
        // value.
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return core::NewError("mime: invalid media parameter");
      rest.remove_prefix(i + 1);
    } else {
      std::size_t i = 0;
      while (i < rest.size() && IsTokenChar(rest[i])) ++i;
      if (i == 0) return core::NewError("mime: invalid media parameter");
      rest.remove_prefix(i);
    }
    rest = TrimSpace(rest);
    // After a value only another parameter may follow, so "a/b; x=1 y=2" is refused at the "y".
    if (!rest.empty() && rest.front() != ';') return core::NewError("mime: invalid media parameter");
  }
  std::string out(type);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace azure::aztokenprovider
