// What the run-list and run-detail routes (eval, research and subagent runs)
// share: the paging query, the two forms of the list answer and the detail
// answer. Every failure is answered with status 200 and `ok` false.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/http/extract.hpp"
#include "daemon/src/http/message.hpp"
#include "daemon/src/store/run_journal.hpp"

namespace korvend::daemon {

// `limit` and `offset` of the query, each an unsigned integer given at most
// once; other keys are ignored. Else the plain-text 400.
http::Extracted<store::PageQuery> page_query(const http::Request& request);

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

// The list route of a run journal: the page the request's query asks for,
// answered as run_page_answer; a bad query is answered as page_query says.
template <class T, class ToValue>
boost::asio::awaitable<http::Response> run_list_route(store::RunJournal<T> journal,
                                                      const http::Request& request,
                                                      ToValue to_value) {
  http::Extracted<store::PageQuery> query = page_query(request);
  if (!query) co_return std::move(query.error());
  Result<std::vector<T>> page = co_await journal.page(*query);
  co_return run_page_answer(page, to_value);
}

// The detail route of a run journal: the newest line of the run with this
// key, answered as run_detail_answer.
template <class T, class ToValue>
boost::asio::awaitable<http::Response> run_detail_route(store::RunJournal<T> journal,
                                                        std::string run_key, ToValue to_value) {
  Result<std::optional<T>> run = co_await journal.find(std::move(run_key));
  co_return run_detail_answer(run, to_value);
}

}  // namespace korvend::daemon
