// The answers of the small look-ups the plugin makes on its own: the
// subscription's display name for legends, the workspace list of the health
// check (the first workspace's "customerId"), and the workload-identity
// assertion service's signed assertion. Each gives its value or a clean
// error; the assertion service's caller token never shows in an error.
//
// Input: an optional first line "<status> <content-type>", then the body.
#include "azure/tokens/assertion_provider.h"
#include "azuremonitor/health_check.h"
#include "azuremonitor/metrics/subscription_details.h"
#include "fuzz_support.h"

using namespace kv;

namespace {

constexpr char kCallerToken[] = "Caller-Token-Secret-7f3a";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const fuzz::Answer a = fuzz::ReadAnswer(input);

  azmon::metrics::SubscriptionLookup lookup;
  auto name = lookup.retrieveSubscriptionDetails(fuzz::AnsweringClient(a), Context::Background(), "sub-1",
                                                 "https://management.localhost/", 1, "default", nullptr);
  if (name && (a.status < 200 || a.status > 299)) fuzz::Broken("a failed subscription answer gives a name", *name);

  (void)azmon::firstWorkspaceID(fuzz::ToResponse(a));

  auto provider = azure::tokens::NewHTTPAssertionProvider("https://assertion.localhost", kCallerToken, "stack-1",
                                                          fuzz::Answering(a));
  if (!provider) fuzz::Broken("the assertion provider does not build", provider.error().Message());
  auto assertion = (*provider)->GetAssertion(Context::Background(), "tenant-1", "client-1");
  if (assertion) {
    fuzz::Check(a.status == 200 && !assertion->empty(), "an assertion from a failed or empty answer");
  } else if (input.find(kCallerToken) == std::string_view::npos) {
    fuzz::Check(assertion.error().Message().find(kCallerToken) == std::string::npos,
                "an assertion error carries the caller token", assertion.error().Message());
  }
  return 0;
}
