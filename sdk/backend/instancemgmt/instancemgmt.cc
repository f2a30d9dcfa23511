/*
 * Caches plugin instances by key and decides when to build, reuse, replace and dispose of them. A
 * Get asks the provider for the key, takes that key's lock from Locker, looks in the cache under a
 * shared lock, and builds under an exclusive lock only if nothing usable is found. StandardManager
 * keeps an entry until it needs an update, TTLManager also expires idle ones, and ManagerWrapper
 * picks between the two per call. Managed and Retire tie disposal to reference counts, so an
 * instance dropped from a cache lives on while a call still holds it.
 */
#include "sdk/backend/instancemgmt/instancemgmt.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "sdk/backend/log/log.h"
#include "sdk/backend/metadata.h"
#include "sdk/backend/metrics/metrics.h"

namespace sdk::backend::instancemgmt {
namespace {

// The metric is registered once, on the first call, and the static pointer reuses it afterwards.
// The manager factories call this early so the gauge is exported at zero before an instance
// exists.
prometheus::Gauge& ActiveInstances() {
  static prometheus::Gauge* g = &prometheus::BuildGauge()
                                     .Name("plugins_active_instances")
                                     .Help("The number of active plugin instances")
                                     .Register(metrics::DefaultRegistry())
                                     .Add({});
  return *g;
}

prometheus::Counter& InstancesCreated() {
  static prometheus::Counter* c = &prometheus::BuildCounter()
                                       .Name("plugins_datasource_instances_total")
                                       .Help("The total number of data source instances created")
                                       .Register(metrics::DefaultRegistry())
                                       .Add({});
  return *c;
}

// Per-key reader/writer locks, dropped when no call holds or waits for them.
class Locker {
 public:
  // users counts the Refs that point here, whether their owners hold mu or still wait for it. It
  // is guarded by the Locker's mu_, not by mu.
  struct Entry {
    std::shared_mutex mu;
    int users = 0;
  };
  class Ref {
   public:
    Ref(Locker* l, std::string key, Entry* e) : l_(l), key_(std::move(key)), e_(e) {}
    // A copy would release the same use twice and could erase the entry under another caller.
    Ref(const Ref&) = delete;
    ~Ref() { l_->Release(key_); }
    std::shared_mutex& mu() { return e_->mu; }

