// A Resource Graph answer read as a page ("data", "$skipToken",
// "resultTruncated"), joined to a second reading of itself and cut to a
// length taken from the input, the way the executor gathers pages. Reading
// fails cleanly or gives a page; the joined and cut table converts into a
// frame of exactly the rows kept (or fails cleanly) that encodes as Arrow.
#include <string>

#include "azuremonitor/loganalytics/response_table.h"
#include "azuremonitor/resourcegraph/response.h"
#include "fuzz_support.h"
#include "sdk/data/arrow_writer.h"

using namespace kv;
namespace rg = azmon::resourcegraph;

namespace {

Result<rg::AzureResourceGraphResponse> read(std::string_view body) {
  sdk::httpclient::Response resp;
  resp.status = 200;
  resp.body = std::string(body);
  return rg::unmarshalResponse(std::move(resp));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  auto first = read(body);
  if (!first) return 0;
  auto second = read(body);
  fuzz::Check(static_cast<bool>(second), "the same answer reads differently the second time");
  const size_t rows = first->Data.Rows.size();
  first->Data.Rows.Append(std::move(second->Data.Rows));
  fuzz::Check(first->Data.Rows.size() == 2 * rows, "joined pages lose or gain rows");
  const size_t keep = size % (2 * rows + 1);
  first->Data.Rows.Truncate(keep);
  fuzz::Check(first->Data.Rows.size() == keep, "cut pages keep another count of rows");
  auto frame = azmon::loganalytics::ResponseTableToFrame(first->Data, "A", "query", "Azure Resource Graph", "table",
                                                         false);
  if (!frame || !*frame) return 0;
  fuzz::Check((*frame)->Rows() == keep, "the frame of cut pages holds another count of rows");
  auto arrow = sdk::data::MarshalArrow(**frame);
  fuzz::Check(static_cast<bool>(arrow), "a frame of joined pages does not encode as Arrow",
              arrow ? "" : arrow.error().Message());
  return 0;
}
