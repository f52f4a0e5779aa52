/*
 * Reads the JSON answer of a query in one forward pass into tables and an optional error object,
 * and finds the primary table among them. The helpers share one JsonScanner, and each consumes the
 * value it stands at, so that the scanner reaches the next member. Push and Pop keep the path to
 * the current value; a piece is popped only after success. The body sits in a shared string that
 * is also handed to the table reader.
 */
#include "azuremonitor/loganalytics/response.h"

#include <charconv>
#include <memory>

#include "azuremonitor/loganalytics/json_scanner.h"
#include "azuremonitor/loganalytics/table_reader.h"
#include "base/format.h"

namespace kv::azmon::loganalytics {

namespace {

// Every member of the error object is optional and may be null.
Status text(JsonScanner& s, std::string* out) {
  // Cleared first, so that a null leaves an empty text even when the same key came before with a
  // value.
  out->clear();
  if (s.Peek() == 'n') return s.Null();
  return s.String(out);
}

Status integer(JsonScanner& s, int64_t* out) {
  if (s.Peek() == 'n') return s.Null();
  std::string_view num;
  if (auto st = s.Number(&num); !st) return st;
  const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), *out);
  // from_chars stops at the first character that is not part of an integer: 2.5 stops after the 2
  // and 1e3 after the 1, so both fail here, as does a number outside the int64 range.
  if (ec != std::errc() || ptr != num.data() + num.size()) {
    return Fail(s.Fault("json: cannot unmarshal number " + std::string(num) + " into an integer"));
  }
  return {};
}

template <typename F>
Status object(JsonScanner& s, std::string piece, F&& member) {
  // A null passes as an object without members, so what the callback would have filled keeps its
  // defaults.
  if (s.Peek() == 'n') return s.Null();
  s.Push(std::move(piece));
  auto st = s.EachMember(member);
  if (st) s.Pop();
  return st;
}

Status innerError(JsonScanner& s, std::optional<AzureLogAnalyticsInnerError>* out) {
  if (s.Peek() == 'n') return s.Null();
  AzureLogAnalyticsInnerError& e = out->emplace();
  return object(s, ".innererror", [&](std::string_view key) -> Status {
    if (base::EqualFold(key, "code")) return text(s, &e.Code);
    if (base::EqualFold(key, "message")) return text(s, &e.Message);
    if (base::EqualFold(key, "severity")) return integer(s, &e.Severity);
    if (base::EqualFold(key, "severityName")) return text(s, &e.SeverityName);
    return s.SkipValue();
  });
}

Status details(JsonScanner& s, std::vector<AzureLogAnalyticsAPIErrorBase>* out) {
  out->clear();
  if (s.Peek() == 'n') return s.Null();
  s.Push(".details");
  auto st = s.EachElement([&](size_t i) -> Status {
    // The entry is added before its value is looked at, so a null in the list still gives an
    // entry, with empty members.
    AzureLogAnalyticsAPIErrorBase& d = out->emplace_back();
    return object(s, "[" + std::to_string(i) + "]", [&](std::string_view key) -> Status {
      if (base::EqualFold(key, "code")) return text(s, &d.Code);
      if (base::EqualFold(key, "message")) return text(s, &d.Message);
      if (base::EqualFold(key, "innererror")) return innerError(s, &d.Innererror);
      return s.SkipValue();
    });
  });
  if (st) s.Pop();
  return st;
}

Status apiError(JsonScanner& s, std::optional<AzureLogAnalyticsAPIError>* out) {
  // When "error" is repeated the last one decides, and a null one leaves no error.
  out->reset();
  if (s.Peek() == 'n') return s.Null();
  AzureLogAnalyticsAPIError& e = out->emplace();
  return object(s, "error", [&](std::string_view key) -> Status {
    if (base::EqualFold(key, "code")) return text(s, &e.Code);
    if (base::EqualFold(key, "message")) return text(s, &e.Message);
    if (base::EqualFold(key, "details")) return details(s, &e.Details);
    return s.SkipValue();
  });
}

}  // namespace

Result<AzureLogAnalyticsResponse> DecodeLogAnalyticsResponse(std::string body, const FramePlan* plan) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  JsonScanner s(*shared, "Log Analytics");
  AzureLogAnalyticsResponse out;
  Status st;
  // A body that is just null decodes to no tables and no error.
  if (s.Peek() == 'n') {
    st = s.Null();
  } else {
    st = s.EachMember([&](std::string_view key) -> Status {
      if (base::EqualFold(key, "error")) return apiError(s, &out.Error);
      if (!base::EqualFold(key, "tables")) return s.SkipValue();
      // A repeated "tables" member replaces the earlier tables and does not add to them.
      out.Tables.clear();
      if (s.Peek() == 'n') return s.Null();
      return s.EachElement([&](size_t i) -> Status {
        s.Push("tables[" + std::to_string(i) + "]");
        auto read = TableReader::Read(s, shared, &out.Tables.emplace_back(), &plan);
        if (read) s.Pop();
        return read;
      });
    });
  }
  if (!st) return Fail(st.error());
  if (auto end = s.ExpectEnd(); !end) return Fail(end.error());
  return out;
}

// The pointer leads into `response`, so it is valid only while that object lives and its list of
// tables is left unchanged.
Result<const AzureResponseTable*> GetPrimaryResultTable(const AzureLogAnalyticsResponse& response) {
  for (const auto& t : response.Tables) {
    if (t.Name == "PrimaryResult") return &t;
  }
  return Fail("no data as PrimaryResult table is missing from the response");
}

}  // namespace kv::azmon::loganalytics
