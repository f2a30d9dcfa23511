/*
 * Converts query strings to name/value maps and back, and builds two HTTP client middlewares that
 * act on outgoing requests. The first parses its custom text when the round tripper is created and
 * keeps the result in a map shared by later requests. For each request it then splits the URL,
 * parses the query, merges in the shared map and encodes the whole again. The second answers POST
 * itself and hands other methods to the next round tripper.
 */
#include "promlib/middleware/middleware.h"

#include <charconv>
#include <memory>
#include <utility>

#include "sdk/core/format.h"

namespace promlib::middleware {

namespace httpclient = sdk::backend::httpclient;
using sdk::core::Context;
using sdk::core::Error;
using sdk::core::Result;

namespace {

// Takes an unsigned char so that bytes from 0x80 up fail each range test and get percent-escaped.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Gives 0 to 15, or -1 for a byte that is not a hex digit; Unescape relies on the negative value
// to reject an escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%41+b" to "A b". On failure out holds just the part decoded so far, so ParseQuery drops
// the pair.
Error Unescape(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside s. In "a%4" the '%' is at index 1 and 1 + 2 equals the size 3,
      // so this fails before s[i + 2] is read.
      if (i + 2 >= s.size())
        return sdk::core::NewError("invalid URL escape " + sdk::core::Quote(s.substr(i, 3)));
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0)
        return sdk::core::NewError("invalid URL escape " + sdk::core::Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment moves past the '%'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return {};
}

// Splits a URL into the part before the query, the query, and the fragment
// (with its '#').
struct UrlParts {
  std::string_view head, query, fragment;
  bool has_query = false;
};

// The parts are views into the caller's text, which must stay unchanged while they are in use.
UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  // The fragment is cut off first because a '?' after '#' belongs to it: "/p#a?b" has head "/p",
  // no query and fragment "#a?b".
  std::size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) {
    p.head = url;
  } else {
    p.head = url.substr(0, q);
    p.query = url.substr(q + 1);
    p.has_query = true;
  }
  return p;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Writes the shortest digits that read back as v, without an exponent, so 1e21 becomes a 1 and 21
// zeros. The largest double has 309 integer digits and tiny ones stay below 400 characters, so the
// buffer fits any finite value.
std::string PlainFloat(double v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

void AppendQueryEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first: 0xC3 gives "C3". The unsigned loop variable keeps the shift from
      // producing a negative index.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  AppendQueryEscape(out, s);
  return out;
}

std::string EncodeForm(const Values& v) {
  std::string out;
  for (const auto& [name, values] : v) {
    for (const auto& value : values) {
      // Each pair writes at least '=', so an empty out means no pair came before.
      if (!out.empty()) out.push_back('&');
      AppendQueryEscape(out, name);
      out.push_back('=');
      AppendQueryEscape(out, value);
    }
  }
  return out;
}

// Adds to what out already holds; a repeated name collects its values in order of appearance.
Error ParseQuery(std::string_view query, Values& out) {
  Error first;
  std::string key, value;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advances before the pair is examined, so that each continue below still makes progress.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = sdk::core::NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // Without '=' the whole pair is the name, so "c" is stored just as "c=" would be.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (Error err = Unescape(k, key)) {
      if (!first) first = err;
      continue;
    }
    if (Error err = Unescape(v, value)) {
      if (!first) first = err;
      continue;
    }
    out[key].push_back(value);
  }
  return first;
}

httpclient::Middleware CustomQueryParameters(const sdk::backend::log::Logger& logger,
                                             std::string custom_params, double warning_threshold,
                                             double error_threshold, bool query_stats_enabled) {
  return httpclient::NamedMiddlewareFunc(
      kCustomQueryParametersMiddlewareName,
      [logger, custom_params = std::move(custom_params), warning_threshold, error_threshold,
       query_stats_enabled](const httpclient::Options&,
                            httpclient::RoundTripperPtr next) -> httpclient::RoundTripperPtr {
        if (custom_params.empty() && warning_threshold == 0 && error_threshold == 0 && !query_stats_enabled) {
          return next;
        }
        // Filled here and only read by requests afterwards, which is why they can share it through
        // the pointer.
        auto extra = std::make_shared<Values>();
        if (!custom_params.empty()) {
          // One bad pair turns off the thresholds and statistics as well, even when other pairs
          // could be read.
          if (Error err = ParseQuery(custom_params, *extra)) {
            logger.Error("Failed to parse custom query parameters, skipping middleware", {"error", err});
            return next;
          }
        }
        // Assignment replaces a custom value of the same name, so the thresholds must be set after
        // the parse.
        if (warning_threshold > 0) {
          (*extra)["max_samples_processed_warning_threshold"] = {PlainFloat(warning_threshold)};
        }
        if (error_threshold > 0)
          (*extra)["max_samples_processed_error_threshold"] = {PlainFloat(error_threshold)};
        return httpclient::RoundTripperFunc(
            [next, extra, query_stats_enabled](const Context& ctx,
                                               httpclient::Request req) -> Result<httpclient::Response> {
              UrlParts parts = SplitUrl(req.URL);
              Values q;
              // Parameters the request itself carries and that cannot be
              // read are dropped, as a URL's query accessor does.
              (void)ParseQuery(parts.query, q);
              for (const auto& [name, values] : *extra) {
                // Appends to the request's own values: "a=0" in the URL with custom "a=1&a=2"
                // yields all three in that order.
                auto& dst = q[name];
                dst.insert(dst.end(), values.begin(), values.end());
              }
              // The suffix is tested on the part before '?', where a path ending in
              // "query_exemplars" matches neither string.
              if (query_stats_enabled &&
                  (EndsWith(parts.head, "/api/v1/query") || EndsWith(parts.head, "/api/v1/query_range"))) {
                // Overwrites a "stats" value from the request or the custom text, so it has to
                // follow the merge.
                q["stats"] = {"all"};
              }
              // The parts still view req.URL, so the new URL is built in its own string and
              // assigned once head and fragment are copied.
              std::string url(parts.head);
              std::string encoded = EncodeForm(q);
              if (!encoded.empty()) {
                url.push_back('?');
                url += encoded;
              }
              url += parts.fragment;
              req.URL = std::move(url);
              return next->RoundTrip(ctx, std::move(req));
            });
      });
}

httpclient::Middleware ForceHttpGet() {
  return httpclient::NamedMiddlewareFunc(
      kForceHttpGetMiddlewareName,
      [](const httpclient::Options&, httpclient::RoundTripperPtr next) -> httpclient::RoundTripperPtr {
        return httpclient::RoundTripperFunc(
            [next](const Context& ctx, httpclient::Request req) -> Result<httpclient::Response> {
              if (req.Method == "POST") {
                httpclient::Response resp;
                resp.StatusCode = 405;
                resp.ContentLength = 0;
                resp.Body = httpclient::NewBytesBody(std::make_shared<const std::string>());
                return resp;
              }
              return next->RoundTrip(ctx, std::move(req));
            });
      });
}

}  // namespace promlib::middleware
