// Sending a planner request whose answer streams, and rebuilding the answer
// from its events while the deltas go to a sink.
//
// Coroutines for the shared runtime. The body is read on the transfer's
// thread as it arrives; each delta is posted to the awaiting coroutine's
// executor, which must be a strand (as every task of Runtime::spawn has), so
// the sink runs on the task that drives the request, one delta at a time, in
// arrival order, and all of them before the coroutine resumes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "base/src/error.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/planner/planner.hpp"

namespace korvend::planner {

inline constexpr char kPlannerLabel[] = "LLM planner";

// POSTs `body` through send_with_retries ("LLM planner") and reads the
// OpenAI-style event stream of the answer (chat-completion chunks or
// Responses events) into one chat-completion answer object. A body that is
// no event stream is read when it is a whole answer (chat completion or
// Responses object) and fails otherwise. Errors: those of the transport,
// "failed to read LLM planner stream chunk" (caused by the body's error),
// "invalid LLM stream JSON data", and those of a provider's error event or
// a body without events (unstreamed_answer.hpp). `sink` may be empty.
boost::asio::awaitable<Result<nlohmann::json>> collect_chat_completion_stream(
    llm::LlmClient client, std::string url, llm::JsonText body, PlannerDeltaSink sink);

// The same for an Anthropic-style event stream (or a whole messages
// answer), rebuilt as {"content", "usage"}; a broken body is "failed to
// read Anthropic planner stream chunk".
boost::asio::awaitable<Result<nlohmann::json>> collect_anthropic_stream(llm::LlmClient client,
                                                                        std::string url,
                                                                        llm::JsonText body,
                                                                        PlannerDeltaSink sink);

}  // namespace korvend::planner
