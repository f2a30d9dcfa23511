/*
 * Adds an Azure bearer token to a data source's outgoing requests, and refuses those that would
 * carry it over an unencrypted link to another machine. AzureMiddleware creates the token provider
 * when a client is built and returns either a round tripper that holds it or one that fails with
 * the creation error. For a request, the round tripper checks scopes and target first, then gets a
 * token, sets the header and calls the next round tripper.
 */
#include "azure/azhttpclient/azhttpclient.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace azure::azhttpclient {

// Replaces the earlier list instead of adding to it. If nothing is left, the error comes later,
// when a request is sent.
void AuthOptions::Scopes(const std::vector<std::string>& list) {
  scopes.clear();
  for (const auto& s : list) {
    if (!s.empty()) scopes.push_back(s);
  }
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct SchemeHost {
  std::string scheme;
  std::string host;  // lower case, without brackets
};

// Scheme and host of an absolute URL, enough to tell where a token would go.
SchemeHost SplitURL(std::string_view url) {
  // Without "://" both fields stay empty, which the caller treats as neither https nor loopback.
  SchemeHost out;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return out;
  out.scheme = Lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // For "[::1]:9090" the bracket closes at index 4, so 3 characters are taken: ::1.
    out.host = Lower(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    out.host = Lower(rest.substr(0, rest.find(':')));
  }
  return out;
}

// Expects the host as SplitURL leaves it, in lower case and without brackets.
bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // ".localhost" is 10 characters long, so at least one must come before it.
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.rfind("127.", 0) != 0) return false;
  // A prefix test alone would accept "127.0.0.1.example.com"; here its first letter ends the loop
  // with false.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

core::Error InvalidConfiguration(std::string_view msg) {
  return core::NewError("invalid Azure configuration: " + std::string(msg));
}

class azureAuthRoundTripper : public httpclient::RoundTripper {
 public:
  azureAuthRoundTripper(aztokenprovider::AzureTokenProviderPtr provider, std::vector<std::string> scopes,
                        httpclient::RoundTripperPtr next)
      : provider_(std::move(provider)), scopes_(std::move(scopes)), next_(std::move(next)) {}

  core::Result<httpclient::Response> RoundTrip(const core::Context& ctx, httpclient::Request req) override {
    if (scopes_.empty()) return InvalidConfiguration("scopes not configured");
    SchemeHost target = SplitURL(req.URL);
    // Checked before the token is fetched, so a refused request costs no call to the provider.
    if (target.scheme != "https" && !IsLoopback(target.host)) {
      return core::NewError("refusing to send an Azure access token over " +
                            (target.scheme.empty() ? std::string("an unknown scheme") : target.scheme) +
                            " to host '" + target.host +
                            "': only https is allowed for hosts other than loopback");
    }
    auto token = provider_->GetAccessToken(ctx, scopes_);
    if (!token.ok()) return core::Wrap(token.error(), "failed to retrieve Azure access token");
    req.Header.Set("Authorization", "Bearer " + *token);
    return next_->RoundTrip(ctx, std::move(req));
  }

 private:
  aztokenprovider::AzureTokenProviderPtr provider_;
  std::vector<std::string> scopes_;
  httpclient::RoundTripperPtr next_;
};

}  // namespace

httpclient::RoundTripperPtr errorResponse(const core::Error& err) {
  // Built once and captured by value, as err is a reference that may be gone when a request
  // arrives.
  core::Error failure = InvalidConfiguration(err.message());
  return httpclient::RoundTripperFunc(
      [failure](const core::Context&, httpclient::Request) -> core::Result<httpclient::Response> {
        return failure;
      });
}

httpclient::RoundTripperPtr applyAzureAuth(aztokenprovider::AzureTokenProviderPtr provider,
                                           std::vector<std::string> scopes,
                                           httpclient::RoundTripperPtr next) {
  return std::make_shared<azureAuthRoundTripper>(std::move(provider), std::move(scopes), std::move(next));
}

httpclient::Middleware AzureMiddleware(AuthOptions options, azcredentials::AzureCredentialsPtr credentials) {
  return httpclient::NamedMiddlewareFunc(
      kAzureMiddlewareName,
      [options = std::move(options), credentials = std::move(credentials)](
          const httpclient::Options&, httpclient::RoundTripperPtr next) -> httpclient::RoundTripperPtr {
        auto provider = aztokenprovider::NewAzureAccessTokenProvider(&options.settings, credentials,
                                                                     options.userIdentitySupported);
        // On failure next is dropped, so no request can get past this point.
        if (!provider.ok()) return errorResponse(provider.error());
        // The scopes are copied, not moved, because the middleware may be applied to more than one
        // client.
        return applyAzureAuth(std::move(provider).value(), options.scopes, std::move(next));
      });
}

}  // namespace azure::azhttpclient
