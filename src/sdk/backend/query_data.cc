/*
 * Builds failed answers and reduces a whole query call to one request status.
 */
#include "sdk/backend/query_data.h"

#include "sdk/backend/error_source.h"

namespace kv::sdk::backend {

DataResponse ErrorResponseWithErrorSource(const kv::Error& err) {
  DataResponse r;
  r.Error = err;
  r.ErrorSource = SourceInChain(err).value_or(kv::ErrorSource::kNone);
  return r;
}

RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const kv::Error& err) {
  if (err) return IsCancelledError(err) ? RequestStatus::kCancelled : RequestStatus::kError;
  if (!resp) return RequestStatus::kOk;
  RequestStatus status = RequestStatus::kOk;
  for (const auto& [ref_id, r] : resp->Responses) {
    if (!r.Error) continue;
    // An error other than a cancellation settles the result at once; after a cancelled answer the
    // scan goes on, since a later refID may hold such an error.
    if (!IsCancelledError(r.Error)) return RequestStatus::kError;
    status = RequestStatus::kCancelled;
  }
  return status;
}

}  // namespace kv::sdk::backend
