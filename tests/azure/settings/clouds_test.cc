/*
 * Checks how Azure clouds are looked up by name, how custom ones are read from JSON, and which
 * cloud is the default. SetCustomClouds stores the parsed list and its text in an AzureSettings,
 * and GetCloud searches the built-in clouds before that list. Each test owns its settings, so no
 * custom cloud passes from one test to another.
 */
#include "azure/settings/clouds.h"

#include <gtest/gtest.h>

namespace kv::azure::settings {
namespace {

TEST(Clouds, BuiltinCatalogue) {
  struct Case {
    std::string name, display, authority, resource_manager, log_analytics, portal, explorer_suffix;
  };
  const Case cases[] = {
      {"AzureCloud", "Azure", "https://login.microsoftonline.com/", "https://management.azure.com/",
       "https://api.loganalytics.io/", "https://portal.azure.com", ".kusto.windows.net"},
      {"AzureChinaCloud", "Azure China", "https://login.chinacloudapi.cn/", "https://management.chinacloudapi.cn/",
       "https://api.loganalytics.azure.cn/", "https://portal.azure.cn", ".kusto.chinacloudapi.cn"},
      {"AzureUSGovernment", "Azure US Government", "https://login.microsoftonline.us/",
       "https://management.usgovcloudapi.net/", "https://api.loganalytics.us/", "https://portal.azure.us",
       ".kusto.usgovcloudapi.net"},
  };
  // Holds no custom clouds, so each hit below comes from the built-in catalogue.
  const AzureSettings settings;
  for (const auto& c : cases) {
    auto cloud = GetCloud(settings, c.name);
    ASSERT_TRUE(cloud.has_value()) << c.name;
    EXPECT_EQ(cloud->DisplayName, c.display);
    EXPECT_EQ(cloud->AadAuthority, c.authority);
    EXPECT_EQ(cloud->Properties.at("resourceManager"), c.resource_manager);
    EXPECT_EQ(cloud->Properties.at("logAnalytics"), c.log_analytics);
    EXPECT_EQ(cloud->Properties.at("portal"), c.portal);
    EXPECT_EQ(cloud->Properties.at("azureDataExplorerSuffix"), c.explorer_suffix);
    // Four of the six properties are compared above; the count also catches one that is added or
    // dropped.
    EXPECT_EQ(cloud->Properties.size(), 6u) << "no built-in cloud carries a metrics data plane";
  }
  ASSERT_EQ(BuiltinClouds().size(), 3u);
  EXPECT_EQ(BuiltinClouds()[0].Name, "AzureCloud");
  EXPECT_EQ(BuiltinClouds()[2].Name, "AzureUSGovernment");
}

TEST(Clouds, CustomCloudsComeAfterTheBuiltinOnes) {
  AzureSettings s;
  // Keys match in any letter case: "NAME" and "aadauthority" fill Name and AadAuthority. The
  // unknown key "extra" is ignored.
  ASSERT_TRUE(SetCustomClouds(s, R"([
      {"name":"AzureCloud","aadAuthority":"https://shadow.localhost/"},
      {"NAME":"azurecloud","DisplayName":"Lower","aadauthority":"https://lower.localhost/",
       "properties":{"resourceManager":"https://arm.localhost/","portal":null},"extra":[1,2]}])"));

  // A custom cloud with a built-in name is accepted but not reached, since the built-in one is
  // found first.
  auto shadowed = GetCloud(s, "AzureCloud");
  ASSERT_TRUE(shadowed.has_value());
  EXPECT_EQ(shadowed->AadAuthority, "https://login.microsoftonline.com/");

  auto lower = GetCloud(s, "azurecloud");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->DisplayName, "Lower");
  EXPECT_EQ(lower->AadAuthority, "https://lower.localhost/");
  EXPECT_EQ(lower->Properties.at("resourceManager"), "https://arm.localhost/");
  // A null property is stored as an empty string; the key stays, or at() would throw.
  EXPECT_EQ(lower->Properties.at("portal"), "");

  // Names, unlike JSON keys, are compared with their case: "AzureCLOUD" is neither "AzureCloud"
  // nor "azurecloud".
  auto missing = GetCloud(s, "AzureCLOUD");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "the Azure cloud 'AzureCLOUD' is not supported");
}

TEST(Clouds, InvalidCustomCloudsLeaveTheListUnchanged) {
  AzureSettings s;
  const std::string good = R"([{"name":"Lab"}])";
  ASSERT_TRUE(SetCustomClouds(s, good));

  // Each message gives the JSON type found, the place and the type wanted. Clouds count from 0, so
  // the null after {"name":"a"} is cloud 1; the valid cloud before it is not kept either.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"Lab"})", "json: cannot unmarshal object into custom clouds of type array"},
      {R"([1])", "json: cannot unmarshal number into cloud 0 of type object"},
      {R"([{"name":"a"},null])", "json: cannot unmarshal null into cloud 1 of type object"},
      {R"([{"displayName":true}])", "json: cannot unmarshal boolean into \"displayName\" of cloud 0 of type string"},
      {R"([{"properties":[]}])", "json: cannot unmarshal array into \"properties\" of cloud 0 of type object"},
      {R"([{"properties":{"portal":1}}])", "json: cannot unmarshal number into property \"portal\" of cloud 0 of type string"},
  };
  for (const auto& [text, want] : cases) {
    auto st = SetCustomClouds(s, text);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_EQ(st.error().Message(), want);
    // The same settings go through all cases, so every failure must leave both the list and its
    // text as "Lab" set them.
    ASSERT_EQ(s.CustomCloudList.size(), 1u);
    EXPECT_EQ(s.CustomCloudList[0].Name, "Lab");
    EXPECT_EQ(s.CustomCloudListJSON, good);
  }
  auto syntax = SetCustomClouds(s, "[{");
  ASSERT_FALSE(syntax.has_value());
  // Positions count from 1: the text has two bytes, so its missing rest is reported at byte 3.
  EXPECT_EQ(syntax.error().Message(), "invalid JSON at byte 3") << "the reader's error, with nothing in front";

  // A replacement list takes the place of the old one.
  ASSERT_TRUE(SetCustomClouds(s, R"([{"name":"Other"},{"name":"Third"}])"));
  ASSERT_EQ(s.CustomCloudList.size(), 2u);
  EXPECT_FALSE(GetCloud(s, "Lab").has_value());
  EXPECT_TRUE(GetCloud(s, "Third").has_value());
}

// Without a choice the public cloud is the default; a cloud that is set is returned.
TEST(Clouds, DefaultCloud) {
  AzureSettings s;
  EXPECT_EQ(GetDefaultCloud(s), "AzureCloud");
  s.Cloud = "AzureChinaCloud";
  EXPECT_EQ(GetDefaultCloud(s), "AzureChinaCloud");
}

}  // namespace
}  // namespace kv::azure::settings
