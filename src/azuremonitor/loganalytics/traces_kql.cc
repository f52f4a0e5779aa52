/*
 * Assembles KQL as text from a fixed catalogue of event tables and their columns. buildTracesQuery
 * settles the table list, adds the same tables of other resources through app(), and appends
 * pipeline steps whose order matters: computed columns first, then the tags that pack them, then
 * the filters, then the renames and the projection. buildTracesLogsQuery is a simpler union
 * filtered on one operation. Operation IDs, span IDs, resources and filter values enter the text
 * through kqlStringLiteral. Nothing here expands macros or sends a request.
 */
#include "azuremonitor/loganalytics/traces_kql.h"

#include <algorithm>
#include <set>

namespace kv::azmon::loganalytics {

namespace {

// The size must match the list: with fewer than 34 names the rest would be empty entries, which
// would end up as empty column names in the tags.
constexpr std::array<std::string_view, 34> kCommonColumns = {
    "appId",          "application_Version",  "appName",          "client_Browser",
    "client_City",    "client_CountryOrRegion", "client_IP",      "client_Model",
    "client_OS",      "client_StateOrProvince", "client_Type",    "cloud_RoleInstance",
    "cloud_RoleName", "customDimensions",     "customMeasurements", "duration",
    "id",             "iKey",                 "itemCount",        "itemId",
    "itemType",       "name",                 "operation_Id",     "operation_Name",
    "operation_ParentId", "operation_SyntheticSource", "performanceBucket", "sdkVersion",
    "session_Id",     "success",              "timestamp",        "user_AccountId",
    "user_AuthenticatedId", "user_Id"};

// One event table's difference from kCommonColumns: its columns are the common ones without
// left_out, plus own.
struct EventTable {
  std::string_view name;
  std::vector<std::string_view> own;
  std::vector<std::string_view> left_out;  // of the common columns
};

// Built once on the first call and shared read-only afterwards.
const std::array<EventTable, 7>& eventTables() {
  static const std::array<EventTable, 7> tables = {{
      {"availabilityResults", {"location", "message", "size"}, {}},
      {"dependencies", {"data", "resultCode", "target", "type"}, {}},
      {"customEvents", {}, {"duration", "id", "success", "performanceBucket"}},
      {"exceptions",
       {"assembly", "details", "handledAt", "innermostAssembly", "innermostMessage", "innermostMethod",
        "innermostType", "message", "method", "outerAssembly", "outerMessage", "outerMethod", "outerType",
        "problemId", "severityLevel", "type", "error"},
       {"duration", "id", "name", "performanceBucket", "success"}},
      {"pageViews", {"url"}, {"success"}},
      {"requests", {"resultCode", "source", "url"}, {}},
      {"traces", {"message", "severityLevel"}, {"duration", "id", "name", "performanceBucket", "success"}},
  }};
  return tables;
}

// Columns that get their own result columns (serviceName, serviceTags) or
// are merged into the tags whole.
constexpr std::array<std::string_view, 4> kUntaggedColumns = {"cloud_RoleInstance", "cloud_RoleName",
                                                             "customDimensions", "customMeasurements"};

bool contains(auto&& list, std::string_view item) {
  return std::find(std::begin(list), std::end(list), item) != std::end(list);
}

std::vector<std::string> sortedTables(const std::vector<std::string>* traceTypes, std::string_view resultFormat) {
  std::vector<std::string> tables;
  if (traceTypes && !traceTypes->empty()) {
    tables = *traceTypes;
  } else {
    tables.assign(kDefaultTraceTypes.begin(), kDefaultTraceTypes.end());
  }
  // When "traces" was the only table chosen, this empties the list and buildTracesQuery returns
  // the empty text.
  if (resultFormat == dataquery::kResultFormatTrace) std::erase(tables, "traces");
  // Sorting makes the query text independent of the order in which the tables were picked.
  std::sort(tables.begin(), tables.end());
  return tables;
}

template <typename Range>
std::string join(const Range& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    out += item;
    first = false;
  }
  return out;
}

// For example, resource /r and table requests give app('/r').requests.
std::string appTable(std::string_view resource, std::string_view table) {
  return "app(" + kqlStringLiteral(resource, '\'') + ")." + std::string(table);
}

}  // namespace

// A column that one table leaves out is still packed when another chosen table has it: pageViews
// lacks success, but pageViews with requests includes it. The set removes duplicates and yields
// the sorted order.
std::vector<std::string> traceTagColumns(const std::vector<std::string>& tables) {
  std::set<std::string> columns;
  for (const std::string& table : tables) {
    const auto& all = eventTables();
    auto it = std::find_if(all.begin(), all.end(), [&](const EventTable& t) { return t.name == table; });
    // A table missing from the catalogue adds no tag columns, though it stays in the union.
    if (it == all.end()) continue;
    for (std::string_view column : kCommonColumns) {
      if (!contains(it->left_out, column)) columns.emplace(column);
    }
    for (std::string_view column : it->own) columns.emplace(column);
  }
  for (std::string_view column : kUntaggedColumns) columns.erase(std::string(column));
  return {columns.begin(), columns.end()};
}

// With a single quote as `quote`, it's becomes 'it\'s'. The other kind of quote needs no escape
// inside the literal and is copied as it is.
std::string kqlStringLiteral(std::string_view value, char quote) {
  std::string out;
  out.reserve(value.size() + 2);
  out += quote;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == quote) out += '\\';
        out += c;
    }
  }
  out += quote;
  return out;
}

