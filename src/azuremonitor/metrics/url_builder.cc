/*
 * Assembles the resource URI from separate parts unless a complete one is given, which is returned
 * unchanged. The namespace supplies the provider and the types, the resource name supplies one
 * name per type, and both are split at slashes and interleaved. Missing input ends in an error
 * with the downstream source.
 */
#include "azuremonitor/metrics/url_builder.h"

#include <vector>

#include "base/format.h"

namespace kv::azmon::metrics {

namespace {

bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Empty parts are kept: "a//b" gives three parts, and an empty string gives one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    parts.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

Error downstream(std::string message) {
  return Error::WithSource(ErrorSource::kDownstream, Error::New(std::move(message)));
}

}  // namespace

Result<std::string> UrlBuilder::BuildResourceURI() const {
  if (nonEmpty(ResourceURI)) return *ResourceURI;

  const std::string subscription =
      nonEmpty(Subscription) ? *Subscription : DefaultSubscription.value_or("");

  std::string metric_namespace;
  // The metric namespace takes precedence over the metric definition.
  if (nonEmpty(MetricNamespace)) {
    metric_namespace = *MetricNamespace;
  } else if (nonEmpty(MetricDefinition)) {
    metric_namespace = *MetricDefinition;
  } else {
    return Fail(downstream("no metricNamespace or metricDefiniton value provided"));
  }

  const std::vector<std::string> types = split(metric_namespace, '/');
  if (types.size() < 2) return Fail(downstream("metricNamespace is not in the correct format"));

  std::vector<std::string> names;
  if (nonEmpty(ResourceName)) names = split(*ResourceName, '/');
  // A storage account has one instance of each of its services, named "default".
  if (base::StartsWithFold(metric_namespace, "microsoft.storage/storageaccounts/") && ResourceName &&
      !ResourceName->ends_with("default")) {
    names.emplace_back("default");
  }

  std::string uri = "/subscriptions/" + subscription + "/resourceGroups/" + ResourceGroup.value_or("") +
                    "/providers/" + types[0];
  // Index 0 is the provider, so type i pairs with name i - 1. For
  // "microsoft.storage/storageaccounts/blobservices" and the name "acct", "default" was added
  // above, giving "/storageaccounts/acct/blobservices/default". Too few names is an error; surplus
  // names are ignored.
  for (size_t i = 1; i < types.size(); ++i) {
    if (i - 1 >= names.size()) return Fail(downstream("resourceNameArray does not have enough elements"));
    uri.append("/").append(types[i]).append("/").append(names[i - 1]);
  }
  return uri;
}

}  // namespace kv::azmon::metrics
