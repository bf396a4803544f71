// What the run-list and run-detail routes (eval, research and subagent runs)
// share: the paging query, the two forms of the list answer and the detail
// answer. Every failure is answered with status 200 and `ok` false.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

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

// run_list_answer with each record of the page as `to_value` gives it, or
// run_list_failure when the journal could not be read.
template <class T, class ToValue>
http::Response run_page_answer(const Result<std::vector<T>>& page, ToValue to_value) {
  if (!page) return run_list_failure(page.error());
  nlohmann::json runs = nlohmann::json::array();
  for (const T& record : *page) runs.push_back(to_value(record));
  return run_list_answer(std::move(runs));
}

// 200 {"ok": true, "run": the record as `to_value` gives it}; without a
// record {"error": "run not found", "ok": false}; when the journal could not
// be read {"error": message, "ok": false}.
http::Response run_detail_answer(const Result<std::optional<nlohmann::json>>& run);
template <class T, class ToValue>
http::Response run_detail_answer(const Result<std::optional<T>>& run, ToValue to_value) {
  if (!run) return run_detail_answer(std::unexpected(run.error()));
  if (!*run) return run_detail_answer(std::optional<nlohmann::json>());
  return run_detail_answer(std::optional<nlohmann::json>(to_value(**run)));
}

}  // namespace korvend::daemon
