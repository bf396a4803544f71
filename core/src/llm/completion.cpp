/*
 * Sends one prompt pair through the wire format picked from the client's configuration. The
 * text-only call is built on the full completion, and the time-limited call races the text-only
 * one against a timer. The token count uses the same lookup to build the body it measures.
 */
#include "core/src/llm/completion.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/src/async/sleep.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::llm {

namespace asio = boost::asio;

asio::awaitable<Result<TextCompletion>> complete_text(LlmClient client, std::string system_prompt,
                                                      std::string user_prompt) {
  // Chosen before the client is moved into the call, because the choice reads its config.
  const WireFormat& format = wire_format_for(client.config);
  co_return co_await format.complete_text(std::move(client), std::move(system_prompt),
                                          std::move(user_prompt));
}

std::uint64_t text_request_tokens(const LlmConfig& config, std::string_view system_prompt,
                                  std::string_view user_prompt, const core::TokenCounter& counter) {
  const WireFormat& format = wire_format_for(config);
  // The count covers JSON keys, punctuation and escapes along with the prompts.
  return counter.count_tokens(
      json::compact(format.text_request_body(config, system_prompt, user_prompt)));
}

asio::awaitable<Result<std::string>> complete_text_only(LlmClient client, std::string system_prompt,
                                                        std::string user_prompt) {
  Result<TextCompletion> completion =
      co_await complete_text(std::move(client), std::move(system_prompt), std::move(user_prompt));
  if (!completion) co_return std::unexpected(std::move(completion.error()));
  co_return std::move(completion->text);
}

asio::awaitable<std::optional<Result<std::string>>> complete_text_only_within(
    std::chrono::steady_clock::duration limit, LlmClient client, std::string system_prompt,
    std::string user_prompt) {
  std::optional<Result<std::string>> out;
  // Uses this coroutine's locals by reference, which holds because the group below completes only
  // after both operations have ended.
  auto run = [&]() -> asio::awaitable<void> {
    out.emplace(co_await complete_text_only(client, system_prompt, user_prompt));
  };
  auto executor = co_await asio::this_coro::executor;
  // The group cancels the loser and waits for it, so a call cut off by the
  // limit has stopped its transfer before this returns.
  auto [order, run_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, run(), asio::deferred),
          asio::co_spawn(executor, sleep_for(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // order[0] is the index of the operation that finished first: 0 for the call, 1 for the timer.
  // This check comes before the rethrow because a cancelled call may end in an exception, which
  // would turn a timeout into a throw.
  if (order[0] != 0) co_return std::nullopt;
  if (run_error) std::rethrow_exception(run_error);
  co_return out;
}

}  // namespace korvend::llm
