/*
 * Builds request URLs by trimming slashes where base and path meet, so that exactly one separates
 * them.
 */
#include "core/src/llm/endpoint.hpp"

namespace korvend::llm {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string join_endpoint(std::string_view base, std::string_view path) {
  base = without_trailing_slashes(base);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out.append(base).append("/").append(path);
  return out;
}

std::string anthropic_messages_url(std::string_view base) {
  std::string_view rest = without_trailing_slashes(base);
  if (rest.ends_with("/v1")) return join_endpoint(rest, "/messages");
  return join_endpoint(rest, "/v1/messages");
}

std::string openai_chat_url(const LlmConfig& config) {
  if (is_subscription_provider(config.provider)) return config.base_url;
  return join_endpoint(config.base_url, "/chat/completions");
}

}  // namespace korvend::llm
