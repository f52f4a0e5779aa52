#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "sdk/backend/call_info.h"
#include "sdk/datasource/instance_provider.h"
#include "sdk/instancemgmt/locker.h"
#include "sdk/instancemgmt/selecting_manager.h"
#include "sdk/instancemgmt/standard_manager.h"
#include "sdk/instancemgmt/ttl_manager.h"
#include "tests/support/log_capture.h"

namespace kv::sdk::instancemgmt {
namespace {

using backend::DataSourceInstanceSettings;
using backend::PluginContext;
using namespace std::chrono_literals;

// An instance that reports when it is disposed.
class TestInstance : public Instance, public InstanceDisposer {
 public:
  explicit TestInstance(DataSourceInstanceSettings s) : settings(std::move(s)) {}
  void Dispose() override {
    if (disposals.fetch_add(1) == 0) disposed.set_value();
  }
  DataSourceInstanceSettings settings;
  std::atomic<int> disposals{0};
  std::promise<void> disposed;
};

// Builds TestInstances; can be told to fail or to hold a build until released.
struct Factory {
  std::atomic<int> builds{0};
  std::atomic<bool> fail{false};
  std::string hold_uid;  // builds of this UID wait for `release`
  std::shared_future<void> release;
  std::promise<void> holding;

  datasource::InstanceFactoryFunc Func() {
    return [this](const Context&, const DataSourceInstanceSettings& s) -> Result<InstancePtr> {
      ++builds;
      if (!hold_uid.empty() && s.UID == hold_uid) {
        holding.set_value();
        release.wait();
      }
      if (fail) return Fail("bad settings");
      std::this_thread::sleep_for(5ms);  // widen the window for concurrent callers
      return std::make_shared<TestInstance>(s);
    };
  }
};

PluginContext DS(int64_t id, std::string uid, int64_t updated_ms = 1000) {
  PluginContext p;
  p.OrgID = 1;
  p.PluginID = "korvane-azure-monitor-datasource";
  DataSourceInstanceSettings s;
  s.ID = id;
  s.UID = std::move(uid);
  s.Name = "Azure";
  s.Updated = backend::Time(std::chrono::milliseconds(updated_ms));
  p.DataSourceInstanceSettings = s;
  return p;
}

struct Fixture {
  std::shared_ptr<test::LogCapture> sink = std::make_shared<test::LogCapture>();
  Factory factory;
  std::shared_ptr<datasource::InstanceProvider> provider =
      std::make_shared<datasource::InstanceProvider>(factory.Func(), log::Logger(sink));
  DelayedRunner runner;
};

config::KorvaneCfg Cfg(std::map<std::string, std::string> m) { return config::KorvaneCfg(std::move(m)); }

// The gauge drops just after an instance's disposal, on the runner thread.
bool GaugeSettlesAt(double want) {
  for (int i = 0; i < 1000 && ActiveInstances().Value() != want; ++i) std::this_thread::sleep_for(10ms);
  return ActiveInstances().Value() == want;
}

TestInstance* As(const InstancePtr& p) { return dynamic_cast<TestInstance*>(p.get()); }

TEST(InstanceKey, ComposedFromSettingsProxyNamespaceAndTenant) {
  Fixture f;
  const std::string proxy_key = "-----BEGIN PRIVATE KEY-----\nYWJjZGVm\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string tenant;
    std::string ns;
    bool proxy;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "", "", false, "7#uid-a#"},
      {"namespace", "", "stacks-12", false, "7#uid-a##stacks-12"},
      {"tenant", "t1", "", false, "t1#7#uid-a#"},
      {"proxy key fingerprint", "t1", "ns", true, "t1#7#uid-a#ZGVm#ns"},
  };
  for (const Case& c : cases) {
    PluginContext p = DS(7, "uid-a");
    p.Namespace = c.ns;
    if (c.proxy) {
      p.KorvaneConfig = Cfg({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", proxy_key}});
    }
    Context ctx = Context::Background();
    if (!c.tenant.empty()) ctx = backend::WithTenantID(ctx, c.tenant);
    auto key = f.provider->GetKey(ctx, p);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(*key, c.want) << c.name;
  }
  EXPECT_EQ(f.sink->Matching("Missing tenantID in context").size(), 2u);

  PluginContext none;
  auto err = f.provider->GetKey(Context::Background(), none);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "data source instance settings cannot be nil");
}

TEST(StandardManager, ConcurrentFirstCallsBuildOnce) {
  Fixture f;
  StandardManager m(f.provider, 0s, f.runner);
  const double created = DatasourceInstancesCreated().Value();
  const double active = ActiveInstances().Value();
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<std::future<InstancePtr>> got;
  for (int i = 0; i < kCallers; ++i) {
    got.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      auto r = m.Get(Context::Background(), DS(1, "a"));
      return r ? *r : nullptr;
    }));
  }
  InstancePtr first = got[0].get();
  ASSERT_NE(first, nullptr);
  for (int i = 1; i < kCallers; ++i) EXPECT_EQ(got[i].get(), first);
  EXPECT_EQ(f.factory.builds, 1);
  EXPECT_EQ(DatasourceInstancesCreated().Value(), created + 1);
  EXPECT_TRUE(GaugeSettlesAt(active + 1));
  EXPECT_EQ(f.sink->Matching("Datasource instance created").size(), 1u);
}

