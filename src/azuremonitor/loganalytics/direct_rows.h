#pragma once
// The fast reader of a table's rows: one pass over the answer's bytes,
// straight into the frame's columns, with no parser index and no value per
// cell. It takes the rows that answers carry in practice (values of the
// column's kind, nulls, blanks, escaped texts); on anything else it stops and
// leaves the rows to the general reader (RowsConverter, response_table.cc),
// which gives the exact result or fault. So it never decides a fault itself.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "azuremonitor/loganalytics/cell_values.h"
#include "azuremonitor/loganalytics/response_table.h"
#include "sdk/data/field.h"

namespace kv::azmon::loganalytics {

// The kinds of conversion of a table's columns under a query type and result
// format, or "unsupported analytics column type <type>".
Result<std::vector<CellKind>> ColumnKinds(const std::vector<AzureResponseColumn>& columns,
                                          std::string_view queryType, std::string_view resultFormat);

// A frame of one empty nullable field per column, named after it, with room
// for `rows`; `fields` gets the fields in column order.
std::shared_ptr<sdk::data::Frame> NewTableFrame(const std::vector<AzureResponseColumn>& columns,
                                                const std::vector<CellKind>& kinds, size_t rows,
                                                std::vector<sdk::data::Field*>& fields);

class DirectRowsReader {
 public:
  // Whether the reader converts columns of these kinds: every kind but
  // "object" and the trace tags, which re-encode whole JSON values.
  static bool Takes(const std::vector<CellKind>& kinds);

  DirectRowsReader(const ResponseRows& rows, const std::vector<CellKind>& kinds,
                   const std::vector<sdk::data::Field*>& fields)
      : rows_(&rows), kinds_(kinds), fields_(fields), times_(kinds.size()) {}
  // A reader of single rows (Row), for rows converted as they are read.
  DirectRowsReader(const std::vector<CellKind>& kinds, const std::vector<sdk::data::Field*>& fields)
      : rows_(nullptr), kinds_(kinds), fields_(fields), times_(kinds.size()) {}

  // Converts the first `limit` rows into the fields. False when the rows hold
  // something this reader leaves to the general one; the fields then hold a
  // partial conversion and must be started afresh.
  bool Run(size_t limit);

  // What Run does to one chunk, a row or a check at a time, for a caller that
  // splits the rows into chunks itself. The chunk's bytes must also pass
  // simdjson::validate_utf8.
  //  - Row converts the row whose '[' is at p and returns the place after
  //    its ']', or null for a row left to the general reader.
  //  - RestAccepted tells whether the chunk's bytes [p, end) after its last
  //    converted row are what the general reader parses without a fault.
  const char* Row(const char* p, const char* end, const char* readable_end);
  bool RestAccepted(const char* p, const char* end, const char* readable_end);
  // Room for `more` rows after the first `done`, texts at the rate of those
  // (the caller adds any margin to `more`).
  void Reserve(size_t done, size_t more);

 private:
  // Room in the text columns for `rows` in all, from the first `done`.
  void reserveText(size_t done, size_t rows);
  bool chunk(const char* p, const char* end, const char* readable_end, size_t rows);
  [[gnu::always_inline]] inline const char* cell(size_t col, const char* p, const char* end,
                                                 const char* readable_end);
  // Reads the text whose content starts at `begin` (after the quote) into
  // *out: a view of the body, or of the scratch buffer when it holds escapes.
  // Returns the place after the closing quote, or null for what is left to
  // the general reader (a control character, a bad escape, no end).
  const char* readText(const char* begin, const char* end, const char* readable_end, std::string_view* out);
  // The same from q, the first backslash or control character (or `end`).
  [[gnu::noinline]] const char* readEscapedText(const char* begin, const char* q, const char* end,
                                                const char* readable_end, std::string_view* out);
  // The same for a text with \u escapes, which the shared unescaping reads.
  const char* readUnicodeText(const char* begin, const char* end, const char* readable_end, std::string_view* out);

  const ResponseRows* rows_;
  const std::vector<CellKind>& kinds_;
  const std::vector<sdk::data::Field*>& fields_;
  // Per time column: the last time read and its text (rows of a time series
  // share their times), and the day of the last date.
  struct LastTime {
    std::string text;
    sdk::data::Time time;
    DayCache day;
  };
  std::vector<LastTime> times_;
  std::string scratch_;
};

}  // namespace kv::azmon::loganalytics
