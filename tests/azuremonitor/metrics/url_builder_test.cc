/*
 * Checks the resource URI that UrlBuilder assembles from a subscription, a group, a namespace and
 * resource names. One test compares it with literal URIs and error messages. The other runs a grid
 * of awkward inputs through both the builder and splitBuild, a plain reference kept here that cuts
 * the namespace and the names into lists and interleaves them. A deliberate change to the
 * builder's rules therefore has to be made in splitBuild too, or the grid fails.
 */
#include "azuremonitor/metrics/url_builder.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/format.h"
#include "tests/azuremonitor/metrics/expect_text.h"

namespace kv::azmon::metrics {
namespace {

struct UriCase {
  const char* name;
  UrlBuilder builder;
  std::string want;  // the URI, or the error message when `fails`
  bool fails = false;
};

TEST(BuildResourceURI, Cases) {
  // Fields a row leaves out stay unset, which is a case of its own: the rows without a
  // ResourceGroup or a ResourceName depend on it.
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
    SCOPED_TRACE(c.name);
    expectTextResult(c.builder.BuildResourceURI(), c.want, c.fails);
  }
}

// The builder as first written, splitting into lists: the reference that the
// one-pass builder is held to.
std::vector<std::string> splitParts(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty parts are kept, so n slashes always give n + 1 parts: "a//b" gives "a", "" and "b", and
  // an empty string gives one empty part.
  for (;;) {
    const size_t pos = s.find('/', start);
    parts.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    // After a trailing "/" start equals s.size(). That is still valid for find and substr, and the
    // next turn adds the final empty part and ends the loop.
    start = pos + 1;
  }
  return parts;
}

Result<std::string> splitBuild(const UrlBuilder& b) {
  // Treats an absent value and an empty one alike, which is what lets an empty Subscription or
  // MetricNamespace fall through to its substitute.
  auto nonEmpty = [](const std::optional<std::string_view>& v) { return v && !v->empty(); };
  auto fail = [](const char* m) { return Fail(Error::WithSource(ErrorSource::kDownstream, Error::New(m))); };
  // Returns before any check, so a given URI succeeds even beside a namespace such as "bad" that
  // would fail further down.
  if (nonEmpty(b.ResourceURI)) return std::string(*b.ResourceURI);
  const std::string subscription(nonEmpty(b.Subscription) ? *b.Subscription : b.DefaultSubscription.value_or(""));
  std::string ns;
  if (nonEmpty(b.MetricNamespace)) {
    ns = *b.MetricNamespace;
  } else if (nonEmpty(b.MetricDefinition)) {
    ns = *b.MetricDefinition;
  } else {
    return fail("no metricNamespace or metricDefiniton value provided");
  }
  const auto types = splitParts(ns);
  // Counts parts, not their content: "a/" splits into "a" and "" and passes, and with the name "n"
  // it ends in "/providers/a//n". This check also comes before names are counted, so namespace "a"
  // without a name reports the format and not the missing name.
  if (types.size() < 2) return fail("metricNamespace is not in the correct format");
  std::vector<std::string> names;
  // An empty name must leave the list empty. Splitting it would give one empty part, and "a/b"
  // would then build a URI ending in "/b/" where it now fails for lack of a name.
  if (nonEmpty(b.ResourceName)) names = splitParts(*b.ResourceName);
  // The prefix ends in "/", so the account type alone does not match and gets no extra name. For
  // blobServices with "acct" the names become "acct" and "default", one for each of the two types,
  // while "acct/default" already has both and is left as it is.
  if (base::StartsWithFold(ns, "microsoft.storage/storageaccounts/") && b.ResourceName &&
      !b.ResourceName->ends_with("default")) {
    names.emplace_back("default");
  }
  std::string uri = "/subscriptions/" + subscription + "/resourceGroups/" + std::string(b.ResourceGroup.value_or("")) +
                    "/providers/" + types[0];
  // types[0] is the provider and is already in the URI, so type i takes name i - 1: servers with
  // srv1, then databases with db1. The loop runs over the types, so surplus names are never read.
  for (size_t i = 1; i < types.size(); ++i) {
    // Must come before names[i - 1] is read. With servers/databases and only "srv1", i = 2 finds
    // one name where it needs a second, and the partly built URI is dropped.
    if (i - 1 >= names.size()) return fail("resourceNameArray does not have enough elements");
    uri.append("/").append(types[i]).append("/").append(names[i - 1]);
  }
  return uri;
}

// Every pairing of namespaces and names of awkward shapes (empty parts,
// leading and trailing "/", storage services, absent and empty values)
// builds what the list-splitting builder builds, or fails as it does.
TEST(BuildResourceURI, SameAsSplittingBuilder) {
  // The upper-case storage entry shows that the prefix is matched without regard to case: with
  // "n1/n2" it gets "default" as its third name and ends in "/STORAGEACCOUNTS/n1/x/n2/y/default".
  const std::optional<std::string_view> namespaces[] = {
      std::nullopt, "", "a", "a/", "/a", "a/b", "a/b/", "a//b", "a/b/c", "Microsoft.Sql/servers/databases",
      "Microsoft.Storage/storageAccounts", "microsoft.storage/storageaccounts/blobServices",
      "MICROSOFT.STORAGE/STORAGEACCOUNTS/x/y"};
  const std::optional<std::string_view> names[] = {std::nullopt, "", "n", "n/", "/n", "n1/n2", "n1/n2/n3",
                                                    "default", "acct/default", "n//m"};
  const std::optional<std::string_view> subscriptions[] = {std::nullopt, "", "S"};
  for (const auto& ns : namespaces) {
    // The definition matters only where the namespace is absent or empty. There "d/e" with the
    // name "n" builds "/providers/d/e/n", and without a definition the build fails.
    for (const auto& definition : {std::optional<std::string_view>(), std::optional<std::string_view>("d/e")}) {
      for (const auto& name : names) {
        for (const auto& sub : subscriptions) {
          // ResourceURI is left unset on purpose of coverage: with it, each of the 780
          // combinations would return early and compare nothing of the assembly.
          const UrlBuilder b{.DefaultSubscription = "D", .Subscription = sub, .ResourceGroup = "G",
                             .MetricNamespace = ns, .ResourceName = name, .MetricDefinition = definition};
          const auto want = splitBuild(b);
          SCOPED_TRACE(std::string(ns.value_or("(none)")) + " | " + std::string(name.value_or("(none)")) + " | " +
                       std::string(sub.value_or("(none)")) + " | " + std::string(definition.value_or("(none)")));
          // The second argument is the URI or the error message depending on the third, so a
          // combination that fails must fail with the reference's own message.
          expectTextResult(b.BuildResourceURI(), want ? *want : want.error().Message(), !want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kv::azmon::metrics
