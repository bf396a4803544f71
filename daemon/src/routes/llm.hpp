// POST /api/llm/complete: one plain completion on a named model profile,
// outside any session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/json_record.hpp"
#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

// The request body; keys not listed are ignored.
struct LlmCompleteBody {
  std::string profile = "regular";
  std::string system_prompt;
  std::string user_prompt;
  std::optional<uint32_t> max_tokens;
};
constexpr auto json_record(json::Tag<LlmCompleteBody>) {
  using B = LlmCompleteBody;
  return json::record<B>("LlmCompleteBody", json::defaulted("profile", &B::profile),
                         json::required("system_prompt", &B::system_prompt),
                         json::required("user_prompt", &B::user_prompt),
                         json::defaulted("max_tokens", &B::max_tokens));
}

boost::asio::awaitable<http::Response> post_llm_complete(const AppState& state,
                                                         http::Request& request,
                                                         const http::Captures&);

}  // namespace korvend::daemon
