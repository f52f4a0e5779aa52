#pragma once
// The JSON error answer of the logs editor endpoints: {"error": text}, where
// a message that carries a service's JSON error is shortened to
// "code: message" so the editor shows what the service said.
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/httpadapter/http_handler.h"
#include "sdk/log/logger.h"

namespace kv::azmon::loganalytics {

// The "error" text of `message`. The first text from a "{" to the last "}"
// of its line is read as a JSON object; its "error" member, text (with
// "error_description") or an object (with "code" and "message"), gives
// "code: description"; an empty or absent code reads "UnknownError". A
// message without braces stands as it is; braces that hold no such object
// give "Invalid JSON format in error message. Raw error: <message>".
std::string logsErrorText(std::string_view message, const sdk::log::Logger& logger);

// Writes the answer with "Content-Type: application/json" and `status`, and
// logs `message` as an error. Fails only when the body could not be written.
Status writeLogsErrorAnswer(sdk::httpadapter::ResponseWriter& rw, int status, std::string_view message,
                            const sdk::log::Logger& logger);

}  // namespace kv::azmon::loganalytics
