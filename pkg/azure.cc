/*
 * Connects the host's Azure settings to the data source's HTTP client options. extendClientOpts
 * reads the settings, lets applyAssertionService fill gaps from the environment, and hands the
 * result to ConfigureAzureAuthentication if Azure authentication is enabled.
 */
#include "pkg/azure.h"

#include <cstdlib>

#include "pkg/azureauth/azureauth.h"

namespace pkg {

namespace core = sdk::core;

namespace {

// For " 42 " b stops at 1 and e at 3, which leaves "42". Text of blanks only gives b equal to e
// and so an empty result.
std::string TrimSpace(std::string s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t b = 0;
  while (b < s.size() && space(s[b])) ++b;
  std::size_t e = s.size();
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string ProcessEnv(const std::string& name) {
  // getenv returns null for an unset variable, which must not reach std::string; unset and empty
  // look the same to callers.
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

void applyAssertionService(azure::azsettings::AzureSettings& settings, const EnvReader& getenv) {
  if (!settings.WorkloadIdentitySettings || !settings.WorkloadIdentitySettings->InMemory) return;
  auto& wi = *settings.WorkloadIdentitySettings;
  auto fill = [&](std::string& field, const char* name) {
    // A configured value wins, and the environment is not even read for it.
    if (field.empty()) field = TrimSpace(getenv(name));
  };
  fill(wi.AssertionURL, "VL_PLUGIN_TOKENSVC_URL");
  fill(wi.AssertionCallerToken, "VL_PLUGIN_TOKENSVC_MINT_TOKEN");
  fill(wi.AssertionCallerTokenFile, "VL_PLUGIN_TOKENSVC_TOKEN_FILE");
  fill(wi.StackID, "VL_PLUGIN_TOKENSVC_STACK_ID");
}

core::Error extendClientOpts(const core::Context& ctx,
                             const sdk::backend::DataSourceInstanceSettings& settings,
                             sdk::backend::httpclient::Options& opts,
                             const sdk::backend::log::Logger& logger) {
  auto azureSettings = azure::azsettings::ReadSettings(ctx);
  if (!azureSettings.ok())
    return core::Describe(azureSettings.error(), "failed to read Azure settings from Vistrel");
  // Has to come before ConfigureAzureAuthentication, which receives the completed settings.
  applyAssertionService(*azureSettings, ProcessEnv);
  // Success with opts left untouched: the client then works without Azure tokens.
  if (!azureSettings->AzureAuthEnabled) return {};
  if (core::Error err = azureauth::ConfigureAzureAuthentication(*azureSettings, opts, settings)) {
    return core::Describe(err, "error configuring Azure auth");
  }
  return {};
}

}  // namespace pkg
