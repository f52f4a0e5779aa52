#include "azuremonitor/resourcegraph/response.h"

#include <string>
#include <utility>

#include "azuremonitor/utils/error_source.h"

namespace kv::azmon::resourcegraph {

Result<loganalytics::AzureResponseTable> unmarshalResponse(sdk::httpclient::Response resp) {
  if (resp.status < 200 || resp.status > 299) {
    auto body = resp.ReadBody();
    if (!body) {
      return Fail(Error::WithCause(
          "non-2xx response " + resp.Status() + " and failed to read body: " + body.error().Message(), body.error()));
    }
    const Error err = Error::New(resp.Status() + ". Azure Resource Graph error: " + std::string(*body));
    return Fail(utils::ErrorWithStatusSource(resp.status, err));
  }
  if (resp.body_error) return Fail(resp.body_error);
  // A decoding fault is returned as the decoder gives it, with nothing in front.
  return loganalytics::DecodeResponseTableMember(std::move(resp.body), "data", "");
}

}  // namespace kv::azmon::resourcegraph
