/*
 * Builds the link that carries a logs query into the Azure Portal, and hangs a finished link on
 * the fields of a frame. getQueryUrl compresses and encodes the query through encodeQuery, writes
 * the resource ids as a small JSON object, and joins both with the time range into one path,
 * escaping each piece for its place. AddPortalDataLink is independent of that and takes any URL.
 */
#include "azuremonitor/loganalytics/portal_link.h"

#include <zlib.h>

#include <chrono>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/url_values.h"
#include "sdk/crypto/crypto.h"

namespace kv::azmon::loganalytics {

namespace {

Result<std::string> gzipCompress(std::string_view in) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: " + std::string(zs.msg ? zs.msg : "cannot start the compressor"));
  }
  // deflateBound gives the largest size the compressed stream can take, so the single Z_FINISH
  // call has room to end it; the surplus is cut off afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  // Ending the stream before the result is checked releases its memory on success and failure
  // alike.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: the query could not be compressed");
  out.resize(written);
  return out;
}

std::string rfc3339Seconds(sdk::backend::Time t) {
  return base::FormatRFC3339UTC(t, 0);
}

}  // namespace

Result<std::string> encodeQuery(std::string_view query) {
  auto compressed = gzipCompress(query);
  if (!compressed) return Fail(compressed.error());
  return sdk::crypto::Base64Encode(*compressed);
}

Result<std::string> getQueryUrl(std::string_view query, const std::vector<std::string>& resources,
                                std::string_view azurePortalUrl, const sdk::backend::TimeRange& timeRange) {
  auto encoded = encodeQuery(query);
  if (!encoded) return Fail(Error::WithCause("failed to encode the query: " + encoded.error().Message(), encoded.error()));

  base::JsonWriter w;
  w.BeginObject().Key("resources").BeginArray();
  for (const auto& r : resources) w.BeginObject().Key("resourceId").String(r).EndObject();
  w.EndArray().EndObject();

  const std::string timespan = rfc3339Seconds(timeRange.From) + "/" + rfc3339Seconds(timeRange.To);
  std::string link(azurePortalUrl);
  link +=
      "/#blade/Microsoft_OperationsManagementSuite_Workspace/AnalyticsBlade/initiator/AnalyticsShareLinkToQuery/"
      "isQueryEditorVisible/true/scope/";
  base::AppendQueryEscaped(link, w.str());
  link += "/query/";
  // Standard Base64 can contain "/", which unescaped would start a new path segment and cut the
  // query short.
  link += base::PathEscape(*encoded);
  link += "/isQueryBase64Compressed/true/timespan/";
  base::AppendQueryEscaped(link, timespan);
  return link;
}

void AddPortalDataLink(sdk::data::Frame& frame, const std::string& url) {
  for (auto& field : frame.Fields) {
    // Configurations may be shared between fields: each gets its own copy.
    auto config = field->Config ? std::make_shared<sdk::data::FieldConfig>(*field->Config)
                                : std::make_shared<sdk::data::FieldConfig>();
    // Links already in the copied configuration stay, and a second call for the same frame adds a
    // second link.
    config->Links.push_back(
        sdk::data::DataLink{.Title = "View query in Azure Portal", .TargetBlank = true, .URL = url});
    field->Config = std::move(config);
  }
}

}  // namespace kv::azmon::loganalytics
