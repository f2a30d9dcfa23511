// Client options from a data source's settings, read leniently: a key with a
// value of the wrong JSON type counts as zero (numbers, booleans) or as absent
// (texts), never as an error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/models.h"

namespace sdk::backend::httpclient {

struct HTTPSettings {
  std::string Access;
  std::string URL;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;

  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds KeepAlive{0};
  std::chrono::nanoseconds TLSHandshakeTimeout{0};
  std::chrono::nanoseconds ExpectContinueTimeout{0};
  std::int64_t MaxConnsPerHost = 0;
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxIdleConnsPerHost = 0;
  std::chrono::nanoseconds IdleConnTimeout{0};

  bool TLSClientAuth = false;
  bool TLSAuthWithCACert = false;
  bool TLSSkipVerify = false;
  std::string TLSServerName;
  std::string TLSCACert;
  std::string TLSClientCert;
  std::string TLSClientKey;

  backend::Header Header;
  // The jsonData object as JSON text ("{}" when there was none) and the
  // secure map as given.
  std::string JSONData;
  bool HasJSONData = false;
  std::map<std::string, std::string> SecureJSONData;

  // The mechanical mapping to client options.
  Options HTTPClientOptions() const;
};

// jsonData must be a JSON object (empty text counts as none).
core::Result<HTTPSettings> ParseHTTPSettings(const std::string& json_data,
                                             const std::map<std::string, std::string>& secure);

// Options for one data source. Reads the host configuration (feature toggles,
// secure SOCKS proxy) from ctx.
core::Result<Options> HTTPClientOptions(const core::Context& ctx,
                                        const backend::DataSourceInstanceSettings& s);

// nullopt unless jsonData "enableSecureSocksProxy" is true.
core::Result<std::optional<ProxyOptions>> DataSourceProxyOptions(const backend::DataSourceInstanceSettings& s,
                                                                 const std::optional<config::ClientCfg>& cfg);
core::Result<std::optional<ProxyOptions>> ProxyOptionsFromContext(
    const core::Context& ctx, const backend::DataSourceInstanceSettings& s);

}  // namespace sdk::backend::httpclient
