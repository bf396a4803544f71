/*
 * Turns one text into a vector in a single pass: build the request, check it against the context
 * window, send it through the gate, parse the body and pick out the first vector. Each step that
 * fails ends the coroutine with no vector, so callers have one outcome to handle and the log tells
 * the causes apart.
 */
#include "core/src/memory/embed.hpp"

#include <utility>

#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/net/http_client.hpp"
#include "core/src/llm/transport.hpp"

namespace korvend::memory {

namespace {

constexpr char kEmbedLogTarget[] = "korvend_core::memory";

// The first vector of {"data": [{"embedding": [...]}, ...]}, non-numbers
// as 0.0; none when the shape does not fit or the vector is empty.
std::optional<std::vector<float>> first_embedding(const nlohmann::json& answer) {
  // Each check guards the access after it; front() in particular is undefined on an empty array.
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->empty()) return std::nullopt;
  const nlohmann::json& first = data->front();
  if (!first.is_object()) return std::nullopt;
  auto embedding = first.find("embedding");
  if (embedding == first.end() || !embedding->is_array() || embedding->empty()) {
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(embedding->size());
  for (const nlohmann::json& x : *embedding) {
    // A non-number keeps its place as 0.0, so the length and the later positions match the answer:
    // [0.1,"x",2,null] gives four floats. Calling get<double>() on it would throw instead.
    out.push_back(x.is_number() ? static_cast<float>(x.get<double>()) : 0.0f);
  }
  return out;
}

}  // namespace

std::string embeddings_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/v1/embeddings";
}

// Both parameters are taken by value so that the coroutine's frame owns them across every
// suspension. The raw gate pointer and the client reference used below rely on this copy of the
// embedder.
boost::asio::awaitable<std::optional<std::vector<float>>> embed_texts(Embedder embedder,
                                                                      std::string text) {
  net::HttpRequest request = net::client_post_owned(embeddings_url(embedder.config.base_url));
  // Sorted keys put "input" before "model", the order the endpoint is sent.
  llm::JsonText body{
      json::compact(nlohmann::json{{"input", std::move(text)}, {"model", embedder.config.model}})};
  // A text larger than the embedder's window is not sent, as a model
  // request: it gets no vector.
  if (Status fits = llm::request_fits_window(body, llm::context_window_of(embedder.config),
                                             llm::request_counter(embedder.gate.get()));
      !fits) {
    log::warn(kEmbedLogTarget, "embedding HTTP request failed: " + fits.error().message());
    co_return std::nullopt;
  }
  net::set_json_body_text(request, body.text);
  std::expected<net::HttpResponse, net::HttpError> sent =
      co_await llm::send_through_gate(embedder.gate.get(), *embedder.http, request);
  if (!sent) {
    log::warn(kEmbedLogTarget, "embedding HTTP request failed: " + sent.error().error.message());
    co_return std::nullopt;
  }
  // The response came but its body could not be read, so this is logged as a parse failure and
  // must be checked before the body is used.
  if (sent->body_error) {
    log::warn(kEmbedLogTarget, "embedding response parse failed: " + sent->body_error->message());
    co_return std::nullopt;
  }
  // The status is not looked at: a 401 with a JSON error body parses, has no "data" and gives no
  // vector without a warning.
  json::ReadResult<nlohmann::json> answer = json::parse(sent->body);
  if (!answer) {
    log::warn(kEmbedLogTarget, "embedding response parse failed: " + answer.error().text());
    co_return std::nullopt;
  }
  co_return first_embedding(*answer);
}

}  // namespace korvend::memory
