/*
 * Checks how a datasource's settings and secrets reach a request: read from a file, completed from
 * environment variables, and replaced or inherited by a query file. The fixture gives each test
 * its own directory and clears the one variable the tests share; the last test checks the matching
 * command-line rule without touching files.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hostsim/options.h"
#include "hostsim/query_commands.h"

namespace hostsim {
namespace {

class DatasourceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("hostsim-ds-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Failures needs HOSTSIM_TEST_SECRET unset, so the value another test sets must not outlive that
  // test in the same process.
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::unsetenv("HOSTSIM_TEST_SECRET");
  }
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(DatasourceFileTest, SecretsComeFromTheEnvironment) {
  const std::string path = Write("ds.json", R"({"uid":"az","jsonData":{"subscriptionId":"sub-1"},
      "decryptedSecureJsonData":{"other":"kept"}})");
  ::setenv("HOSTSIM_TEST_SECRET", "s3cret-from-env", 1);
  pluginv2::DataSourceInstanceSettings ds;
  // The map goes from secure key to variable name; the value found there joins the file's own
  // secure values, so "other" must still be present afterwards.
  ASSERT_TRUE(ReadDatasourceFile(path, {{"azureClientSecret", "HOSTSIM_TEST_SECRET"}}, &ds));
  EXPECT_EQ(ds.uid(), "az");
  EXPECT_EQ(ds.jsondata(), R"({"subscriptionId":"sub-1"})");
  EXPECT_EQ(ds.decryptedsecurejsondata().at("azureClientSecret"), "s3cret-from-env");
  EXPECT_EQ(ds.decryptedsecurejsondata().at("other"), "kept");
}

TEST_F(DatasourceFileTest, Failures) {
  const std::string good = Write("good.json", R"({"jsonData":{}})");
  struct Case {
    std::string name, path;
    std::map<std::string, std::string> secrets;
    std::string want;
  };
  // The first three fail on the file itself; the last has a readable file and fails on the
  // variable alone, with a message that quotes the option as a user would type it.
  const std::vector<Case> cases = {
      {"missing file", (dir_ / "none.json").string(), {}, "cannot read " + (dir_ / "none.json").string()},
      {"not an object", Write("list.json", "[1]"), {}, "\"datasource\" must be an object"},
      {"secure value not text", Write("num.json", R"({"decryptedSecureJsonData":{"a":1}})"), {},
       "\"decryptedSecureJsonData\" values must be text"},
      {"unset variable", good, {{"azureClientSecret", "HOSTSIM_TEST_SECRET"}},
       "--secret azureClientSecret=HOSTSIM_TEST_SECRET: the environment variable HOSTSIM_TEST_SECRET is not set"},
  };
  for (const auto& c : cases) {
    pluginv2::DataSourceInstanceSettings ds;
    auto st = ReadDatasourceFile(c.path, c.secrets, &ds);
    ASSERT_FALSE(st) << c.name;
    // A substring match leaves room for context around the expected text.
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << c.name << ": " << st.error().Message();
  }
}

TEST_F(DatasourceFileTest, AQueryFilesOwnDatasourceReplacesTheSessionOne) {
  pluginv2::PluginContext base;
  (*base.mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata())["azureClientSecret"] = "x";
  base.mutable_datasourceinstancesettings()->set_uid("session");
  const std::string with_ds = Write("q1.json", R"({"datasource":{"uid":"own"},"queries":[{"refId":"A"}]})");
  const std::string without = Write("q2.json", R"({"queries":[{"refId":"A"}]})");

  auto own = ReadQueryFile(with_ds, base);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->plugincontext().datasourceinstancesettings().uid(), "own");
  // The replacement is whole, not a merge: the session's secret "x" must not reach the datasource
  // the file names.
  EXPECT_TRUE(own->plugincontext().datasourceinstancesettings().decryptedsecurejsondata().empty());

  auto inherited = ReadQueryFile(without, base);
  ASSERT_TRUE(inherited) << inherited.error().Message();
  EXPECT_EQ(inherited->plugincontext().datasourceinstancesettings().uid(), "session");
}

TEST(HostsimOptions, SecretNeedsADatasource) {
  auto o = ParseArgs({"--secret", "azureClientSecret=X", "check-health"}, DefaultCommands());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "--secret needs --datasource");
  auto ok = ParseArgs({"--datasource", "d.json", "--secret", "azureClientSecret=X", "check-health"}, DefaultCommands());
  ASSERT_TRUE(ok) << ok.error().Message();
  // Parsing keeps the variable's name "X", not its value.
  EXPECT_EQ(ok->secret_env.at("azureClientSecret"), "X");
}

}  // namespace
}  // namespace hostsim
