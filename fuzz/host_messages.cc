// The host's protocol messages as they arrive over gRPC, read into the
// plugin's records: data queries, resource calls, health checks, metric
// collection and the stream calls. Any bytes the protocol decoder accepts
// become records; records written back as messages and read again come back
// the same.
//
// Input: one byte picking the message, then its protocol bytes.
#include <google/protobuf/util/message_differencer.h>

#include "fuzz_support.h"
#include "sdk/backend/convert.h"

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
    case 0: roundTrip<pluginv2::QueryDataRequest>(bytes, "a data query request"); break;
    case 1: roundTrip<pluginv2::CallResourceRequest>(bytes, "a resource call"); break;
    case 2: roundTrip<pluginv2::CheckHealthRequest>(bytes, "a health check request"); break;
    case 3: readOnly<pluginv2::CollectMetricsRequest>(bytes); break;
    case 4: readOnly<pluginv2::SubscribeStreamRequest>(bytes); break;
    case 5: readOnly<pluginv2::PublishStreamRequest>(bytes); break;
    case 6: readOnly<pluginv2::RunStreamRequest>(bytes); break;
  }
  return 0;
}
