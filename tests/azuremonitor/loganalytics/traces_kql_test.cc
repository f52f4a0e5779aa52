// The span KQL of traces queries: the whole text of one realistic query, and
// the parts that the editor's choices change.
#include "azuremonitor/loganalytics/traces_kql.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kv::azmon::loganalytics {
namespace {

using dataquery::AzureTracesFilter;

// The golden query below expects this ID verbatim inside app('...') once for each of its three
// tables, so a change here must be repeated in that text.
constexpr char kPayments[] = "/subscriptions/s1/resourcegroups/rg/providers/microsoft.insights/components/payments";

// Everything a query shares after its operation and parent clauses.
constexpr char kExtend[] =
    R"(| extend duration = iff(isnull(column_ifexists("duration", real(null))), toreal(0), column_ifexists("duration", real(null))))"
    R"(| extend spanID = iff(itemType == "pageView" or isempty(column_ifexists("id", "")), tostring(new_guid()), column_ifexists("id", "")))"
    R"(| extend operationName = iff(isempty(column_ifexists("name", "")), column_ifexists("problemId", ""), column_ifexists("name", "")))"
    R"(| extend serviceName = cloud_RoleName| extend serviceTags = bag_pack_columns(cloud_RoleInstance, cloud_RoleName))"
    R"(| extend error = todynamic(iff(itemType == "exception", "true", "false")))";
// The fixed end of a spans query. The rename comes before the project because the project list
// already uses the new names, such as traceID and startTime. Clauses that filter on the original
// column names have to stand before this text, since operation_Id and timestamp are gone after it.
// The editor test cuts this text off by its length, so it must match to the last byte.
constexpr char kProject[] =
    "| project-rename traceID = operation_Id, parentSpanID = operation_ParentId, startTime = timestamp, resource = "
    "_ResourceId| project startTime, itemType, serviceName, duration, traceID, spanID, parentSpanID, operationName, "
    "serviceTags, tags, itemId, resource| order by startTime asc";

// Compares the whole text at once, so a moved clause, a lost space or a changed column order fails
// here even when the narrower tests below still pass. ParentSpanID is not set, which is why no
// operation_ParentId clause appears.
TEST(TracesKqlTest, GoldenQueryOfOneOperationOverTwoComponents) {
  // Given out of order on purpose: the tables come out as dependencies, exceptions, requests, both
  // for the queried component and inside app().
  const std::vector<std::string> types = {"requests", "dependencies", "exceptions"};
  // One filter of each kind. "eq" with two values becomes in ("checkout","payments"), "ne" becomes
  // !in ("False"), and the client_City filter has no values and so leaves no clause at all. The
  // clauses that remain keep the order of this list.
  const std::vector<AzureTracesFilter> filters = {{"cloud_RoleName", "eq", {"checkout", "payments"}},
                                                  {"success", "ne", {"False"}},
                                                  {"client_City", "eq", {}}};
  // Holds only the components besides the one the query is sent to. The tables of that one are
  // named bare, without app().
  const std::vector<std::string> others = {kPayments};
  // The options take the lists by pointer, so the vectors are named locals that live until the
  // call returns.
  const std::string got = buildTracesQuery({.OperationID = "0af7651916cd43dd8448eb211c80319c",
                                            .TraceTypes = &types,
                                            .Filters = &filters,
                                            .ResultFormat = "table",
                                            .OtherResources = &others});
  // The operation clause also looks at customDimensions.ai_legacyRootId, and each side first
  // demands a value that is not empty. The tag columns are one merged list for the three tables,
  // sorted by byte value: capitals come before small letters, so appName precedes
  // application_Version and iKey precedes id. cloud_RoleName and cloud_RoleInstance are missing
  // from it because serviceTags already packs them. The filters follow the tags and precede the
  // rename.
  const std::string want =
      "set truncationmaxrecords=10000; set truncationmaxsize=67108864; union isfuzzy=true "
      "dependencies,exceptions,requests,"
      "app('/subscriptions/s1/resourcegroups/rg/providers/microsoft.insights/components/payments').dependencies,"
      "app('/subscriptions/s1/resourcegroups/rg/providers/microsoft.insights/components/payments').exceptions,"
      "app('/subscriptions/s1/resourcegroups/rg/providers/microsoft.insights/components/payments').requests"
      "| where (operation_Id != '' and operation_Id == '0af7651916cd43dd8448eb211c80319c') or "
      "(customDimensions.ai_legacyRootId != '' and customDimensions.ai_legacyRootId == "
      "'0af7651916cd43dd8448eb211c80319c')"
      R"(| extend duration = iff(isnull(column_ifexists("duration", real(null))), toreal(0), column_ifexists("duration", real(null))))"
      R"(| extend spanID = iff(itemType == "pageView" or isempty(column_ifexists("id", "")), tostring(new_guid()), column_ifexists("id", "")))"
      R"(| extend operationName = iff(isempty(column_ifexists("name", "")), column_ifexists("problemId", ""), column_ifexists("name", "")))"
      "| extend serviceName = cloud_RoleName"
      "| extend serviceTags = bag_pack_columns(cloud_RoleInstance, cloud_RoleName)"
      R"(| extend error = todynamic(iff(itemType == "exception", "true", "false")))"
      "| extend tags = bag_merge(bag_pack_columns(appId,appName,application_Version,assembly,client_Browser,"
      "client_City,client_CountryOrRegion,client_IP,client_Model,client_OS,client_StateOrProvince,client_Type,data,"
      "details,duration,error,handledAt,iKey,id,innermostAssembly,innermostMessage,innermostMethod,innermostType,"
      "itemCount,itemId,itemType,message,method,name,operation_Id,operation_Name,operation_ParentId,"
      "operation_SyntheticSource,outerAssembly,outerMessage,outerMethod,outerType,performanceBucket,problemId,"
      "resultCode,sdkVersion,session_Id,severityLevel,source,success,target,timestamp,type,url,user_AccountId,"
      "user_AuthenticatedId,user_Id), customDimensions, customMeasurements)"
      R"(| where cloud_RoleName in ("checkout","payments"))"
      R"(| where success !in ("False"))"
      "| project-rename traceID = operation_Id, parentSpanID = operation_ParentId, startTime = timestamp, "
      "resource = _ResourceId"
      "| project startTime, itemType, serviceName, duration, traceID, spanID, parentSpanID, operationName, "
      "serviceTags, tags, itemId, resource"
      "| order by startTime asc";
  EXPECT_EQ(got, want);
}

// Peels the fixed parts off both ends of the query, so that each case states only the three
// stretches that an editor choice can change: the table list, the operation and parent clauses,
// and the filters.
TEST(TracesKqlTest, EditorChoicesShapeTheQuery) {
  struct Case {
    const char* name;
    std::vector<std::string> types;
    // An entry whose value list is empty is expected to add nothing to the tail.
    std::vector<AzureTracesFilter> filters;
    std::string format;
    std::vector<std::string> others;
    std::string operation;
    // nullopt means no parent was set, while "" is a parent that is set but empty. The cases
    // expect no clause from either. The views point at string literals, which outlive the table.
    std::optional<std::string_view> parent;
    std::string head;         // text from "union isfuzzy=true " up to the first "|"
    std::string clauses;      // operation and parent clauses, then up to kExtend
    std::string tail;         // the filter clauses after the tags
  };
  // Holds for tables with known columns. A case made only of unknown tables would fail on this
  // prefix, because its tags clause has no bag_pack_columns; TagColumnsPerTable covers that form.
  const std::string all_tags_prefix = "| extend tags = bag_merge(bag_pack_columns(";
  const std::vector<Case> cases = {
      {"no types, table: all seven tables sorted", {}, {}, "table", {}, "", std::nullopt,
       "availabilityResults,customEvents,dependencies,exceptions,pageViews,requests,traces", "", ""},
      {"no types, trace: traces left out", {}, {}, "trace", {}, "", std::nullopt,
       "availabilityResults,customEvents,dependencies,exceptions,pageViews,requests", "", ""},
      {"two components: own tables, then app() of the other per table",
       {"traces", "requests"}, {}, "table", {"/subscriptions/s/b"}, "", std::nullopt,
       "requests,traces,app('/subscriptions/s/b').requests,app('/subscriptions/s/b').traces", "", ""},
      {"three components keep the resource order",
       {"requests"}, {}, "table", {"/subscriptions/s/b", "/subscriptions/s/c"}, "", std::nullopt,
       "requests,app('/subscriptions/s/b').requests,app('/subscriptions/s/c').requests", "", ""},
      {"ne filter", {"requests"}, {{"cloud_RoleName", "ne", {"x", "y"}}}, "table", {}, "", std::nullopt, "requests",
       "", R"(| where cloud_RoleName !in ("x","y"))"},
      {"eq filter and a filter without values",
       {"requests"}, {{"client_City", "eq", {}}, {"cloud_RoleName", "eq", {"x"}}}, "table", {}, "", std::nullopt,
       "requests", "", R"(| where cloud_RoleName in ("x"))"},
      {"a value with a quote or backslash stays one literal",
       {"requests"}, {{"name", "eq", {R"(a") or true or ("b)", R"(c:\)", "line\nbreak"}}}, "table", {}, "",
       std::nullopt, "requests", "", R"(| where name in ("a\") or true or (\"b","c:\\","line\nbreak"))"},
      {"operation and parent", {"requests"}, {}, "table", {}, "op-1", "${__data.fields.parentSpanID}", "requests",
       "| where (operation_Id != '' and operation_Id == 'op-1') or (customDimensions.ai_legacyRootId != '' and "
       "customDimensions.ai_legacyRootId == 'op-1')"
       "| where (operation_ParentId != '' and operation_ParentId == '${__data.fields.parentSpanID}')",
       ""},
      {"an empty parent adds no clause", {"requests"}, {}, "table", {}, "", "", "requests", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointers refer to members of the case, which outlives the call. Lists that a case leaves
    // empty are passed as empty vectors, not as null.
    const std::string got = buildTracesQuery({.OperationID = c.operation,
                                              .ParentSpanID = c.parent,
                                              .TraceTypes = &c.types,
                                              .Filters = &c.filters,
                                              .ResultFormat = c.format,
                                              .OtherResources = &c.others});
    // Ends just before the first table name, so what follows it up to the first pipe is the table
    // list.
    const std::string prefix = "set truncationmaxrecords=10000; set truncationmaxsize=67108864; union isfuzzy=true ";
    // An ASSERT, since the cuts below rely on it: substr past the end of a shorter text would
    // throw instead of reporting the query.
    ASSERT_TRUE(got.starts_with(prefix)) << got;
    // Checked before anything is cut, because remove_suffix further down takes off this many
    // characters without looking at them.
    ASSERT_TRUE(got.ends_with(kProject)) << got;
    // A view into got, narrowed step by step from here on. It copies nothing, so got must stay
    // alive and unchanged until the last check.
    std::string_view rest = std::string_view(got).substr(prefix.size());
    EXPECT_EQ(rest.substr(0, rest.find('|')), c.head);
    // The pipe itself stays in the view, as the clauses are compared with it. One is sure to be
    // found: the checked ending contains a pipe and the prefix has none.
    rest.remove_prefix(rest.find('|'));
    // The offset is also the length of the operation and parent clauses. It is 0 when neither is
    // present, which matches an empty c.clauses.
    const size_t extend = rest.find(kExtend);
    // Must stop the test on a miss, for npos plus a length would move the view beyond its end.
    ASSERT_NE(extend, std::string_view::npos) << got;
    EXPECT_EQ(rest.substr(0, extend), c.clauses);
    // The string_view size leaves out the terminating null, which sizeof on the array would count,
    // cutting one character too many.
    rest.remove_prefix(extend + std::string_view(kExtend).size());
    rest.remove_suffix(std::string_view(kProject).size());
    // What is left now is the tags clause and the filters, so this also proves that nothing was
    // slipped in between error and tags.
    ASSERT_TRUE(rest.starts_with(all_tags_prefix)) << rest;
    // The operation and parent clauses were cut off above, so the first "| where " left begins the
    // filters. A search over the whole query would stop at the operation clause instead.
    const size_t filters = rest.find("| where ");
    // The npos test is needed because substr(npos) throws. A query without filters compares as an
    // empty view.
    EXPECT_EQ(filters == std::string_view::npos ? std::string_view() : rest.substr(filters), c.tail);
  }
}

// The "trace" format drops the traces table, and with no table left the result is an empty string
// rather than a union of nothing. The second check shows that the format causes this: the same
// list gives a query for "table".
TEST(TracesKqlTest, NoTableLeftGivesNoQuery) {
  const std::vector<std::string> only_traces = {"traces"};
  EXPECT_EQ(buildTracesQuery({.TraceTypes = &only_traces, .ResultFormat = "trace"}), "");
  EXPECT_NE(buildTracesQuery({.TraceTypes = &only_traces, .ResultFormat = "table"}), "");
}

TEST(TracesKqlTest, TagColumnsPerTable) {
  // customEvents leaves out duration, id, success and performanceBucket;
  // pageViews only success, so together they have all but success.
  const auto events = traceTagColumns({"customEvents"});
  // The last four names are missing because they reach the row by other ways: the cloud_ columns
  // through serviceTags, and the two custom columns as bags merged whole into tags.
  for (const char* gone : {"duration", "id", "success", "performanceBucket", "cloud_RoleName", "cloud_RoleInstance",
                           "customDimensions", "customMeasurements"}) {
    EXPECT_EQ(std::count(events.begin(), events.end(), gone), 0) << gone;
  }
  // Catches a column added or lost that the name list above does not mention.
  EXPECT_EQ(events.size(), 26u);
  const auto both = traceTagColumns({"customEvents", "pageViews"});
  // Only pageViews supplies duration, so this shows a merge of the columns of both tables, not an
  // intersection. A column must not be listed twice.
  EXPECT_EQ(std::count(both.begin(), both.end(), "duration"), 1);
  EXPECT_EQ(std::count(both.begin(), both.end(), "success"), 0);
  EXPECT_EQ(std::count(both.begin(), both.end(), "url"), 1);
  // The order has to be stable, because the golden query compares the column list as text.
  EXPECT_TRUE(std::is_sorted(both.begin(), both.end()));
  // A table without known columns packs only the custom bags.
  const std::vector<std::string> unknown = {"customMetrics"};
  const std::string q = buildTracesQuery({.TraceTypes = &unknown, .ResultFormat = "table"});
  // Searching across the clause border shows two things: no empty bag_pack_columns() is written,
  // and the rename follows the tags directly when there are no filters.
  EXPECT_NE(q.find("| extend tags = bag_merge(customDimensions, customMeasurements)| project-rename"),
            std::string::npos)
      << q;
}

// The logs link has a form of its own: a line break after each comma, double quotes around the ID,
// no set statements and no look at ai_legacyRootId.
TEST(TracesKqlTest, LogsQueryOfOneOperation) {
  EXPECT_EQ(buildTracesLogsQuery("op-1", {}),
            "union availabilityResults,\ncustomEvents,\ndependencies,\nexceptions,\npageViews,\nrequests,\ntraces\n"
            "| where operation_Id == \"op-1\"");
  // With other components, the queried one is written as * instead of seven names, while the
  // others still list their tables. They are passed as b, a and come out as a, b. The placeholder
  // goes into the literal unchanged.
  EXPECT_EQ(buildTracesLogsQuery("${__data.fields.traceID}", {"/subscriptions/s/b", "/subscriptions/s/a"}),
            "union *,\n"
            "app('/subscriptions/s/a').availabilityResults,\napp('/subscriptions/s/a').customEvents,\n"
            "app('/subscriptions/s/a').dependencies,\napp('/subscriptions/s/a').exceptions,\n"
            "app('/subscriptions/s/a').pageViews,\napp('/subscriptions/s/a').requests,\n"
            "app('/subscriptions/s/a').traces,\n"
            "app('/subscriptions/s/b').availabilityResults,\napp('/subscriptions/s/b').customEvents,\n"
            "app('/subscriptions/s/b').dependencies,\napp('/subscriptions/s/b').exceptions,\n"
            "app('/subscriptions/s/b').pageViews,\napp('/subscriptions/s/b').requests,\n"
            "app('/subscriptions/s/b').traces\n"
            "| where operation_Id == \"${__data.fields.traceID}\"");
}

TEST(TracesKqlTest, StringLiterals) {
  struct Case {
    std::string value;
    char quote;
    std::string want;
  };
  // The wanted texts are raw strings, so \r\n\t there means six visible characters, whereas the
  // input holds three control characters. An empty value still yields its two quotes.
  const std::vector<Case> cases = {
      {"plain", '"', R"("plain")"},
      {R"(say "hi")", '"', R"("say \"hi\"")"},
      {"it's", '"', R"("it's")"},
      {"it's", '\'', R"('it\'s')"},
      {R"(C:\dir\)", '\'', R"('C:\\dir\\')"},
      {"a\r\n\tb", '"', R"("a\r\n\tb")"},
      {"", '"', R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(kqlStringLiteral(c.value, c.quote), c.want) << c.value;
}

}  // namespace
}  // namespace kv::azmon::loganalytics
