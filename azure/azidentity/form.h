// The text of token requests and of what comes back, shared by every client
// that speaks to a token endpoint: the identity layer and the user token
// client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace azure::azidentity {

// application/x-www-form-urlencoded escaping of one key or value.
std::string FormEscape(std::string_view s);
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// Cuts every secret out of text (an endpoint may echo what it was sent).
std::string Scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace azure::azidentity
