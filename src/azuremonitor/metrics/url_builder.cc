/*
 * Composes an Azure resource URI from the parts of a metrics query. A ready-made URI is returned
 * as it is; otherwise the namespace is split into a provider and its types, and each type is
 * paired with the next part of the resource name. Both texts are walked as views by nextPart, so
 * nothing is copied until the parts are appended.
 */
#include "azuremonitor/metrics/url_builder.h"

#include "base/format.h"

namespace kv::azmon::metrics {

namespace {

// An absent value and an empty one count alike, so either lets the next fallback apply.
bool nonEmpty(const std::optional<std::string_view>& v) { return v && !v->empty(); }

Error downstream(std::string message) {
  return Error::WithSource(ErrorSource::kDownstream, Error::New(std::move(message)));
}

// Takes the next "/"-separated part of `rest` (all of it when there is no
// "/"), leaving what follows the separator; `more` turns false after the last.
std::string_view nextPart(std::string_view& rest, bool& more) {
  // A trailing "/" leaves `rest` empty but `more` true, so "a/" yields "a" and then one empty
  // part. Callers must therefore test the flag, not whether `rest` is empty.
  const size_t pos = rest.find('/');
  const std::string_view part = rest.substr(0, pos);
  if (pos == std::string_view::npos) {
    more = false;
    rest = {};
  } else {
    rest.remove_prefix(pos + 1);
  }
  return part;
}

}  // namespace

Result<std::string> UrlBuilder::BuildResourceURI(size_t room_after) const {
  if (nonEmpty(ResourceURI)) {
    std::string uri;
    uri.reserve(ResourceURI->size() + room_after);
    uri.append(*ResourceURI);
    return uri;
  }

  // The query's own subscription wins over the datasource's default.
  const std::string_view subscription = nonEmpty(Subscription) ? *Subscription : DefaultSubscription.value_or("");

  std::string_view metric_namespace;
  if (nonEmpty(MetricNamespace)) {
    metric_namespace = *MetricNamespace;
  } else if (nonEmpty(MetricDefinition)) {
    metric_namespace = *MetricDefinition;
  } else {
    return Fail(downstream("no metricNamespace or metricDefiniton value provided"));
  }
  // Without a "/" there is a provider but no type to pair with a name.
  if (metric_namespace.find('/') == std::string_view::npos) {
    return Fail(downstream("metricNamespace is not in the correct format"));
  }

  // The namespace's types pair with the resource name's parts in order.
  // A storage account has one instance of each of its services, named "default".
  bool names_left = nonEmpty(ResourceName);
  std::string_view names = names_left ? *ResourceName : std::string_view();
  // Lets one type go without a name: "Microsoft.Storage/storageAccounts/blobServices" with the
  // name "acct" ends in "/storageAccounts/acct/blobServices/default". A name already ending in
  // "default" is expected to supply that part itself.
  bool default_left = base::StartsWithFold(metric_namespace, "microsoft.storage/storageaccounts/") &&
                      ResourceName && !ResourceName->ends_with("default");
  const std::string_view group = ResourceGroup.value_or("");

  bool types_left = true;
  std::string_view types = metric_namespace;
  const std::string_view provider = nextPart(types, types_left);
  std::string uri;
  uri.reserve(56 + subscription.size() + group.size() + metric_namespace.size() + names.size() + room_after);
  uri.append("/subscriptions/").append(subscription).append("/resourceGroups/").append(group);
  uri.append("/providers/").append(provider);
  while (types_left) {
    const std::string_view type = nextPart(types, types_left);
    std::string_view name;
    if (names_left) {
      name = nextPart(names, names_left);
    } else if (default_left) {
      name = "default";
      // Used up after one type; a second type without a name is an error.
      default_left = false;
    } else {
      return Fail(downstream("resourceNameArray does not have enough elements"));
    }
    uri.append("/").append(type).append("/").append(name);
  }
  return uri;
}

}  // namespace kv::azmon::metrics
