#pragma once
// A QueryData request read from its wire bytes straight into the request
// record, without the protocol message in between: every text is copied
// once, from the bytes into the record.
#include <optional>
#include <string_view>

#include "sdk/backend/records.h"

namespace kv::sdk::backend {

// The record that ConvertFromProtobuf makes of the parsed message, for the
// bytes of a pluginv2.QueryDataRequest this reader takes. It takes the
// messages senders write: each field with its declared wire type, each
// sub-message once, texts of valid UTF-8, unknown fields of the four plain
// wire types (skipped). Anything else, including every malformed input, is
// refused (nullopt), and the caller parses the bytes as a message instead,
// which gives its own verdict.
std::optional<QueryDataRequest> ReadQueryDataRequest(std::string_view wire);

}  // namespace kv::sdk::backend
