// What of an exchange never reaches an archive in clear text: credentials
// in headers, query parameters, cookies, URLs' user information, form
// fields and the token members of JSON bodies. Redacted values read
// "REDACTED", so the archive keeps its shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/backend/harcapture/archive.h"
#include "sdk/backend/header.h"

namespace sdk::backend::harcapture {

inline constexpr char kRedacted[] = "REDACTED";

// Every value of every header as one pair, secrets redacted.
std::vector<NameValue> sdkHeadersToNameValue(const backend::Header& header);
// The URL with its user information and secret query values redacted.
std::string RedactURL(std::string_view url);
// The URL's query parameters, decoded, secret values redacted.
std::vector<NameValue> QueryPairs(std::string_view url);
// Names of the cookies of a request's "Cookie" headers, values redacted.
std::vector<NameValue> RequestCookies(const backend::Header& header);
// Names of the cookies a response sets, values redacted.
std::vector<NameValue> ResponseCookies(const backend::Header& header);
// A body as the archive may show it: secret fields of a form body and
// secret members of JSON text redacted. Anything else is returned unchanged
// (moved, not copied).
std::string RedactBody(std::string text, std::string_view content_type);

}  // namespace sdk::backend::harcapture
