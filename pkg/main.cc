#include <cstdlib>

#include "pkg/datasource.h"
#include "sdk/backend/datasource/datasource.h"
#include "sdk/backend/log/log.h"

int main(int argc, char** argv) {
  sdk::backend::SetArgs(argc, argv);
  sdk::core::Error err = sdk::backend::datasource::Manage(pkg::kPluginID, pkg::NewDatasource, {});
  if (err) {
    sdk::backend::log::DefaultLogger().Error(err.message());
    return 1;
  }
  return 0;
}
