#pragma once
// Errors of failed Azure answers, with the source that tells the host whose
// fault they are.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::azmon::utils {

// `err` marked with the source found in `source_err`'s chain: "plugin" when
// that source is "plugin", "downstream" for any other; `err` unchanged when
// the chain holds no source.
Error ApplySourceFromError(const Error& err, const Error& source_err);

// `err` of a failed answer with status `status_code`, marked "plugin" for the
// statuses that only a faulty request can cause (405, 406, 412, 413, 414,
// 416, 417, 426, 431, 501) and "downstream" for every other status.
Error ErrorWithStatusSource(int status_code, const Error& err);

// "request failed, status: <status text>, body: <body>", its source by
// status as ErrorWithStatusSource gives it.
Error CreateResponseErrorFromStatusCode(int status_code, std::string_view status, std::string_view body);

}  // namespace kv::azmon::utils
