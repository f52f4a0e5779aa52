// The JSON readers of the frame records (field configuration with its
// thresholds, mappings and links; frame metadata with its notices and
// statistics): any document is read or refused cleanly, and what was read
// writes out again to a form that reads back to the same writing.
//
// Input: a JSON document, read as each record in turn.
#include "fuzz_support.h"
#include "sdk/data/field_config.h"
#include "sdk/data/frame_meta.h"

using namespace kv;
using namespace kv::sdk::data;

namespace {

template <typename Record>
void roundTrip(const nlohmann::json& doc, const char* what) {
  Record first;
  if (!FromJSON(doc, &first)) return;
  const std::string written = MarshalJSON(first);
  auto reread = nlohmann::json::parse(written, nullptr, false);
  fuzz::Check(!reread.is_discarded(), "the writing is not JSON", written);
  Record second;
  auto st = FromJSON(reread, &second);
  fuzz::Check(static_cast<bool>(st), what, st ? written : st.error().Message() + "\n" + written);
  fuzz::Check(MarshalJSON(second) == written, what, written + "\n" + MarshalJSON(second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = nlohmann::json::parse(fuzz::Text(data, size), nullptr, false);
  if (doc.is_discarded()) return 0;
  roundTrip<FieldConfig>(doc, "a field configuration does not round-trip");
  roundTrip<FrameMeta>(doc, "frame metadata does not round-trip");
  roundTrip<Notice>(doc, "a notice does not round-trip");
  ThresholdsConfig thresholds;
  (void)FromJSON(doc, &thresholds);
  ValueMappings mappings;
  (void)FromJSON(doc, &mappings);
  DataLink link;
  (void)FromJSON(doc, &link);
  return 0;
}
