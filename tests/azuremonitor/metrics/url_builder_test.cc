/*
 * Checks the resource URI put together from a subscription, group, namespace and resource name,
 * and the errors for parts that do not fit. The types after the provider are paired in order with
 * the slash-separated names. A ready-made URI bypasses all of this, and an empty subscription or
 * namespace falls back to its substitute. One table holds successes and failures, and a shared
 * helper compares each result.
 */
#include "azuremonitor/metrics/url_builder.h"

#include <gtest/gtest.h>

#include "tests/azuremonitor/metrics/expect_text.h"

namespace kv::azmon::metrics {
namespace {

struct UriCase {
  const char* name;
  // Set with designated initializers, which must follow the order in which UrlBuilder declares its
  // members. Members left out keep their defaults, which is how a case leaves a part absent.
  UrlBuilder builder;
  std::string want;  // the URI, or the error message when `fails`
  // Success is the default, so only the error cases at the end of the table set it.
  bool fails = false;
};

// In the nested case, servers takes srv1 and databases takes db1, giving
// servers/srv1/databases/db1. Each type needs a name, so srv1 alone is an error, while for a
// single type the names a/b/c give just a.
TEST(BuildResourceURI, Cases) {
  // A storage service has two types but usually one name, so acct becomes acct plus "default". A
  // name that already ends in default does not get a second one, and an empty name is still an
  // error. The provider is recognised in any letter case and written as given. The legacy case has
  // a namespace that would fail by itself, which shows that it is not looked at.
  const std::vector<UriCase> cases = {
      {"nested resource",
       {.DefaultSubscription = "D", .Subscription = "S", .ResourceGroup = "G",
        .MetricNamespace = "Microsoft.Sql/servers/databases", .ResourceName = "srv1/db1"},
       "/subscriptions/S/resourceGroups/G/providers/Microsoft.Sql/servers/srv1/databases/db1"},
      {"default subscription when none or empty",
       {.DefaultSubscription = "D", .Subscription = "", .ResourceGroup = "G",
        .MetricNamespace = "Microsoft.Compute/virtualMachines", .ResourceName = "vm"},
       "/subscriptions/D/resourceGroups/G/providers/Microsoft.Compute/virtualMachines/vm"},
      {"storage service of an account gets the default instance",
       {.DefaultSubscription = "S", .ResourceGroup = "G",
        .MetricNamespace = "Microsoft.Storage/storageAccounts/blobServices", .ResourceName = "acct"},
       "/subscriptions/S/resourceGroups/G/providers/Microsoft.Storage/storageAccounts/acct/blobServices/default"},
      {"storage name that already names the default instance",
       {.DefaultSubscription = "S", .ResourceGroup = "G",
        .MetricNamespace = "microsoft.storage/storageaccounts/fileServices", .ResourceName = "acct/default"},
       "/subscriptions/S/resourceGroups/G/providers/microsoft.storage/storageaccounts/acct/fileServices/default"},
      {"storage account itself is not a service",
       {.DefaultSubscription = "S", .ResourceGroup = "G", .MetricNamespace = "Microsoft.Storage/storageAccounts",
        .ResourceName = "acct"},
       "/subscriptions/S/resourceGroups/G/providers/Microsoft.Storage/storageAccounts/acct"},
      {"legacy URI verbatim",
       {.ResourceURI = "/subscriptions/x/RESOURCEGROUPS/y", .DefaultSubscription = "S",
        .MetricNamespace = "bad"},
       "/subscriptions/x/RESOURCEGROUPS/y"},
      {"definition stands in for an empty namespace",
       {.DefaultSubscription = "S", .ResourceGroup = "G", .MetricNamespace = "",
        .ResourceName = "vm", .MetricDefinition = "Microsoft.Compute/virtualMachines"},
       "/subscriptions/S/resourceGroups/G/providers/Microsoft.Compute/virtualMachines/vm"},
      {"surplus names are ignored; absent group is empty",
       {.DefaultSubscription = "S", .MetricNamespace = "Microsoft.Web/sites", .ResourceName = "a/b/c"},
       "/subscriptions/S/resourceGroups//providers/Microsoft.Web/sites/a"},
      {"no namespace",
       {.DefaultSubscription = "S", .ResourceGroup = "G", .MetricNamespace = "", .ResourceName = "vm"},
       "no metricNamespace or metricDefiniton value provided", true},
      {"namespace without a type",
       {.DefaultSubscription = "S", .ResourceGroup = "G", .MetricNamespace = "Microsoft.Compute",
        .ResourceName = "vm"},
       "metricNamespace is not in the correct format", true},
      {"fewer names than types",
       {.DefaultSubscription = "S", .ResourceGroup = "G", .MetricNamespace = "Microsoft.Sql/servers/databases",
        .ResourceName = "srv1"},
       "resourceNameArray does not have enough elements", true},
      {"storage service without any name",
       {.DefaultSubscription = "S", .ResourceGroup = "G",
        .MetricNamespace = "Microsoft.Storage/storageAccounts/blobServices"},
       "resourceNameArray does not have enough elements", true},
  };
  for (const auto& c : cases) {
    // The comparison happens inside a helper, so without this trace a failure would not say which
    // case it belongs to.
    SCOPED_TRACE(c.name);
    expectTextResult(c.builder.BuildResourceURI(), c.want, c.fails);
  }
}

}  // namespace
}  // namespace kv::azmon::metrics