   private:
    Locker* l_;
    std::string key_;
    Entry* e_;
  };
  // Counts the caller in before it waits on the entry's own mutex, so Release can't erase an entry
  // that someone is queued on. mu_ is held only for the map access, so a slow build under one key
  // doesn't stall other keys.
  std::unique_ptr<Ref> Acquire(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    slot->users++;
    return std::make_unique<Ref>(this, key, slot.get());
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  void Release(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // The last user removes the entry, so the map doesn't grow with keys no longer in use.
    if (--it->second->users == 0) entries_.erase(it);
  }
  std::mutex mu_;
  // Entries sit behind unique_ptr so that the pointer kept in a Ref stays valid when the map
  // rehashes.
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

// Hands out an instance whose disposal waits both for the delay and for the
// last call using it.
InstancePtr Managed(InstancePtr inst) {
  // InstanceDisposer isn't derived from Instance, so this is a cross-cast on the object's real
  // type. Without a disposer the pointer is returned as it came, and Retire does the counting.
  if (!dynamic_cast<InstanceDisposer*>(inst.get())) return inst;
  Instance* raw = inst.get();
  // The new pointer has its own reference count, and its deleter holds the original. When the last
  // outer copy goes, Dispose runs first, on whichever thread dropped it, and only then is the
  // original reference released.
  return InstancePtr(raw, [inst](Instance*) mutable {
    dynamic_cast<InstanceDisposer*>(inst.get())->Dispose();
    ActiveInstances().Decrement();
    inst.reset();
  });
}

// Drops the cache's reference: a disposer goes after the delay (and after
// its last user), anything else leaves the count at once.
void Retire(InstancePtr inst, std::chrono::milliseconds delay, const Timekeeper& time) {
  // Null means the key had no earlier instance, so there is nothing to take off the gauge.
  if (!inst) return;
  if (!dynamic_cast<InstanceDisposer*>(inst.get())) {
    ActiveInstances().Decrement();
    return;
  }
  // The timer's copy is the reference that enforces the delay. With a delay of 5 s and a call that
  // runs for 30 s, the timer lets go at 5 s and Dispose runs at 30 s.
  time.after(delay, [inst]() mutable { inst.reset(); });
}

class StandardManager : public InstanceManager {
 public:
  StandardManager(std::shared_ptr<InstanceProvider> p, std::chrono::milliseconds ttl, Timekeeper time)
      : provider_(std::move(p)), dispose_ttl_(ttl), time_(std::move(time)) {}

  core::Result<InstancePtr> Get(const core::Context& ctx, const PluginContext& pc) override {
    auto key = provider_->GetKey(ctx, pc);
    if (!key.ok()) return key.error();
    // Must be declared before the read and write guards: locals are destroyed in reverse order, so
    // the mutex is unlocked before the Ref can erase the entry that contains it.
    auto lock = locker_.Acquire(*key);
    {
      std::shared_lock<std::shared_mutex> read(lock->mu());
      if (auto cached = Lookup(*key); cached && !provider_->NeedsUpdate(ctx, pc, *cached))
        return cached->instance;
    }
    std::unique_lock<std::shared_mutex> write(lock->mu());
    // A shared_mutex can't be upgraded, so the shared lock was given up first. Another caller may
    // have built the instance in between, and without this second check it would be built twice.
    if (auto cached = Lookup(*key); cached && !provider_->NeedsUpdate(ctx, pc, *cached))
      return cached->instance;
    auto inst = provider_->NewInstance(ctx, pc);
    // The cache is untouched so far, so a failed build leaves the old entry in place and the next
    // Get tries again.
    if (!inst.ok()) return inst.error();
    InstancePtr managed = Managed(*inst);
    InstancePtr old;
    {
      std::lock_guard<std::mutex> g(cache_mu_);
      auto& slot = cache_[*key];
      // Moved out before the slot is overwritten; otherwise the assignment could drop the last
      // reference and run Dispose at once, under cache_mu_ and without the delay.
      old = std::move(slot.instance);
      slot = CachedInstance{pc, managed};
    }
    ActiveInstances().Increment();
    Retire(std::move(old), dispose_ttl_, time_);
    return managed;
  }

 private:
  // Returns a copy, so the caller can run NeedsUpdate without holding cache_mu_, and the instance
  // stays alive meanwhile.
  std::optional<CachedInstance> Lookup(const std::string& key) {
    std::lock_guard<std::mutex> g(cache_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<InstanceProvider> provider_;
  std::chrono::milliseconds dispose_ttl_;
  Timekeeper time_;
  Locker locker_;
  std::mutex cache_mu_;
  std::map<std::string, CachedInstance> cache_;
};

class TTLManager : public InstanceManager, public std::enable_shared_from_this<TTLManager> {
 public:
  TTLManager(std::shared_ptr<InstanceProvider> p, std::chrono::milliseconds ttl, TTLOptions opts)
      : provider_(std::move(p)), dispose_ttl_(ttl), opts_(opts) {}

  // Each run schedules the next. The weak pointer keeps the timer from prolonging the manager's
  // life, and the chain ends once the manager is gone. shared_from_this needs an owning
  // shared_ptr, so this can't be called from the constructor.
  void StartCleanup() {
    std::weak_ptr<TTLManager> weak = shared_from_this();
    opts_.time.after(opts_.cleanup_interval, [weak] {
      if (auto m = weak.lock()) {
        m->Cleanup();
        m->StartCleanup();
      }
    });
  }

  core::Result<InstancePtr> Get(const core::Context& ctx, const PluginContext& pc) override {
    auto key = provider_->GetKey(ctx, pc);
    if (!key.ok()) return key.error();
    auto lock = locker_.Acquire(*key);
    {
      std::shared_lock<std::shared_mutex> read(lock->mu());
      if (auto inst = Fresh(ctx, pc, *key)) return inst;
    }
    std::unique_lock<std::shared_mutex> write(lock->mu());
    if (auto inst = Fresh(ctx, pc, *key)) return inst;
    // Evicts an outdated entry, or an expired one that Cleanup hasn't reached. Unlike in
    // StandardManager this comes before the build, so a failed build leaves the key empty.
    Delete(*key);
    auto inst = provider_->NewInstance(ctx, pc);
    if (!inst.ok()) return inst.error();
    InstancePtr managed = Managed(*inst);
    {
      std::lock_guard<std::mutex> g(mu_);
      entries_[*key] = Entry{CachedInstance{pc, managed}, opts_.time.now() + opts_.expiry};
    }
    ActiveInstances().Increment();
    return managed;
  }

  // Takes no key locks, only mu_. Expired entries are moved to a list first, so logging and
  // retiring happen after mu_ is released.
  void Cleanup() {
    std::vector<std::pair<std::string, InstancePtr>> evicted;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto now = opts_.time.now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        // The exact complement of the test in Fresh: at the moment of expiry an entry is no longer
        // served and may be removed.
        if (it->second.expires <= now) {
          evicted.emplace_back(it->first, it->second.cached.instance);
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [k, inst] : evicted) OnEvicted(k, std::move(inst));
  }

 private:
  struct Entry {
    CachedInstance cached;
    core::SteadyTime expires;
  };

  // A live, up-to-date entry; storing it again restarts its expiry.
  InstancePtr Fresh(const core::Context& ctx, const PluginContext& pc, const std::string& key) {
    std::optional<CachedInstance> cached;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.expires > opts_.time.now()) cached = it->second.cached;
    }
    if (!cached || provider_->NeedsUpdate(ctx, pc, *cached)) return nullptr;
    // mu_ was released during NeedsUpdate, so Cleanup may have removed the entry; the key is
    // looked up again, and the copy still keeps the instance usable. With an expiry of one hour, a
    // hit at 10:40 moves the deadline to 11:40.
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second.expires = opts_.time.now() + opts_.expiry;
    return cached->instance;
  }

  void Delete(const std::string& key) {
    InstancePtr inst;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      inst = it->second.cached.instance;
      entries_.erase(it);
    }
    OnEvicted(key, std::move(inst));
  }

  void OnEvicted(const std::string& key, InstancePtr inst) {
    log::DefaultLogger().Debug("Evicted instance", {"key", key});
    Retire(std::move(inst), dispose_ttl_, opts_.time);
  }

  std::shared_ptr<InstanceProvider> provider_;
  std::chrono::milliseconds dispose_ttl_;
  TTLOptions opts_;
  Locker locker_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The two managers have separate caches, so a key used both with and without the toggle gets an
// instance in each.
class ManagerWrapper : public InstanceManager {
 public:
  ManagerWrapper(std::shared_ptr<InstanceProvider> p, std::chrono::milliseconds ttl)
      : provider_(p), dispose_ttl_(ttl), standard_(NewStandardManager(p, ttl)) {}

  core::Result<InstancePtr> Get(const core::Context& ctx, const PluginContext& pc) override {
    if (pc.VistrelConfig && pc.VistrelConfig->FeatureToggles().IsEnabled("ttlPluginInstanceManager")) {
      // Builds the TTL manager, with its cleanup timer, only when a call first needs it.
      // Concurrent first callers wait here, so ttl_ is set before it is read.
      std::call_once(ttl_once_, [&] { ttl_ = NewTTLManager(provider_, dispose_ttl_, TTLOptions{}); });
      return ttl_->Get(ctx, pc);
    }
    return standard_->Get(ctx, pc);
  }

 private:
  std::shared_ptr<InstanceProvider> provider_;
  std::chrono::milliseconds dispose_ttl_;
  std::shared_ptr<InstanceManager> standard_;
  std::once_flag ttl_once_;
  std::shared_ptr<InstanceManager> ttl_;
};

class DataSourceProvider : public InstanceProvider {
 public:
  explicit DataSourceProvider(InstanceFactoryFunc f) : factory_(std::move(f)) {}

  core::Result<std::string> GetKey(const core::Context& ctx, const PluginContext& pc) override {
    if (!pc.DataSourceInstanceSettings) return core::NewError("data source instance settings cannot be nil");
    if (TenantIDFromContext(ctx).empty()) {
      log::DefaultLogger().FromContext(ctx).Debug(
          "Missing tenantID in context",
          {"namespace", pc.Namespace, "dsUid", pc.DataSourceInstanceSettings->UID});
    }
    return KeyOf(ctx, pc);
  }

  // ID 7, UID "abc", proxy hash "h1", namespace "ns" and tenant "t1" give "t1#7#abc#h1#ns". An
  // empty tenant or namespace is left out with its separator, while an empty proxy hash keeps its
  // '#'. A changed proxy hash thus leads to another entry, not to an update of this one.
  static std::string KeyOf(const core::Context& ctx, const PluginContext& pc) {
    if (!pc.DataSourceInstanceSettings) return std::string();
    const auto& ds = *pc.DataSourceInstanceSettings;
    std::string proxy_hash = pc.VistrelConfig ? pc.VistrelConfig->ProxyHash() : std::string();
    std::string key = std::to_string(ds.ID) + "#" + ds.UID + "#" + proxy_hash;
    if (!pc.Namespace.empty()) key += "#" + pc.Namespace;
    std::string tenant = TenantIDFromContext(ctx);
    return tenant.empty() ? key : tenant + "#" + key;
  }

  bool NeedsUpdate(const core::Context& ctx, const PluginContext& pc, const CachedInstance& cached) override {
    const auto* old_ds = cached.PluginContext.DataSourceInstanceSettings.get();
    const auto* new_ds = pc.DataSourceInstanceSettings.get();
    // With both present, a differing timestamp in either direction counts as a change. Otherwise
    // the pointers are compared, so two nulls are equal and a single null is a change.
    bool settings_changed = old_ds && new_ds ? old_ds->Updated != new_ds->Updated : old_ds != new_ds;
    bool config_changed = !config::Equal(cached.PluginContext.VistrelConfig.get(), pc.VistrelConfig.get());
    if (!settings_changed && !config_changed) return false;
    auto logger = log::DefaultLogger().FromContext(ctx);
    std::string key = KeyOf(ctx, pc);
    if (settings_changed)
      logger.Debug("Datasource instance needs update: datasource settings changed", {"key", key});
    if (config_changed) {
      logger.Debug("Datasource instance needs update: config changed",
                   {"key", key, "diff",
                    config::Diff(cached.PluginContext.VistrelConfig.get(), pc.VistrelConfig.get())});
    }
    return true;
  }

  core::Result<InstancePtr> NewInstance(const core::Context& ctx, const PluginContext& pc) override {
    InstancesCreated().Increment();
    log::DefaultLogger().FromContext(ctx).Debug("Datasource instance created", {"key", KeyOf(ctx, pc)});
    // Needs non-null settings, which the managers ensure by calling GetKey first. The factory gets
    // a reference to this local copy, so it must not keep that reference after returning.
    DataSourceInstanceSettings copy = *pc.DataSourceInstanceSettings;
    return factory_(ctx, copy);
  }

 private:
  InstanceFactoryFunc factory_;
};

}  // namespace

Timekeeper Timekeeper::Process() {
  return Timekeeper{[] { return core::SteadyClock::now(); },
                    [](std::chrono::milliseconds delay, std::function<void()> fn) {
                      core::Timer::Instance().ScheduleAt(core::SteadyClock::now() + delay, std::move(fn));
                    }};
}

// fn is checked first, so an empty one doesn't cause a build. The local result holds a reference
// until fn returns, which puts off disposal if the instance is replaced meanwhile.
core::Error InstanceManager::Do(const core::Context& ctx, const PluginContext& pc,
                                const std::function<void(InstancePtr)>& fn) {
  if (!fn) return core::NewError("fn cannot be nil");
  auto inst = Get(ctx, pc);
  if (!inst.ok()) return inst.error();
  fn(*inst);
  return core::Error();
}

std::shared_ptr<InstanceManager> NewStandardManager(std::shared_ptr<InstanceProvider> provider,
                                                    std::chrono::milliseconds dispose_ttl, Timekeeper time) {
  ActiveInstances();
  return std::make_shared<StandardManager>(std::move(provider), dispose_ttl, std::move(time));
}

std::shared_ptr<InstanceManager> NewTTLManager(std::shared_ptr<InstanceProvider> provider,
                                               std::chrono::milliseconds dispose_ttl, TTLOptions opts) {
  ActiveInstances();
  auto m = std::make_shared<TTLManager>(std::move(provider), dispose_ttl, opts);
  // Runs only after make_shared, since StartCleanup relies on shared_from_this.
  m->StartCleanup();
  return m;
}

std::shared_ptr<InstanceManager> New(std::shared_ptr<InstanceProvider> provider,
                                     std::chrono::milliseconds dispose_ttl) {
  return std::make_shared<ManagerWrapper>(std::move(provider), dispose_ttl);
}

std::shared_ptr<InstanceProvider> NewDataSourceInstanceProvider(InstanceFactoryFunc factory) {
  // Registers the counter up front, so it is exported at zero before the first instance.
  InstancesCreated();
  return std::make_shared<DataSourceProvider>(std::move(factory));
}

}  // namespace sdk::backend::instancemgmt
