// The other answers of outside services: the subscription list of the
// resource manager, error answers turned into query errors, and the flag
// service's evaluations. Each gives a result or a clean error.
//
// Input: an optional first line "<status> <content-type>", then the body.
#include "azuremonitor/featureflags/ofrep_provider.h"
#include "azuremonitor/utils/error_source.h"
#include "azuremonitor/utils/subscriptions.h"
#include "fuzz_support.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Answer a = fuzz::ReadAnswer(fuzz::Text(data, size));
  (void)azmon::utils::ParseSubscriptions(fuzz::ToResponse(a), fuzz::CheckingLogger());
  (void)azmon::utils::CreateResponseErrorFromStatusCode(a.status, a.content_type, a.body);

  const azmon::featureflags::OfrepProvider flags("https://flags.localhost/ofrep", fuzz::Answering(a),
                                                 std::chrono::seconds(1));
  const auto r = flags.BooleanEvaluation(Context::Background(), "flag", true, {});
  fuzz::Check(r.reason != azmon::featureflags::kReasonError || r.value,
              "a failed evaluation does not give the caller's default");
  return 0;
}
