#include "azuremonitor/resourcegraph/response.h"

#include <string>
#include <utility>

#include "azuremonitor/loganalytics/json_scanner.h"
#include "azuremonitor/utils/error_source.h"
#include "base/format.h"

namespace kv::azmon::resourcegraph {

namespace {

// "$skipToken": a text, or null for none.
Status readSkipToken(loganalytics::JsonScanner& s, std::string* out) {
  out->clear();
  if (s.Peek() == 'n') return s.Null();
  s.Push("$skipToken");
  auto st = s.String(out);
  if (st) s.Pop();
  return st;
}

// "resultTruncated": Azure writes the text "true" or "false"; a boolean
// means the same. Any other value is not a truncation.
Status readResultTruncated(loganalytics::JsonScanner& s, bool* out) {
  *out = false;
  const char c = s.Peek();
  if (c == '"') {
    std::string text;
    s.Push("resultTruncated");
    auto st = s.String(&text);
    if (!st) return st;
    s.Pop();
    *out = base::EqualFold(text, "true");
    return {};
  }
  *out = c == 't';
  return s.SkipValue();
}

}  // namespace

Result<AzureResourceGraphResponse> unmarshalResponse(sdk::httpclient::Response resp) {
  if (resp.status < 200 || resp.status > 299) {
    auto body = resp.ReadBody();
    if (!body) {
      return Fail(Error::WithCause(
          "non-2xx response " + resp.Status() + " and failed to read body: " + body.error().Message(), body.error()));
    }
    const Error err = Error::New(resp.Status() + ". Azure Resource Graph error: " + std::string(*body));
    return Fail(utils::ErrorWithStatusSource(resp.status, err));
  }
  if (resp.body_error) return Fail(resp.body_error);
  // A decoding fault is returned as the decoder gives it, with nothing in front.
  AzureResourceGraphResponse out;
  auto table = loganalytics::DecodeResponseTableMember(
      std::move(resp.body), "data", "",
      [&out](loganalytics::JsonScanner& s, std::string_view key) -> Status {
        if (base::EqualFold(key, "$skipToken")) return readSkipToken(s, &out.SkipToken);
        if (base::EqualFold(key, "resultTruncated")) return readResultTruncated(s, &out.ResultTruncated);
        return s.SkipValue();
      });
  if (!table) return Fail(table.error());
  out.Data = std::move(*table);
  return out;
}

}  // namespace kv::azmon::resourcegraph
