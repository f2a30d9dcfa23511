// The TLS client set-up of the link to the proxy: only the configured roots,
// the configured client key pair, TLS 1.3 at least.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "sdk/config/config.h"
#include "sdk/core/result.h"

namespace sdk::backend::proxy {

// From the PEM texts when there are root CA texts, else from the files;
// fails with "one or more root ca are required" when there are neither.
core::Result<std::shared_ptr<SSL_CTX>> NewTLSClientContext(const config::ClientCfg& cfg);

}  // namespace sdk::backend::proxy