TEST(StandardManager, NewerUpdatedTimeReplacesOtherChangesDoNot) {
  Fixture f;
  StandardManager m(f.provider, 0s, f.runner);
  const double active = ActiveInstances().Value();
  InstancePtr v1 = *m.Get(Context::Background(), DS(1, "a", 1000));

  PluginContext renamed = DS(1, "a", 1000);
  renamed.DataSourceInstanceSettings.Mutable().Name = "renamed";
  renamed.DataSourceInstanceSettings.Mutable().DecryptedSecureJSONData["clientSecret"] = "new";
  EXPECT_EQ(*m.Get(Context::Background(), renamed), v1);

  InstancePtr v2 = *m.Get(Context::Background(), DS(1, "a", 2000));
  ASSERT_NE(v2, v1);
  EXPECT_EQ(As(v2)->settings.Updated, backend::Time(2000ms));
  EXPECT_EQ(f.factory.builds, 2);
  // The old instance is disposed once, on the delay timer; the gauge shows one instance.
  ASSERT_EQ(As(v1)->disposed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(As(v1)->disposals, 1);
  EXPECT_TRUE(GaugeSettlesAt(active + 1));
  // Both look-ups (under the read and the write lock) see the change.
  auto lines = f.sink->Matching("Datasource instance needs update: datasource settings changed");
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_NE(l.find(R"("key":"1#a#")"), std::string::npos) << l;
  EXPECT_TRUE(f.sink->Matching("config changed").empty());
}

TEST(StandardManager, TenantsGetSeparateInstances) {
  Fixture f;
  StandardManager m(f.provider, 0s, f.runner);
  const Context t1 = backend::WithTenantID(Context::Background(), "tenant-1");
  const Context t2 = backend::WithTenantID(Context::Background(), "tenant-2");
  InstancePtr a = *m.Get(t1, DS(1, "a"));
  InstancePtr b = *m.Get(t2, DS(1, "a"));
  EXPECT_NE(a, b);
  EXPECT_EQ(*m.Get(t1, DS(1, "a")), a);
  EXPECT_EQ(*m.Get(t2, DS(1, "a")), b);
  EXPECT_EQ(f.factory.builds, 2);
}

TEST(StandardManager, ConfigurationChangeReplacesAndNamesTheDifference) {
  Fixture f;
  StandardManager m(f.provider, 0s, f.runner);
  PluginContext p = DS(1, "a");
  p.KorvaneConfig = Cfg({{"KV_RESPONSE_LIMIT", "10"}});
  InstancePtr v1 = *m.Get(Context::Background(), p);
  PluginContext same = DS(1, "a");
  same.KorvaneConfig = Cfg({{"KV_RESPONSE_LIMIT", "10"}});
  EXPECT_EQ(*m.Get(Context::Background(), same), v1);

  PluginContext more = DS(1, "a");
  more.KorvaneConfig = Cfg({{"KV_RESPONSE_LIMIT", "10"}, {"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "x"}});
  InstancePtr v2 = *m.Get(Context::Background(), more);
  EXPECT_NE(v2, v1);
  auto lines = f.sink->Matching("Datasource instance needs update: config changed");
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_NE(l.find(R"("diff":["KV_INSTANCE_FEATURE_TOGGLES_ENABLE"])"), std::string::npos) << l;
  }
  EXPECT_TRUE(f.sink->Matching("datasource settings changed").empty());

  // A configuration that disappears altogether is a change too.
  InstancePtr v3 = *m.Get(Context::Background(), DS(1, "a"));
  EXPECT_NE(v3, v2);
  EXPECT_EQ(f.factory.builds, 3);
}

TEST(StandardManager, FactoryErrorsAreNotCachedAndStaleInstancesRetireOnce) {
  Fixture f;
  StandardManager m(f.provider, 0s, f.runner);
  const double active = ActiveInstances().Value();
  f.factory.fail = true;
  for (int i = 0; i < 2; ++i) {
    auto r = m.Get(Context::Background(), DS(1, "a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bad settings");
  }
  EXPECT_EQ(f.factory.builds, 2);
  EXPECT_TRUE(GaugeSettlesAt(active));

  f.factory.fail = false;
  InstancePtr v1 = *m.Get(Context::Background(), DS(1, "a", 1000));
  // Newer settings that cannot be built: every call retries, the old
  // instance is neither handed out nor retired yet.
  f.factory.fail = true;
  EXPECT_FALSE(m.Get(Context::Background(), DS(1, "a", 2000)));
  EXPECT_FALSE(m.Get(Context::Background(), DS(1, "a", 2000)));
  EXPECT_EQ(As(v1)->disposals, 0);
  EXPECT_TRUE(GaugeSettlesAt(active + 1));

  f.factory.fail = false;
  InstancePtr v2 = *m.Get(Context::Background(), DS(1, "a", 2000));
  EXPECT_NE(v2, v1);
  ASSERT_EQ(As(v1)->disposed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(As(v1)->disposals, 1);
  EXPECT_TRUE(GaugeSettlesAt(active + 1));
}

TEST(StandardManager, BuildingOneKeyNeverBlocksAnother) {
  Fixture f;
  std::promise<void> release;
  f.factory.hold_uid = "slow";
  f.factory.release = release.get_future().share();
  StandardManager m(f.provider, 0s, f.runner);
  auto slow = std::async(std::launch::async, [&] { return m.Get(Context::Background(), DS(1, "slow")); });
  ASSERT_EQ(f.factory.holding.get_future().wait_for(10s), std::future_status::ready);
  auto fast = std::async(std::launch::async, [&] { return m.Get(Context::Background(), DS(2, "fast")); });
  EXPECT_EQ(fast.wait_for(10s), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(slow.get());
  EXPECT_TRUE(fast.get());
}

TEST(TTLManager, IdleInstancesExpireAndAreEvicted) {
  Fixture f;
  std::atomic<int64_t> now_min{0};
  TTLOptions o;
  o.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::minutes(now_min.load())); };
  o.dispose_delay = 0s;
  o.logger = log::Logger(f.sink);
  const double active = ActiveInstances().Value();
  TTLManager m(f.provider, o, f.runner);

  InstancePtr v1 = *m.Get(Context::Background(), DS(1, "a"));
  now_min = 59;
  EXPECT_EQ(*m.Get(Context::Background(), DS(1, "a")), v1);
  now_min = 118;  // 59 minutes after the last use: the hour restarted then
  EXPECT_EQ(*m.Get(Context::Background(), DS(1, "a")), v1);
  now_min = 179;  // 61 minutes idle
  InstancePtr v2 = *m.Get(Context::Background(), DS(1, "a"));
  EXPECT_NE(v2, v1);
  ASSERT_EQ(As(v1)->disposed.get_future().wait_for(10s), std::future_status::ready);
  auto evicted = f.sink->Matching("Evicted instance");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_NE(evicted[0].find(R"("key":"1#a#")"), std::string::npos);

  // The sweep drops what nobody used for an hour.
  now_min = 300;
  m.DeleteExpired();
  ASSERT_EQ(As(v2)->disposed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.sink->Matching("Evicted instance").size(), 2u);
  EXPECT_TRUE(GaugeSettlesAt(active));
}

TEST(SelectingManager, ToggleChoosesTheCachePerCall) {
  Fixture f;
  int ttl_built = 0;
  SelectingManager m(f.provider, std::make_shared<StandardManager>(f.provider, 0s, f.runner),
                     [&](InstanceProviderPtr p) {
                       ++ttl_built;
                       return std::make_shared<TTLManager>(std::move(p));
                     });
  PluginContext plain = DS(1, "a");
  PluginContext ttl = DS(1, "a");
  ttl.KorvaneConfig = Cfg({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}});
  PluginContext other_toggle = DS(1, "a");
  other_toggle.KorvaneConfig = Cfg({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", " ttlPluginInstanceManager"}});

  InstancePtr s1 = *m.Get(Context::Background(), plain);
  InstancePtr t1 = *m.Get(Context::Background(), ttl);
  EXPECT_NE(s1, t1);
  EXPECT_EQ(*m.Get(Context::Background(), plain), s1);  // the standard cache was untouched
  EXPECT_EQ(*m.Get(Context::Background(), ttl), t1);
  EXPECT_EQ(ttl_built, 1);
  // A toggle name with a leading blank is another name: the standard cache serves it.
  InstancePtr s2 = *m.Get(Context::Background(), other_toggle);
  EXPECT_NE(s2, t1);
  EXPECT_EQ(f.factory.builds, 3);
}

TEST(InstanceManager, DoAndProgrammingErrors) {
  Fixture f;
  StandardManager m(f.provider, 0s, f.runner);
  InstancePtr seen;
  ASSERT_TRUE(m.Do(Context::Background(), DS(1, "a"), [&](const InstancePtr& i) { seen = i; }));
  EXPECT_EQ(seen, *m.Get(Context::Background(), DS(1, "a")));
  EXPECT_FALSE(m.Do(Context::Background(), PluginContext{}, [&](const InstancePtr&) { FAIL(); }));
  try {
    (void)m.Do(Context::Background(), DS(1, "a"), nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "fn cannot be nil");
  }
  Locker locker;
  try {
    locker.Unlock("never");
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "lock for key 'never' not initialized");
  }
}

}  // namespace
}  // namespace kv::sdk::instancemgmt
