#include "sdk/backend/shared_record.h"

#include <gtest/gtest.h>

#include "sdk/backend/call_context.h"
#include "sdk/backend/records.h"

namespace kv::sdk::backend {
namespace {

PluginContext withSettings() {
  PluginContext pc;
  pc.PluginID = "korvane-azure-monitor-datasource";
  pc.DataSourceInstanceSettings =
      DataSourceInstanceSettings{.ID = 1, .UID = "az-uid", .Name = "Azure Monitor", .JSONData = "{}"};
  return pc;
}

// The settings travel with every copy of the plugin context without being
// copied, and a change made through one holder is seen by no other.
TEST(SharedRecord, CopiesShareTheSettingsUntilOneChangesThem) {
  const PluginContext original = withSettings();
  PluginContext copy = original;
  const Context ctx = WithPluginContext(Context::Background(), original);
  EXPECT_EQ(&*copy.DataSourceInstanceSettings, &*original.DataSourceInstanceSettings);
  EXPECT_EQ(&*PluginContextFromContext(ctx)->DataSourceInstanceSettings, &*original.DataSourceInstanceSettings);

  copy.DataSourceInstanceSettings.Mutable().Name = "renamed";
  EXPECT_EQ(copy.DataSourceInstanceSettings->Name, "renamed");
  EXPECT_EQ(original.DataSourceInstanceSettings->Name, "Azure Monitor");
  EXPECT_EQ(PluginContextFromContext(ctx)->DataSourceInstanceSettings->Name, "Azure Monitor");

  // A holder of its own changes in place.
  const DataSourceInstanceSettings* own = &*copy.DataSourceInstanceSettings;
  copy.DataSourceInstanceSettings.Mutable().UID = "other";
  EXPECT_EQ(&*copy.DataSourceInstanceSettings, own);
}

TEST(SharedRecord, ReadsLikeAnOptional) {
  SharedRecord<DataSourceInstanceSettings> none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.has_value());
  EXPECT_THROW(none.value(), std::bad_optional_access);
  none.Mutable().UID = "made";  // an absent record is made, empty, to change
  ASSERT_TRUE(none);
  EXPECT_EQ(none->UID, "made");
  EXPECT_EQ(none->ID, 0);

  SharedRecord<DataSourceInstanceSettings> kept = none;
  none = std::nullopt;
  EXPECT_FALSE(none);
  ASSERT_TRUE(kept);  // the other holder still has it
  EXPECT_EQ(kept.value().UID, "made");
  kept.reset();
  EXPECT_FALSE(kept);
}

}  // namespace
}  // namespace kv::sdk::backend
