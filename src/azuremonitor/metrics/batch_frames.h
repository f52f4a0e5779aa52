#pragma once
// Frames of a batch answer: every resource's metrics handed to the queries
// that asked for that resource, each query getting its own frames (legend,
// links) from the frame builder of single answers.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "azuremonitor/metrics/batch_request.h"
#include "base/error.h"
#include "sdk/backend/query_data.h"
#include "sdk/log/logger.h"

namespace kv::azmon::metrics {

struct batchFrames {
  sdk::backend::Frames Frames;
  // Per reference ID, the failures of its metrics joined into one error.
  std::map<std::string, Error> Errors;
};

// The frames of every query of a successful batch. Resource IDs match
// without regard to letter case; values for resources that no query asked
// for are logged and skipped. The answer's series are consumed.
batchFrames parseBatchResponse(batchResult& result, std::string_view portal_url, std::string_view subscription_name,
                               const sdk::log::Logger& logger);

// The frames of one resource's metrics for one query. A metric whose
// "errorCode" is neither empty nor "Success" gives an error while the
// others still give frames. With `consume` the series are moved into the
// frames; otherwise they are copied (another query still needs them).
// Returns the frames and the failures joined into one error (absent when
// there are none).
std::pair<sdk::backend::Frames, Error> framesFromBatchResponseValue(BatchValue& value,
                                                                    const types::AzureMonitorQuery& query,
                                                                    std::string_view portal_url,
                                                                    std::string_view subscription_name,
                                                                    bool consume);

}  // namespace kv::azmon::metrics
