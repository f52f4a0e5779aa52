#pragma once
// Reading of answer tables with the scanner: the name and columns are read,
// the rows are only split into chunks of whole rows (see response_table.h).
#include <memory>
#include <string>

#include "azuremonitor/loganalytics/json_scanner.h"
#include "azuremonitor/loganalytics/response_table.h"

namespace kv::azmon::loganalytics {

class TableReader {
 public:
  // Bytes of rows per chunk handed to the parser at once.
  static constexpr size_t kChunkBytes = 256 * 1024;

  // Longest row converted as it is read; longer ones wait for the chunks.
  static constexpr size_t kRowBytes = kChunkBytes;

  // Reads the table object (or null, which leaves *out empty) at the
  // cursor of `s`, whose text is `body`. With a plan (see FramePlan), the
  // rows of a table named "PrimaryResult" by then are converted as they are
  // read, and *plan becomes null once a table's rows were.
  static Status Read(JsonScanner& s, const std::shared_ptr<const std::string>& body, AzureResponseTable* out,
                     const FramePlan** plan = nullptr);

 private:
  static Status readColumns(JsonScanner& s, std::vector<AzureResponseColumn>* out);
  static Status readRows(JsonScanner& s, const std::shared_ptr<const std::string>& body, ResponseRows* out);
  // The rows at the cursor read and converted in one pass, under `plan`, as
  // readRows reads them; false (with `s` and *out unchanged) when any of them
  // is left to the two steps.
  static bool readConvertedRows(JsonScanner& s, const std::shared_ptr<const std::string>& body,
                                const std::vector<AzureResponseColumn>& columns, const FramePlan& plan,
                                ResponseRows* out);
};

}  // namespace kv::azmon::loganalytics
