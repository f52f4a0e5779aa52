#include "azuremonitor/dataquery/azure_monitor_query.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "azuremonitor/dataquery/json_element_fields.h"
#include "azuremonitor/dataquery/json_ondemand_fields.h"

#include "base/json_nesting.h"
#include "base/json_reader.h"

namespace kv::azmon::dataquery {

namespace {

// The order of these calls is the order of the written members. RefId is plain text and is written
// even when empty, while Opt drops an empty list.
KV_JSON_MEMBERS(AzureMonitorQuery) {
  f("refId", r.RefId)("hide", r.Hide)("queryType", r.QueryType)("subscription", r.Subscription);
  f.Opt("subscriptions", r.Subscriptions);
  f("azureMonitor", r.AzureMonitor)("azureLogAnalytics", r.AzureLogAnalytics);
  f("azureResourceGraph", r.AzureResourceGraph)("azureTraces", r.AzureTraces);
  f("azureHealthModels", r.AzureHealthModels)("korvaneTemplateVariableFn", r.KorvaneTemplateVariableFn);
  f("resourceGroup", r.ResourceGroup)("namespace", r.Namespace)("resource", r.Resource);
  f("region", r.Region)("customNamespace", r.CustomNamespace)("metricName", r.MetricName);
  f("dimension", r.Dimension)("query", r.Query)("timeout", r.Timeout)("datasource", r.Datasource);
  f.Opt("keepCookies", r.KeepCookies);
}

}  // namespace

KV_JSON_RECORD_CODEC(AzureMonitorQuery)

namespace {

namespace od = simdjson::ondemand;

// Documents up to this size are read by an On-Demand parser each thread
// keeps, as the general decoder's parser does (base::KeptJSONParser).
constexpr size_t kKeptOnePassLimit = 16 << 10;

// The thread's On-Demand parser and the padded copy of the text it reads
// (simdjson reads a little past the end of the text).
struct KeptOnePass {
  od::parser parser;
  std::unique_ptr<char[]> text;
  size_t capacity = 0;

  // The text copied in, padded; null when it cannot be.
  const char* Hold(std::string_view json_text) {
    const size_t need = json_text.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity) {
      capacity = std::max<size_t>(std::bit_ceil(need), 1024);
      text = std::make_unique<char[]>(capacity);
    }
    std::memcpy(text.get(), json_text.data(), json_text.size());
    std::memset(text.get() + json_text.size(), 0, simdjson::SIMDJSON_PADDING);
    return text.get();
  }
};

// The one-pass reading into `query`, a fresh record; none for a text left
// to the other decoders, in which case `query` may hold part of the document.
std::optional<Status> readInOnePass(std::string_view json_text, AzureMonitorQuery& query) {
  if (json_text.size() > kKeptOnePassLimit) return std::nullopt;
  thread_local KeptOnePass kept;
  // The parser grows in steps, not to each longer text's own size.
  if (json_text.size() > kept.parser.capacity() &&
      kept.parser.allocate(std::max<size_t>(std::bit_ceil(json_text.size()), 1024)) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  const char* text = kept.Hold(json_text);
  od::document doc;
  if (kept.parser.iterate(text, json_text.size(), json_text.size() + simdjson::SIMDJSON_PADDING).get(doc) !=
      simdjson::SUCCESS) {
    return std::nullopt;
  }
  // A document that is not an object (null, a list, a scalar) is rare
  // enough to leave to the others.
  od::json_type t;
  if (doc.type().get(t) != simdjson::SUCCESS || t != od::json_type::object) return std::nullopt;
  od::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  const json::EscapeFreeText escapes(json_text);
  Error err;
  const json::Read read = json::ReadFields(obj, &query, OnePassMembers(&query), json::Place(""), err);
  if (read == json::Read::kElsewhere) return std::nullopt;
  // Anything after the object is not JSON: the others word the error.
  if (doc.current_location().error() == simdjson::SUCCESS) return std::nullopt;
  if (read == json::Read::kFailed) return Status(std::unexpected(std::move(err)));
  return Status();
}

// The direct decoding into `query`, a fresh record; none for a text left to
// the general decoder, in which case `query` may hold part of the document.
std::optional<Status> decodeDirectInto(std::string_view json_text, AzureMonitorQuery& query) {
  simdjson::dom::parser* parser = base::KeptJSONParser(json_text.size());
  if (!parser) return std::nullopt;
  simdjson::dom::element root;
  // Syntax errors, nesting beyond the bound and integers beyond 64 bits are
  // left to the general decoder, which words their errors.
  if (parser->parse(json_text.data(), json_text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  // The parser takes one level past the bound; only a text that long can
  // hold one.
  if (json_text.size() > 2 * base::kMaxJSONNesting && base::JSONTextNesting(json_text) > base::kMaxJSONNesting) {
    return std::nullopt;
  }
  bool saw_zero = false;
  auto st = DecodeElement(root, query, json::Place("", &saw_zero));
  // The general decoder keeps "-0" as a signed integer inside passed-through
  // values; leave such rare documents to it.
  if (saw_zero && base::HasNegativeIntegerZero(json_text)) return std::nullopt;
  return st;
}

}  // namespace

std::optional<Result<AzureMonitorQuery>> DecodeAzureMonitorQueryInOnePass(std::string_view json_text) {
  AzureMonitorQuery query;
  auto st = readInOnePass(json_text, query);
  if (!st) return std::nullopt;
  if (!*st) return Result<AzureMonitorQuery>(std::unexpected(st->error()));
  return Result<AzureMonitorQuery>(std::move(query));
}

std::optional<Result<AzureMonitorQuery>> DecodeAzureMonitorQueryDirect(std::string_view json_text) {
  AzureMonitorQuery query;
  auto st = decodeDirectInto(json_text, query);
  if (!st) return std::nullopt;
  if (!*st) return Result<AzureMonitorQuery>(std::unexpected(st->error()));
  return Result<AzureMonitorQuery>(std::move(query));
}

namespace {

Status decodeGenerallyInto(std::string_view json_text, AzureMonitorQuery& out) {
  auto doc = base::ParseJSON(json_text);
  // ParseJSON refuses documents nested too deeply to copy or write safely.
  if (!doc) return std::unexpected(doc.error());
  return DecodeValue(*doc, out, "");
}

}  // namespace

Result<AzureMonitorQuery> DecodeAzureMonitorQuery(std::string_view json_text) {
  // One record, decoded where the caller receives it: the model is large
  // enough that each move of it shows per query.
  Result<AzureMonitorQuery> out(std::in_place);
  if (auto one_pass = readInOnePass(json_text, *out)) {
    if (!*one_pass) out = std::unexpected(one_pass->error());
    return out;
  }
  *out = AzureMonitorQuery{};
  if (auto direct = decodeDirectInto(json_text, *out)) {
    if (!*direct) out = std::unexpected(direct->error());
    return out;
  }
  *out = AzureMonitorQuery{};
  if (auto st = decodeGenerallyInto(json_text, *out); !st) out = std::unexpected(st.error());
  return out;
}

Result<AzureMonitorQuery> DecodeAzureMonitorQueryGenerally(std::string_view json_text) {
  AzureMonitorQuery query;
  if (auto st = decodeGenerallyInto(json_text, query); !st) return std::unexpected(st.error());
  return query;
}

std::string EncodeAzureMonitorQuery(const AzureMonitorQuery& query) {
  base::JsonWriter w;
  EncodeValue(w, query);
  return w.Take();
}

}  // namespace kv::azmon::dataquery
