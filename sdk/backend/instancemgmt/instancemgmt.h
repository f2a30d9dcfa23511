// One live instance per data source and settings version, built on first
// use, shared by all calls, rebuilt when the settings or the host
// configuration change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "sdk/backend/models.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace sdk::backend::instancemgmt {

class Instance {
 public:
  virtual ~Instance() = default;
};
using InstancePtr = std::shared_ptr<Instance>;

// An instance that releases resources when it leaves the cache.
class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

struct CachedInstance {
  backend::PluginContext PluginContext;
  InstancePtr instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual core::Result<std::string> GetKey(const core::Context& ctx, const PluginContext& pc) = 0;
  virtual bool NeedsUpdate(const core::Context& ctx, const PluginContext& pc,
                           const CachedInstance& cached) = 0;
  virtual core::Result<InstancePtr> NewInstance(const core::Context& ctx, const PluginContext& pc) = 0;
};

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  virtual core::Result<InstancePtr> Get(const core::Context& ctx, const PluginContext& pc) = 0;
  // Gets the instance and calls fn with it.
  core::Error Do(const core::Context& ctx, const PluginContext& pc,
                 const std::function<void(InstancePtr)>& fn);
};

inline constexpr std::chrono::seconds kDefaultDisposeTTL{5};

// The manager wrapper: the standard manager, or the TTL manager when the
// call's host configuration enables "ttlPluginInstanceManager".
std::shared_ptr<InstanceManager> New(std::shared_ptr<InstanceProvider> provider,
                                     std::chrono::milliseconds dispose_ttl = kDefaultDisposeTTL);

using InstanceFactoryFunc = std::function<core::Result<InstancePtr>(
    const core::Context& ctx, const DataSourceInstanceSettings& settings)>;
std::shared_ptr<InstanceProvider> NewDataSourceInstanceProvider(InstanceFactoryFunc factory);

// The managers' time: the steady clock and the process timer, or a test's
// own clock that it moves itself.
struct Timekeeper {
  std::function<core::SteadyTime()> now;
  // Runs fn once, after delay.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> after;
  static Timekeeper Process();
};

// Test hooks for the TTL manager's clock-driven expiry.
struct TTLOptions {
  std::chrono::milliseconds expiry{std::chrono::hours(1)};
  std::chrono::milliseconds cleanup_interval{std::chrono::hours(2)};
  Timekeeper time = Timekeeper::Process();
};
std::shared_ptr<InstanceManager> NewTTLManager(std::shared_ptr<InstanceProvider> provider,
                                               std::chrono::milliseconds dispose_ttl, TTLOptions opts);
std::shared_ptr<InstanceManager> NewStandardManager(std::shared_ptr<InstanceProvider> provider,
                                                    std::chrono::milliseconds dispose_ttl,
                                                    Timekeeper time = Timekeeper::Process());

}  // namespace sdk::backend::instancemgmt
