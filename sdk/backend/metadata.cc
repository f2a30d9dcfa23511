/*
 * Carries a call's incoming gRPC metadata and its tenant id in the Context under separate keys.
 * Nothing copies one to the other here: a caller reads the id with TenantIDFromIncomingContext and
 * stores it with WithTenantID.
 */
#include "sdk/backend/metadata.h"

namespace sdk::backend {
namespace {
const core::ContextKey<IncomingMetadata> kMetadata("grpc.incomingMetadata");
const core::ContextKey<std::string> kTenant("tenant.id");
}  // namespace

core::Context WithIncomingMetadata(const core::Context& ctx, IncomingMetadata md) {
  return ctx.WithValue(kMetadata, std::move(md));
}

const IncomingMetadata* IncomingMetadataFromContext(const core::Context& ctx) { return ctx.Value(kMetadata); }

std::optional<std::string> TenantIDFromIncomingContext(const core::Context& ctx) {
  const IncomingMetadata* md = IncomingMetadataFromContext(ctx);
  if (!md) return std::nullopt;
  auto it = md->find("tenantid");
  // An empty value counts as no tenant at all.
  if (it == md->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

core::Context WithTenantID(const core::Context& ctx, std::string id) {
  return ctx.WithValue(kTenant, std::move(id));
}

std::string TenantIDFromContext(const core::Context& ctx) {
  const std::string* s = ctx.Value(kTenant);
  return s ? *s : std::string();
}

}  // namespace sdk::backend
