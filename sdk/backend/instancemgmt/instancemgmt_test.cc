/*
 * Checks that the instance managers build one instance per key, replace it when the settings or
 * the configuration change, and dispose of the old one only once a delay has passed and nobody
 * holds it. Fixture supplies a factory that counts builds and disposals, Ctx makes the plugin
 * context a lookup works from, and ManualTime replaces the clock where exact delays matter. The
 * tests declare Fixture and ManualTime before the manager, because instances and timers point back
 * into them and must not outlive them.
 */
#include "sdk/backend/instancemgmt/instancemgmt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "sdk/backend/log/log.h"
#include "sdk/backend/metadata.h"

namespace sdk::backend::instancemgmt {
namespace {

// Counts disposals through a borrowed pointer, so the counter has to outlive the instance.
struct Disposable : Instance, InstanceDisposer {
  explicit Disposable(std::atomic<int>* d) : disposed(d) {}
  void Dispose() override { (*disposed)++; }
  std::atomic<int>* disposed;
};

struct Fixture {
  std::atomic<int> created{0};
  std::atomic<int> disposed{0};
  std::atomic<bool> fail{false};
  InstanceFactoryFunc Factory() {
    return [this](const core::Context&, const DataSourceInstanceSettings&) -> core::Result<InstancePtr> {
      // Checked before the count, so created holds only builds that succeeded.
      if (fail) return core::NewError("factory failed");
      created++;
      // The pause keeps a build open long enough for concurrent callers to arrive during it; a
      // second build would then show up in created.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return InstancePtr(std::make_shared<Disposable>(&disposed));
    };
  }
};

// The id and UID are fixed, so two contexts share a key unless the tenant or namespace differs;
// updated_ms and cfg are what a test varies to make a cached instance outdated.
PluginContext Ctx(std::int64_t updated_ms, std::map<std::string, std::string> cfg = {}) {
  PluginContext pc;
  auto ds = std::make_shared<DataSourceInstanceSettings>();
  ds->ID = 1;
  ds->UID = "uid";
  ds->Updated = TimeFromMillis(updated_ms);
  pc.DataSourceInstanceSettings = ds;
  pc.VistrelConfig = std::make_shared<const config::VistrelCfg>(std::move(cfg));
  return pc;
}

// A clock the test moves: timers run on the test's thread as it passes them.
struct ManualTime {
  std::mutex mu;
  core::SteadyTime now{std::chrono::hours(1)};
  // Sorted by due time, so begin() is the next timer; a multimap because two timers may fall due
  // at the same moment.
  std::multimap<core::SteadyTime, std::function<void()>> due;

