#pragma once
// The tables of Log Analytics, Application Insights and Resource Graph
// answers, {"name":..., "columns":[{"name":..., "type":...}], "rows":[[...]]},
// and their conversion into frames.
//
// Answers reach about 100 MB, so a table is read in two steps that never
// hold more than the body plus the frame:
//  1. Reading the answer (DecodeResponseTable, DecodeResponseTableMember,
//     DecodeLogAnalyticsResponse) checks its shape, records the columns and
//     splits the rows into chunks of whole rows without decoding them; the
//     table keeps the body alive.
//  2. ResponseTableToFrame walks the chunks' bytes straight into the frame's
//     columns (DirectRowsReader). Rows it does not take as they stand go to
//     the general reader, which parses the chunks one at a time with a small
//     reused simdjson parser and has the final word on every fault.
// When the reader of a Log Analytics answer is told how its primary table
// will be converted (FramePlan), both steps happen in one pass: the rows go
// into the frame's columns as they are read, the chunks are recorded on the
// way, and the conversion only takes the frame. Whenever that pass meets
// something the fast reader leaves alone, it is dropped and the two steps run
// as above, so results and faults stay the same.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/data/frame.h"

namespace kv::azmon::loganalytics {

class JsonScanner;

struct AzureResponseColumn {
  std::string Name;
  std::string Type;  // the Kusto type name

  bool operator==(const AzureResponseColumn&) const = default;
};

// How the caller converts the primary table: the ResponseTableToFrame
// arguments that decide the frame.
struct FramePlan {
  std::string queryType;
  std::string resultFormat;
  bool logLimitDisabled = false;

  bool operator==(const FramePlan&) const = default;
};

// The rows of a table, still as JSON text inside the answer's body (or the
// bodies, when the rows of several answers were joined).
class ResponseRows {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The JSON text of the first chunk: whole rows separated by commas, the
  // first row first; "" without rows.
  std::string_view FirstChunkText() const {
    if (chunks_.empty()) return {};
    const Chunk& c = chunks_.front();
    return std::string_view(*bodies_[c.body]).substr(c.begin, c.end - c.begin);
  }
  // Puts the rows of `more` after these. Only the places of the rows move
  // over (the bodies are shared), so joining pages copies no row text.
  void Append(ResponseRows&& more);
  // Keeps the first `rows` rows.
  void Truncate(size_t rows);

  // The frame of the rows converted as they were read, when that was done
  // under `plan` with these `columns` and gave `rows` rows; null otherwise.
  // Only the first call gets it: later conversions read the rows again.
  // (It changes the rows: one table is converted by one thread at a time.)
  std::shared_ptr<sdk::data::Frame> TakeConverted(const FramePlan& plan,
                                                  const std::vector<AzureResponseColumn>& columns,
                                                  size_t rows) const;

 private:
  friend class TableReader;
  friend class RowsConverter;
  friend class DirectRowsReader;

  // Text [begin, end) of bodies_[body] holds `rows` whole rows separated by
  // commas.
  struct Chunk {
    size_t body = 0;
    size_t begin = 0;
    size_t end = 0;
    size_t rows = 0;
  };
  std::vector<std::shared_ptr<const std::string>> bodies_;
  std::vector<Chunk> chunks_;
  size_t count_ = 0;
  // Prefix of the messages of faults found while converting, naming the
  // answer and the table ("failed to decode the ... response: tables[0]").
  std::string where_;
  // Rows converted as they were read.
  struct Converted {
    FramePlan plan;
    std::vector<AzureResponseColumn> columns;
    size_t rows = 0;
    std::shared_ptr<sdk::data::Frame> frame;
  };
  mutable std::shared_ptr<Converted> converted_;
};

struct AzureResponseTable {
  std::string Name;
  std::vector<AzureResponseColumn> Columns;
  ResponseRows Rows;
};

// Reads a body that is one table object. Members match without regard to
// letter case, unknown members are checked and skipped; a fault reads
// "failed to decode the <answer> response: <where>: <why>".
Result<AzureResponseTable> DecodeResponseTable(std::string body, std::string_view answer = "table");

// Reads a body that is an object whose member `member` holds the table (the
// Resource Graph answer keeps it under "data"). Other members are checked
// and skipped; a missing or null member gives a table without columns or rows.
// An empty `answer` leaves faults as "<where>: <why>".
Result<AzureResponseTable> DecodeResponseTableMember(std::string body, std::string_view member,
                                                     std::string_view answer);
// The same, with `other` reading (or skipping) every other member: it gets
// the scanner at the member's value and the member's key.
using OtherMemberReader = std::function<Status(JsonScanner& s, std::string_view key)>;
Result<AzureResponseTable> DecodeResponseTableMember(std::string body, std::string_view member,
                                                     std::string_view answer, const OtherMemberReader& other);

// Converts a table into a frame of one nullable field per column, named
// after it, whose meta "custom" is a LogAnalyticsMeta with the Kusto types.
// A table without rows gives no frame (null) and no error. With the result
// format "logs" and the limit not disabled, at most 30,000 rows are
// converted and a warning notice says so. In trace results ("trace" format of
// "Azure Traces" and "spanseek" queries) the "serviceTags" and "tags" columns
// become JSON lists of {"value","key"} records (ConvertTraceTags).
//
// The first failing cell ends the conversion with its error and no frame:
// "unexpected type, expected <kind> but got <Go type>" for a value of the
// wrong kind, the parse error of a bad number or time, "unsupported analytics
// column type <type>" for an unknown column type; a row with more or fewer
// values than columns fails as well. `refID` and `executedQuery` are not
// used; the frame's refId is set by the answer encoder.
//
// `reading` picks the row readers: kDirect (the fast reader, then the general
// one for rows it does not take) or kGeneral (the general reader alone, which
// tests compare the fast one with).
enum class RowReading { kDirect, kGeneral };
Result<std::shared_ptr<sdk::data::Frame>> ResponseTableToFrame(const AzureResponseTable& table,
                                                               std::string_view refID,
                                                               std::string_view executedQuery,
                                                               std::string_view queryType,
                                                               std::string_view resultFormat,
                                                               bool logLimitDisabled,
                                                               RowReading reading = RowReading::kDirect);

// The cap of "logs" results.
inline constexpr size_t kLogAnalyticsRowLimit = 30000;
// The warning that a result was cut to `limit` rows: "The number of results
// in the result set has been limited to 30,000."
std::string RowLimitNotice(size_t limit);

}  // namespace kv::azmon::loganalytics
