#include "azuremonitor/loganalytics/logs_error_answer.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/json_nesting.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kv::azmon::loganalytics {

namespace {

// A member that should be text: the text, else its default form, logged so
// the odd answer can be found.
std::string textOf(const nlohmann::json& obj, const char* key, const sdk::log::Logger& logger) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  // An absent member is treated as JSON null, so the log entry and the returned text have a value
  // to show in either case.
  const nlohmann::json raw = it == obj.end() ? nlohmann::json() : *it;
  logger.Error("unable to convert error_description to string", {"rawError", sdk::log::Value::RawJSON(raw.dump())});
  return base::GoValueText(raw);
}

// Only an empty code is replaced: {"error":{"message":"x"}} has no code and gives "UnknownError:
// x".
std::string codeOr(std::string code) { return code.empty() ? "UnknownError" : code; }

}  // namespace

std::string logsErrorText(std::string_view message, const sdk::log::Logger& logger) {
  // From the first "{" to the last "}" of the same line: the whole object a
  // service error ends with, nested members included.
  static const RE2 braces(R"((\{.*\}))");
  std::string found;
  if (!RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), braces, &found)) {
    return std::string(message);
  }
  const auto invalid = [&](std::string_view why) {
    logger.Error("failed to unmarshal JSON error message", {"error", std::string(why)});
    return "Invalid JSON format in error message. Raw error: " + std::string(message);
  };
  // ParseJSON bounds the nesting that textOf's copy, dump and text walk over.
  const auto parsed = base::ParseJSON(found);
  if (!parsed && base::IsJSONNestingError(parsed.error())) return invalid(parsed.error().Message());
  if (!parsed || !parsed->is_object()) return invalid("the text between braces is not a JSON object");
  const nlohmann::json& doc = *parsed;
  auto err = doc.find("error");
  if (err == doc.end()) return invalid("the JSON object has no \"error\" member");
  if (err->is_string()) return codeOr(err->get<std::string>()) + ": " + textOf(doc, "error_description", logger);
  if (err->is_object()) {
    auto code = err->find("code");
    std::string code_text = code != err->end() && code->is_string() ? code->get<std::string>() : std::string();
    return codeOr(std::move(code_text)) + ": " + textOf(*err, "message", logger);
  }
  return invalid("the \"error\" member is neither text nor an object");
}

Status writeLogsErrorAnswer(sdk::httpadapter::ResponseWriter& rw, int status, std::string_view message,
                            const sdk::log::Logger& logger) {
  rw.Header().Set("Content-Type", "application/json");
  rw.WriteHeader(status);
  logger.Error(message);
  base::JsonWriter body;
  body.BeginObject().Key("error").String(logsErrorText(message, logger)).EndObject();
  const std::string& bytes = body.str();
  // The status has already been written by now, so a short write can only be reported to the
  // caller, not turned into another answer.
  if (rw.Write(bytes) != bytes.size()) return Fail("unable to write HTTP response: short write");
  return {};
}

}  // namespace kv::azmon::loganalytics