  Timekeeper Keeper() {
    return Timekeeper{[this] {
                        std::lock_guard<std::mutex> lock(mu);
                        return now;
                      },
                      [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                        std::lock_guard<std::mutex> lock(mu);
                        // Nothing runs here, not even with a zero delay: the function waits for
                        // the next Advance.
                        due.emplace(now + delay, std::move(fn));
                      }};
  }
  void Advance(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    now += d;
    // A timer due exactly now runs too: steps of 99 ms and 1 ms fire a 100 ms timer on the second.
    // The queue is looked at afresh after each callback, so a timer that a callback adds can run
    // in the same Advance; its delay counts from the end of the step, as now has already moved.
    while (!due.empty() && due.begin()->first <= now) {
      auto fn = std::move(due.begin()->second);
      due.erase(due.begin());
      // The callback may ask for the time or set another timer, and both lock mu, which is not
      // recursive. The entry is moved out and erased first, so no iterator is held while unlocked.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

TEST(InstanceManager, OneInstanceUnderConcurrentFirstCalls) {
  Fixture f;
  auto im = New(NewDataSourceInstanceProvider(f.Factory()), std::chrono::milliseconds(50));
  std::vector<InstancePtr> got(100);
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; i++) {
    // Each thread writes only its own slot of a vector sized beforehand, so got needs no lock; it
    // is read after the joins.
    threads.emplace_back([&, i] { got[i] = *im->Get(core::Context(), Ctx(1000)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.created.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
}

TEST(InstanceManager, ReplacementDisposesAfterDelayAndLastUser) {
  Fixture f;
  std::vector<std::string> lines;
  std::mutex mu;
  // This writer refers to locals of the test, so a writer that does nothing replaces it before
  // they go away.
  log::SetDefaultWriter([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  ManualTime time;
  auto im = NewStandardManager(NewDataSourceInstanceProvider(f.Factory()), std::chrono::milliseconds(100),
                               time.Keeper());
  InstancePtr first = *im->Get(core::Context(), Ctx(1000));
  // Same key but a newer Updated, which makes the manager build a replacement and leaves the first
  // instance to be disposed of.
  InstancePtr second = *im->Get(core::Context(), Ctx(2000));
  EXPECT_NE(first.get(), second.get());
  time.Advance(std::chrono::milliseconds(99));
  // Takes a second reference before first lets go, so the old instance stays in use throughout.
  InstancePtr last_user = first;
  first.reset();
  EXPECT_EQ(f.disposed.load(), 0) << "replaced, but the delay has not passed";
  // Completes the 100 ms. The manager's wait is over, and disposal now hangs on last_user alone.
  time.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.disposed.load(), 0) << "a call still holds the old instance";
  last_user.reset();
  EXPECT_EQ(f.disposed.load(), 1);

  // A configuration change rebuilds and says which key changed.
  InstancePtr third = *im->Get(core::Context(), Ctx(2000, {{"VL_RESPONSE_LIMIT", "5"}}));
  EXPECT_NE(third.get(), second.get());
  bool logged = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find("Datasource instance needs update: config changed") != std::string::npos &&
          l.find("\"diff\":[\"VL_RESPONSE_LIMIT\"]") != std::string::npos) {
        logged = true;
      }
    }
  }
  EXPECT_TRUE(logged);
  log::SetDefaultWriter([](std::string_view) {});

  // A failing factory keeps the previous instance in place.
  f.fail = true;
  // Updated 3000 forces a rebuild, which fails. The lookup with 2000 below can return third only
  // if the failed build left it cached.
  EXPECT_EQ(im->Get(core::Context(), Ctx(3000, {{"VL_RESPONSE_LIMIT", "5"}})).error().message(),
            "factory failed");
  f.fail = false;
  EXPECT_EQ(im->Get(core::Context(), Ctx(2000, {{"VL_RESPONSE_LIMIT", "5"}}))->get(), third.get());
}

TEST(InstanceManager, KeysSeparateTenantsAndNamespaces) {
  Fixture f;
  auto provider = NewDataSourceInstanceProvider(f.Factory());
  PluginContext pc = Ctx(1);
  // The key is id, UID and namespace, with the tenant in front when there is one; without a
  // namespace it ends in a single '#'.
  EXPECT_EQ(*provider->GetKey(core::Context(), pc), "1#uid#");
  pc.Namespace = "ns";
  EXPECT_EQ(*provider->GetKey(core::Context(), pc), "1#uid##ns");
  EXPECT_EQ(*provider->GetKey(WithTenantID(core::Context(), "t1"), pc), "t1#1#uid##ns");
  PluginContext none;
  EXPECT_EQ(provider->GetKey(core::Context(), none).error().message(),
            "data source instance settings cannot be nil");
  auto im = New(provider);
  // Get passes on the error from GetKey unchanged.
  EXPECT_EQ(im->Get(core::Context(), none).error().message(), "data source instance settings cannot be nil");
  EXPECT_EQ(im->Do(core::Context(), pc, nullptr).message(), "fn cannot be nil");
  InstancePtr a = *im->Get(WithTenantID(core::Context(), "t1"), Ctx(1));
  InstancePtr b = *im->Get(WithTenantID(core::Context(), "t2"), Ctx(1));
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(f.created.load(), 2);
}

// Expiry is 100 ms after the last use, cleanup is set to 50 ms and disposal waits 20 ms more. Uses
// at 0 and 60 put the expiry at 160, so the step to 120 keeps the instance, the step to 180 evicts
// it and the one to 200 disposes of it.
TEST(InstanceManager, TTLManagerEvictsIdleInstances) {
  Fixture f;
  ManualTime time;
  TTLOptions opts{std::chrono::milliseconds(100), std::chrono::milliseconds(50), time.Keeper()};
  auto im = NewTTLManager(NewDataSourceInstanceProvider(f.Factory()), std::chrono::milliseconds(20), opts);
  // Only the address is kept; holding an InstancePtr would put off the disposal the test waits
  // for.
  const void* first = im->Get(core::Context(), Ctx(1))->get();
  time.Advance(std::chrono::milliseconds(60));
  EXPECT_EQ(im->Get(core::Context(), Ctx(1))->get(), first) << "a use restarts the expiry";
  time.Advance(std::chrono::milliseconds(60));
  EXPECT_EQ(f.disposed.load(), 0) << "used 60 ms ago: still fresh at the cleanup";
  time.Advance(std::chrono::milliseconds(60));
  EXPECT_EQ(f.disposed.load(), 0) << "evicted at the cleanup after its expiry, disposed only after the delay";
  time.Advance(std::chrono::milliseconds(20));
  EXPECT_EQ(f.disposed.load(), 1);
  (void)im->Get(core::Context(), Ctx(1));
  EXPECT_EQ(f.created.load(), 2);
  // The wrapper picks the TTL manager from the toggle.
  Fixture g;
  auto wrapper = New(NewDataSourceInstanceProvider(g.Factory()));
  auto cfg =
      std::map<std::string, std::string>{{"VL_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}};
  InstancePtr x = *wrapper->Get(core::Context(), Ctx(1, cfg));
  EXPECT_EQ(wrapper->Get(core::Context(), Ctx(1, cfg))->get(), x.get());
  EXPECT_NE(wrapper->Get(core::Context(), Ctx(1))->get(), x.get()) << "the two managers keep separate caches";
}

}  // namespace
}  // namespace sdk::backend::instancemgmt
