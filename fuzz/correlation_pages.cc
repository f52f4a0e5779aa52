// The pages of the transactions API that list the components of one
// operation, as the resource manager answers them: the lookup follows
// "nextLink" only on the service's own origin and for a bounded number of
// pages, and fails cleanly on any page it cannot read.
//
// Input: the bodies of the pages in order, separated by lines "#page"; the
// last one answers every further request.
#include <vector>

#include "azuremonitor/loganalytics/correlation.h"
#include "azuremonitor/route_names.h"
#include "base/format.h"
#include "base/url.h"
#include "fuzz_support.h"

using namespace kv;
namespace la = azmon::loganalytics;

namespace {

constexpr char kService[] = "https://management.localhost:8443";
constexpr char kComponent[] = "/subscriptions/sub-1/resourceGroups/rg/providers/microsoft.insights/components/app-1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<fuzz::Answer> pages;
  std::string_view rest = fuzz::Text(data, size);
  do {
    auto [page, after] = fuzz::SplitAt(rest, "#page");
    pages.push_back(fuzz::ReadAnswer(page));
    rest = after;
  } while (!rest.empty());

  size_t asked = 0;
  const auto origin = base::ParseURL(kService);
  auto transport = [&](const Context&, sdk::httpclient::Request& req) -> Result<sdk::httpclient::Response> {
    auto u = base::ParseURL(req.url);
    fuzz::Check(u && u->scheme == origin->scheme && base::ToLower(u->host) == origin->host,
                "a page is asked outside the service's origin", req.url);
    fuzz::Check(req.method == "GET" && req.body.empty(), "a page is not asked with a plain GET", req.url);
    ++asked;
    fuzz::Check(asked <= la::kMaxCorrelationPages, "more pages are asked than the lookup allows");
    return fuzz::ToResponse(pages[std::min(asked, pages.size()) - 1]);
  };

  azmon::DatasourceInfo ds;
  ds.Services[azmon::kAzureMonitor] = {.URL = kService,
                                        .HTTPClient = std::make_shared<const sdk::httpclient::Client>(transport),
                                        .Logger = fuzz::CheckingLogger()};
  auto found = la::getCorrelationWorkspaces(Context::Background(), kComponent, {"/subscriptions/sub-1/x"}, ds, "op-1");
  if (found) {
    fuzz::Check(!found->contains(base::ToLower(kComponent)), "the component itself is listed");
    fuzz::Check(found->contains("/subscriptions/sub-1/x"), "a component known before the lookup is lost");
  }
  return 0;
}
