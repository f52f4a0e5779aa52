#include "azuremonitor/resourcegraph/row_limit.h"

#include <cmath>
#include <string>

#include "base/json_reader.h"
#include "sdk/backend/error_source.h"

namespace kv::azmon::resourcegraph {

namespace {

// Settings keep numbers as JSON wrote them: 5000, 5000.0 and 5e3 are the
// same whole number.
bool wholeNumberInRange(const nlohmann::json& v, size_t* out) {
  if (!v.is_number()) return false;
  // Every integer of the range is exact as a double; a larger one is refused
  // whatever its rounding.
  const double d = v.get<double>();
  if (!(d >= 1 && d <= static_cast<double>(kMaxResourceGraphRowLimit)) || std::floor(d) != d) return false;
  *out = static_cast<size_t>(d);
  return true;
}

}  // namespace

Result<size_t> resourceGraphRowLimit(const nlohmann::json& jsonData) {
  const nlohmann::json* v = base::FindMember(jsonData, "resourceGraphRowLimit");
  if (!v || v->is_null()) return kDefaultResourceGraphRowLimit;
  size_t limit = 0;
  if (wholeNumberInRange(*v, &limit)) return limit;
  return Fail(sdk::backend::DownstreamError(Error::New("invalid resourceGraphRowLimit " + base::GoValueText(*v) +
                                                       ": must be an integer from 1 to 1000000")));
}

}  // namespace kv::azmon::resourcegraph
