#pragma once
// The data query and resource call commands of hostsim.
#include <map>
#include <string>

#include "base/error.h"
#include "hostsim/commands.h"
#include "pluginv2/backend.pb.h"

namespace hostsim {

// A query file:
//   {"format": "ARROW" | "JSON" (default JSON),
//    "timeRange": {"from": T, "to": T}   (default: the last hour),
//    "datasource": {"id", "uid", "name", "jsonData": {...},
//                   "decryptedSecureJsonData": {...}, "lastUpdatedMS"}  (optional),
//    "queries": [{"refId", "queryType", "maxDataPoints", "intervalMs",
//                 "timeRange", ...the query model...}]}
// T is RFC 3339 text or milliseconds since the epoch. Each query object is
// sent whole as the query's JSON, as the host does.
kv::Result<pluginv2::QueryDataRequest> ReadQueryFile(const std::string& path, const pluginv2::PluginContext& base);

// Per refId the status, error and error source, then the frames: tables for
// JSON frames; size (and, with `frames_dir`, the file written) for Arrow ones.
kv::Result<std::string> DescribeQueryDataResponse(const pluginv2::QueryDataResponse& resp,
                                                  const std::string& frames_dir);

// Reads datasource settings (the "datasource" object of a query file) from
// `path`, then fills the secure settings named in `secret_env` from the
// environment variables they map to.
kv::Status ReadDatasourceFile(const std::string& path, const std::map<std::string, std::string>& secret_env,
                              pluginv2::DataSourceInstanceSettings* out);

kv::Status QueryDataCommand(CommandContext& c);
kv::Status CallResourceCommand(CommandContext& c);
kv::Status CallResourceWithBodyCommand(CommandContext& c);

}  // namespace hostsim
