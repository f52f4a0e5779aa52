// The host's protocol messages as they arrive over gRPC, read into the
// plugin's records: data queries, resource calls, health checks, metric
// collection and the stream calls. Any bytes the protocol decoder accepts
// become records; records written back as messages and read again come back
// the same. The direct reader of data query requests takes only bytes the
// decoder accepts, and makes the same record of them.
//
// Input: one byte picking the message, then its protocol bytes.
#include <google/protobuf/util/message_differencer.h>

#include "fuzz_support.h"
#include "sdk/backend/convert.h"
#include "sdk/backend/query_data_request_reader.h"

using namespace kv;
namespace backend = sdk::backend;
using google::protobuf::util::MessageDifferencer;

namespace {

// Reading a message into its record and back is stable after one pass: what
// the record keeps, it keeps exactly.
template <typename Message>
void roundTrip(std::string_view bytes, std::string_view what) {
  Message msg;
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  const Message once = backend::ConvertToProtobuf(backend::ConvertFromProtobuf(msg));
  const Message twice = backend::ConvertToProtobuf(backend::ConvertFromProtobuf(once));
  fuzz::Check(MessageDifferencer::Equals(once, twice), std::string(what) + " does not round-trip",
              once.ShortDebugString() + "\n" + twice.ShortDebugString());
}

void directRead(std::string_view bytes) {
  const auto direct = backend::ReadQueryDataRequest(bytes);
  if (!direct) return;
  pluginv2::QueryDataRequest msg;
  fuzz::Check(msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())),
              "the direct reader takes a request the decoder refuses");
  const backend::QueryDataRequest general = backend::ConvertFromProtobuf(msg);
  const pluginv2::QueryDataRequest a = backend::ConvertToProtobuf(*direct);
  const pluginv2::QueryDataRequest b = backend::ConvertToProtobuf(general);
  fuzz::Check(MessageDifferencer::Equals(a, b), "the direct reader makes another request",
              a.ShortDebugString() + "\n" + b.ShortDebugString());
  const auto& dc = direct->PluginContext;
  const auto& gc = general.PluginContext;
  fuzz::Check(dc.KorvaneConfig.present() == gc.KorvaneConfig.present() && dc.User.has_value() == gc.User.has_value() &&
                  dc.AppInstanceSettings.has_value() == gc.AppInstanceSettings.has_value() &&
                  dc.DataSourceInstanceSettings.has_value() == gc.DataSourceInstanceSettings.has_value() &&
                  (!dc.DataSourceInstanceSettings ||
                   dc.DataSourceInstanceSettings->Type == gc.DataSourceInstanceSettings->Type),
              "the direct reader makes another request context");
}

template <typename Message>
void readOnly(std::string_view bytes) {
  Message msg;
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  (void)backend::ConvertFromProtobuf(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      roundTrip<pluginv2::QueryDataRequest>(bytes, "a data query request");
      directRead(bytes);
      break;
    case 1: roundTrip<pluginv2::CallResourceRequest>(bytes, "a resource call"); break;
    case 2: roundTrip<pluginv2::CheckHealthRequest>(bytes, "a health check request"); break;
    case 3: readOnly<pluginv2::CollectMetricsRequest>(bytes); break;
    case 4: readOnly<pluginv2::SubscribeStreamRequest>(bytes); break;
    case 5: readOnly<pluginv2::PublishStreamRequest>(bytes); break;
    case 6: readOnly<pluginv2::RunStreamRequest>(bytes); break;
  }
  return 0;
}
