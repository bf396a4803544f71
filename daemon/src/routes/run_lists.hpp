// What the run-list routes (eval, research and subagent runs) share: the
// paging query and the two forms of the list answer.
#pragma once

#include <nlohmann/json.hpp>

#include "base/src/error.hpp"
#include "core/src/eval/run_paging.hpp"
#include "daemon/src/http/extract.hpp"
#include "daemon/src/http/message.hpp"

namespace korvend::daemon {

// `limit` and `offset` of the query, each an unsigned integer given at most
// once; other keys are ignored. Else the plain-text 400.
http::Extracted<eval::PageQuery> page_query(const http::Request& request);

// 200 {"count": n, "ok": true, "runs": [...]}.
http::Response run_list_answer(nlohmann::json runs);

// 200 {"count": 0, "error": message, "ok": false, "runs": []}.
http::Response run_list_failure(const Error& error);

}  // namespace korvend::daemon
