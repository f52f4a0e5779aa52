#pragma once
// Errors of queries whose answer is gathered from several requests (split
// queries, batches, fallback chunks): one error per query that joins the
// failures of its parts, set on an entry that keeps the frames it has.
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/backend/query_data.h"

namespace kv::azmon::metrics {

// One error whose message is the messages of `errs` separated by line
// breaks; its source is the first source found among them. One error is
// returned as it is; none gives the absent error.
Error joinErrors(const std::vector<Error>& errs);

// Gives the entry of `ref_id` the error and its source, unless it already
// holds an error (the first one stays); frames stay either way.
void attachErr(sdk::backend::QueryDataResponse& resp, const std::string& ref_id, const Error& err);

}  // namespace kv::azmon::metrics
