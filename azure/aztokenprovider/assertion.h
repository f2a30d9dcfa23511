// The client of the assertion service that runs next to the host: it mints
// short-lived client assertions for workload identity, so that no federated
// token file is needed. The plugin proves itself with a caller token, given
// or read from a file on every call (so a rotated file counts at once), and
// names the stack it serves.
//
// The caller token goes only to an https service or one on this machine (or
// the container's host), and neither it nor an assertion appears in an error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace azure::aztokenprovider {

namespace core = sdk::core;

class AssertionProvider {
 public:
  virtual ~AssertionProvider() = default;
  virtual core::Result<std::string> GetAssertion(const core::Context& ctx, const std::string& tenantId,
                                                 const std::string& clientId) = 0;
};
using AssertionProviderPtr = std::shared_ptr<AssertionProvider>;

// The name under which a container reaches its host machine; plain http is
// allowed to it.
inline constexpr char kContainerHostName[] = "host.docker.internal";
inline constexpr std::size_t kMaxCallerTokenFileBytes = 65536;
inline constexpr std::int64_t kMaxAssertionAnswerBytes = 1 << 20;

// client: null means a new client with a 10-second time-out.
core::Result<AssertionProviderPtr> NewHTTPAssertionProvider(const std::string& baseURL,
                                                            const std::string& callerToken,
                                                            const std::string& stackID,
                                                            sdk::backend::httpclient::ClientPtr client);
core::Result<AssertionProviderPtr> NewHTTPAssertionProviderWithTokenFile(
    const std::string& baseURL, const std::string& tokenFile, const std::string& stackID,
    sdk::backend::httpclient::ClientPtr client);

core::Error validateAssertionURL(const std::string& url);
core::Result<std::string> readCallerTokenFile(const std::string& path);

// The assertion of a 200 answer, or why there is none; exposed for the
// fuzzer.
core::Result<std::string> decodeAssertionAnswer(int status, const std::string& statusLine,
                                                const std::string& body);

}  // namespace azure::aztokenprovider
