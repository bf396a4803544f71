// The embedding of one text through the embeddings endpoint: a POST of
// {"input": text, "model": model} to the embedder's base URL (trailing
// slashes dropped) followed by "/v1/embeddings", and the first vector of the
// answer's "data".
//
// A coroutine for the shared runtime; the transfer runs on the caller's
// event loop, without retries, through the embedder's gate as a model
// request does: the armed kill switch keeps it back and cuts it in flight.
// A text whose request is larger than the window of the embedder's profile
// (`context_window_tokens`, counted with the gate's counter) is not sent:
// it gets no vector, with the warning "embedding HTTP request failed: model
// request of <n> tokens does not fit ...".
// It never fails: a transport failure or a request the gate stopped logs
// the warning "embedding HTTP request failed: {}" (the gate's reason, such
// as "kill switch engaged: <reason>"), an answer that is not JSON (whatever
// its status) "embedding response parse failed: {}", and each gives no
// vector; an answer without a usable vector gives none silently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/memory/memory_store.hpp"

namespace korvend::memory {

// The embeddings URL for a base URL.
std::string embeddings_url(std::string_view base_url);

// Elements that are not numbers become 0.0; an empty vector counts as none.
boost::asio::awaitable<std::optional<std::vector<float>>> embed_texts(Embedder embedder,
                                                                      std::string text);

}  // namespace korvend::memory
