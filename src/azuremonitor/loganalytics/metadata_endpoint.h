#pragma once
// The schema call of the logs editor: the metadata of a workspace, another
// resource or an Application Insights component, asked of Log Analytics in
// the format the editor reads and written back as a fixed record.
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "sdk/httpadapter/http_handler.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"

namespace kv::azmon::loganalytics {

// The most a metadata answer may take, compressed or decoded; a smaller
// response limit of the call or the host wins.
inline constexpr int64_t kMaxMetadataResponseBytes = 64 << 20;

// Sends `req` (its URL already on the Log Analytics service) with "Prefer"
// and "select" set for the resource kind, and answers the editor with the
// metadata record (workspaces: only the tables that hold data) or a JSON
// error answer. Fails only when the answer could not be written.
Status serveMetadata(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, sdk::httpclient::Request req,
                     const sdk::httpclient::ClientPtr& client, const sdk::log::Logger& logger);

}  // namespace kv::azmon::loganalytics
