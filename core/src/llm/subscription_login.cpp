/*
 * Fills a model configuration from a login file on disk when its provider is the subscription one.
 * apply_subscription_login picks the path, reads and parses the file, tests the expiry and then
 * the token, and writes to the configuration only after these checks have passed, so a refused
 * login leaves it as it was. The path and the endpoint are resolved from the environment on every
 * call, so a changed variable takes effect at the next one.
 */
#include "core/src/llm/subscription_login.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/src/fs.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/text.hpp"

namespace korvend::llm {

namespace {

// Unix seconds; a clock before 1970 reads as 0.
int64_t unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

// Whole seconds as a signed 64-bit integer; fractions, strings, integers
// beyond the signed range and a missing key count as 0 (already expired).
int64_t expires_at_of(const nlohmann::json& login) {
  if (!login.is_object()) return 0;
  auto it = login.find("expires_at");
  if (it == login.end()) return 0;
  // is_number_integer() also holds for unsigned values, so this case goes first; otherwise a value
  // above the signed maximum would reach the signed conversion below.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

}  // namespace

std::string subscription_endpoint_url() {
  std::string_view base = kDefaultSubscriptionBaseUrl;
  if (const char* configured = std::getenv(kSubscriptionBaseUrlEnv)) {
    // The view points into the environment's own storage and is copied at the return. Trailing
    // slashes are stripped below because the endpoint path starts with one.
    std::string_view trimmed = text::trim(configured);
    if (!trimmed.empty()) base = trimmed;
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + kSubscriptionEndpointPath;
}

std::filesystem::path subscription_login_path() {
  if (const char* configured = std::getenv(kSubscriptionAuthPathEnv)) {
    if (!text::trim(configured).empty()) return std::filesystem::path(configured);
  }
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / ".korvend" / "auth" / "openai_subscription.json";
  }
  return std::filesystem::path("openai_subscription.json");
}

Status apply_subscription_login(LlmConfig& config) {
  if (!is_subscription_provider(config.provider)) return {};
  std::filesystem::path path = subscription_login_path();
  Result<std::string> contents = fs::read_file_text(path);
  if (!contents) {
    return failf("请先登录 OpenAI 订阅：读取 {} 失败：{}", path.string(),
                 contents.error().message());
  }
  json::ReadResult<nlohmann::json> login = json::parse(*contents);
  if (!login) {
    return failf("OpenAI 订阅登录状态损坏：解析 {} 失败：{}", path.string(), login.error().text());
  }
  // The expiry is tested before the token.
  if (expires_at_of(*login) <= unix_now_seconds()) {
    return fail("OpenAI 订阅登录已过期，请在设置中刷新或重新登录");
  }
  // A view into the string held by `login`, which has to outlive it; the copy is made when api_key
  // is set. A missing or non-string token leaves it empty and ends in the same error as a blank
  // one.
  std::string_view token;
  if (login->is_object()) {
    auto it = login->find("access_token");
    if (it != login->end() && it->is_string())
      token = text::trim(it->get_ref<const std::string&>());
  }
  if (token.empty()) return fail("OpenAI 订阅登录状态缺少 access_token");
  config.api_key = std::string(token);
  config.api_style = "openai";
  config.auth_mode = "bearer";
  config.base_url = subscription_endpoint_url();
  return {};
}

}  // namespace korvend::llm
