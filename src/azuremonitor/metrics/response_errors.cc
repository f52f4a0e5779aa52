/*
 * Folds the errors of a query's parts into one and sets it on the query's response entry, where an
 * earlier error wins.
 */
#include "azuremonitor/metrics/response_errors.h"

namespace kv::azmon::metrics {

Error joinErrors(const std::vector<Error>& errs) {
  std::vector<const Error*> present;
  for (const Error& e : errs) {
    if (e) present.push_back(&e);
  }
  if (present.empty()) return {};
  if (present.size() == 1) return *present.front();
  std::string message;
  // Without a source in any chain, the first present error stays the cause.
  const Error* cause = present.front();
  bool sourced = false;
  for (const Error* e : present) {
    if (!message.empty()) message += '\n';
    message += e->Message();
    if (!sourced && SourceInChain(*e)) {
      cause = e;
      sourced = true;
    }
  }
  // The cause carries the source that the host is told about.
  return Error::WithCause(std::move(message), *cause);
}

void attachErr(sdk::backend::QueryDataResponse& resp, const std::string& ref_id, const Error& err) {
  if (!err) return;
  // Indexing creates a missing entry, so a query without frames still reports its failure; an
  // existing entry keeps its frames.
  sdk::backend::DataResponse& entry = resp.Responses[ref_id];
  if (entry.Error) return;
  sdk::backend::DataResponse failed = sdk::backend::ErrorResponseWithErrorSource(err);
  entry.Error = failed.Error;
  entry.ErrorSource = failed.ErrorSource;
}

}  // namespace kv::azmon::metrics
