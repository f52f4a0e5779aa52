/*
 * Marks errors with the side that caused them, either by copying the source from another error or
 * by judging an HTTP status. The response helper builds its message first and then leaves the
 * marking to the status rule.
 */
#include "azuremonitor/utils/error_source.h"

#include "sdk/backend/error_source.h"

namespace kv::azmon::utils {

Error ApplySourceFromError(const Error& err, const Error& source_err) {
  std::optional<ErrorSource> source = SourceInChain(source_err);
  if (!source) return err;
  return *source == ErrorSource::kPlugin ? sdk::backend::PluginError(err) : sdk::backend::DownstreamError(err);
}

Error ErrorWithStatusSource(int status_code, const Error& err) {
  switch (status_code) {
    // A new status counts as downstream until it is listed here, including 400, 401 and 404.
    case 405: case 406: case 412: case 413: case 414: case 416: case 417: case 426: case 431: case 501:
      return sdk::backend::PluginError(err);
    default:
      return sdk::backend::DownstreamError(err);
  }
}

Error CreateResponseErrorFromStatusCode(int status_code, std::string_view status, std::string_view body) {
  std::string message = "request failed, status: ";
  message.append(status).append(", body: ").append(body);
  return ErrorWithStatusSource(status_code, Error::New(std::move(message)));
}

}  // namespace kv::azmon::utils
