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

  // Reads the table object (or null, which leaves *out empty) at the
  // cursor of `s`, whose text is `body`.
  static Status Read(JsonScanner& s, const std::shared_ptr<const std::string>& body, AzureResponseTable* out);

 private:
  static Status readColumns(JsonScanner& s, std::vector<AzureResponseColumn>* out);
  static Status readRows(JsonScanner& s, const std::shared_ptr<const std::string>& body, ResponseRows* out);
};

}  // namespace kv::azmon::loganalytics
