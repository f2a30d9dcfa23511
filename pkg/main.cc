/*
 * Starts the plugin process: it watches the host when the cookie variable is set, then hands the
 * arguments, plugin ID and instance factory to the SDK. An error from the watch or from Manage is
 * logged and gives exit code 1.
 */
#include <cstdlib>

#include "pkg/datasource.h"
#include "sdk/backend/datasource/datasource.h"
#include "sdk/backend/grpcplugin/grpcplugin.h"
#include "sdk/backend/log/log.h"

int main(int argc, char** argv) {
  // Armed first: a host already gone is noticed before any work starts.
  if (std::getenv(sdk::backend::grpcplugin::kMagicCookieKey) != nullptr) {
    if (sdk::core::Error err = sdk::backend::grpcplugin::WatchHost()) {
      sdk::backend::log::DefaultLogger().Error(err.message());
      return 1;
    }
  }
  sdk::backend::SetArgs(argc, argv);
  sdk::core::Error err = sdk::backend::datasource::Manage(pkg::kPluginID, pkg::NewDatasource, {});
  if (err) {
    sdk::backend::log::DefaultLogger().Error(err.message());
    return 1;
  }
  return 0;
}