std::string buildTracesQuery(const TracesQueryInput& input) {
  const std::vector<std::string> tables = sortedTables(input.TraceTypes, input.ResultFormat);
  if (tables.empty()) return {};

  // Local tables come first, then each other resource contributes the full table list: two tables
  // and three other resources make eight sources.
  std::string table_list = join(tables, ",");
  if (input.OtherResources && !input.OtherResources->empty()) {
    std::vector<std::string> remote;
    remote.reserve(input.OtherResources->size() * tables.size());
    for (const std::string& resource : *input.OtherResources) {
      for (const std::string& table : tables) remote.push_back(appTable(resource, table));
    }
    table_list += "," + join(remote, ",");
  }

  const std::vector<std::string> tag_columns = traceTagColumns(tables);

  std::string query = "set truncationmaxrecords=10000; set truncationmaxsize=67108864; union isfuzzy=true ";
  query += table_list;
  // A row counts as part of the operation through either its own operation_Id or the
  // ai_legacyRootId custom dimension.
  if (!input.OperationID.empty()) {
    const std::string id = kqlStringLiteral(input.OperationID, '\'');
    query += "| where (operation_Id != '' and operation_Id == " + id +
             ") or (customDimensions.ai_legacyRootId != '' and customDimensions.ai_legacyRootId == " + id + ")";
  }
  if (input.ParentSpanID && !input.ParentSpanID->empty()) {
    query += "| where (operation_ParentId != '' and operation_ParentId == " +
             kqlStringLiteral(*input.ParentSpanID, '\'') + ")";
  }
  // column_ifexists supplies a default where the chosen tables lack a column, which would
  // otherwise make the query fail. A missing duration becomes 0, a page view or a row without an
  // id gets a fresh guid as spanID, and a row without a name shows its problemId.
  query +=
      R"(| extend duration = iff(isnull(column_ifexists("duration", real(null))), toreal(0), column_ifexists("duration", real(null))))"
      R"(| extend spanID = iff(itemType == "pageView" or isempty(column_ifexists("id", "")), tostring(new_guid()), column_ifexists("id", "")))"
      R"(| extend operationName = iff(isempty(column_ifexists("name", "")), column_ifexists("problemId", ""), column_ifexists("name", "")))"
      R"(| extend serviceName = cloud_RoleName)"
      R"(| extend serviceTags = bag_pack_columns(cloud_RoleInstance, cloud_RoleName))";
  // Must stand before the tags step, because exceptions list "error" among their tag columns and
  // it exists only once computed here.
  query += R"(| extend error = todynamic(iff(itemType == "exception", "true", "false")))";
  query += "| extend tags = ";
  // No tag columns are left when none of the chosen tables is in the catalogue; bag_pack_columns
  // is then dropped, as it would have no arguments.
  if (tag_columns.empty()) {
    query += "bag_merge(customDimensions, customMeasurements)";
  } else {
    query += "bag_merge(bag_pack_columns(" + join(tag_columns, ",") + "), customDimensions, customMeasurements)";
  }
  // Filters run before the renames, so a property goes by its source name, such as operation_Id
  // and not traceID. Operation "ne" on cloud_RoleName with values a and b gives | where
  // cloud_RoleName !in ("a","b"); other operations become "in". A filter without values is
  // skipped.
  if (input.Filters) {
    for (const dataquery::AzureTracesFilter& filter : *input.Filters) {
      if (filter.Filters.empty()) continue;
      std::vector<std::string> values;
      values.reserve(filter.Filters.size());
      for (const std::string& value : filter.Filters) values.push_back(kqlStringLiteral(value, '"'));
      query += "| where " + filter.Property + (filter.Operation == "ne" ? " !in" : " in") + " (" +
               join(values, ",") + ")";
    }
  }
  // The renames come first because the projection refers to the new names. Columns not projected
  // here are dropped from the result.
  query +=
      "| project-rename traceID = operation_Id, parentSpanID = operation_ParentId, startTime = timestamp, "
      "resource = _ResourceId"
      "| project startTime, itemType, serviceName, duration, traceID, spanID, parentSpanID, operationName, "
      "serviceTags, tags, itemId, resource"
      "| order by startTime asc";
  return query;
}

// Works on the default tables whatever types the traces query chose, and keeps "traces" rows,
// which the trace view leaves out.
std::string buildTracesLogsQuery(std::string_view operationID, const std::vector<std::string>& otherResources) {
  std::vector<std::string> tables(kDefaultTraceTypes.begin(), kDefaultTraceTypes.end());
  std::sort(tables.begin(), tables.end());
  std::string query;
  if (otherResources.empty()) {
    query = "union " + join(tables, ",\n") + "\n";
  } else {
    std::vector<std::string> sources;
    sources.reserve(otherResources.size() * tables.size() + 1);
    for (const std::string& resource : otherResources) {
      for (const std::string& table : tables) sources.push_back(appTable(resource, table));
    }
    std::sort(sources.begin(), sources.end());
    // Added after sorting, since it would otherwise land behind the app(...) entries. With two
    // other resources the union has 15 members: the star and 14 remote tables.
    sources.insert(sources.begin(), "union *");
    query = join(sources, ",\n") + "\n";
  }
  query += "| where operation_Id == " + kqlStringLiteral(operationID, '"');
  return query;
}

}  // namespace kv::azmon::loganalytics
