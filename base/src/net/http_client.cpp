/*
 * Sends HTTP requests over libcurl and turns each outcome into a response or a classified error. A
 * send goes through CurlExchange: start checks the request and configures a pooled handle pair,
 * add hands it to the multi handle, the caller drives it, and finish releases the pair and builds
 * the result. While it runs, libcurl's callbacks fill a Transfer, whose head_complete flag decides
 * between a transport error and a response with a body error. The client's Impl holds the idle
 * slots and shared caches, so client and request must outlive the exchange.
 */
#include "base/src/net/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <boost/url/parse.hpp>
#include <mutex>
#include <vector>

#include "base/src/json_writer.hpp"
#include "base/src/net/curl_exchange.hpp"

namespace korvend::net {

namespace {

// Idle connection slots kept per client; more concurrent requests get
// slots of their own that are dropped afterwards.
constexpr size_t kMaxIdleSlots = 4;

// libcurl's global state is set up once, before the first handle.
bool curl_ready() {
  // A function-local static is initialised once even when several threads arrive together. The
  // outcome is kept, so after a failure every later call returns false without trying again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// libcurl counts in milliseconds, and 0 would mean no limit: round up.
long curl_milliseconds(std::chrono::nanoseconds limit) {
  // Rounding down would turn 1 ns into 0 and so lift the limit; ceil gives 1 ms, and 1.5 ms
  // becomes 2 ms.
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
}

// Setting bit 0x20 folds upper case onto lower case, so one range test covers both: 'A' (0x41)
// becomes 'a' (0x61). Neighbours stay out, since '[' (0x5B) becomes '{' (0x7B), which is past 'z'.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  // The loop below would accept an empty name, since it has no character to refuse.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Stops at the first bad header. The message names the header but leaves out a refused value,
// which may be a credential.
Status check_headers(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) return failf("invalid header name `{}`", name);
    if (!is_valid_header_value(value)) return failf("invalid value for header `{}`", name);
  }
  return {};
}

std::optional<Error> check_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error(fmt::format("invalid URL `{}`: {}", url, parsed.error().message()));
  std::string_view scheme = parsed->scheme();
  if (!text::equals_ignore_ascii_case(scheme, "http") &&
      !text::equals_ignore_ascii_case(scheme, "https")) {
    return Error(fmt::format("invalid URL `{}`: scheme is not http or https", url));
  }
  if (!parsed->has_authority() || parsed->host().empty()) {
    return Error(fmt::format("invalid URL `{}`: no host", url));
  }
  return std::nullopt;
}

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  // Borrowed from the caller and null when the body is to be buffered; streaming can only become
  // true when it is set.
  const BodyReader* reader = nullptr;
  int status = 0;
  HttpHeaders headers;
  // Set at the blank line that ends a head with status 200 or above. From then on a failure
  // belongs to the body, not to the request as a whole.
  bool head_complete = false;
  bool streaming = false;
  std::string body;
  bool stopped_by_reader = false;
  bool too_large = false;
  // What a callback failed with: an exception must not unwind through
  // libcurl, so it ends the transfer and becomes this text.
  std::optional<std::string> callback_failure;
};

// Runs a callback's work; an exception becomes the transfer's failure and
// the value libcurl takes as "stop the transfer".
void note_failure(Transfer* t, const char* what) noexcept {
  // Storing the text can itself run out of memory. The fallback stores an empty string, which
  // needs no allocation, so the optional still records that a callback failed.
  try {
    t->callback_failure = what;
  } catch (...) {
    t->callback_failure.emplace();  // no memory even for the text
  }
}

// Both callbacks run their work through here. Returning 0 for a non-empty buffer differs from the
// size libcurl passed in, which makes it abort the transfer.
template <class F>
size_t guarded(Transfer* t, F&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    note_failure(t, e.what());
  } catch (...) {
    note_failure(t, "unknown exception");
  }
  return 0;
}

void trim_line_end(std::string_view& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
}

// Called for each line of the head. Status line, header fields and the closing blank line are told
// apart by their text, and the state is kept in the Transfer between calls.
size_t read_header_line(Transfer* t, std::string_view line) {
  // Taken before trimming, because libcurl expects the full size it passed in, line ending
  // included.
  const size_t consumed = line.size();
  if (t->head_complete) return consumed;  // trailers
  trim_line_end(line);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx answer) replaces the previous one.
    t->headers.clear();
    t->status = 0;
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9
    // give 200. "HTTP/2 204" works the same way; a line without a code leaves the status at 0.
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      t->status = status;
    }
    return consumed;
  }
  if (line.empty()) {
    // The blank line after a 1xx head leaves head_complete false, so the next status line can
    // start the real head.
    if (t->status >= 200) {
      // Must be set before stream_if runs: if that throws, finish then reports a body error on a
      // response whose status and headers are known.
      t->head_complete = true;
      if (t->reader != nullptr && t->reader->stream_if && t->reader->on_chunk) {
        t->streaming = t->reader->stream_if(t->status, t->headers);
      }
    }
    return consumed;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return consumed;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.emplace_back(std::string(name), std::string(value));
  return consumed;
}

// Streamed chunks go to the reader and are never stored. Both stopping cases set a flag first,
// because libcurl itself reports just a write error and finish needs the flag to explain it.
size_t read_body(Transfer* t, std::string_view chunk) {
  if (t->streaming) {
    if (!t->reader->on_chunk(chunk)) {
      t->stopped_by_reader = true;
      return 0;
    }
    return chunk.size();
  }
  // Tested before appending, so the buffer never passes the limit: a body of exactly 67108864
  // bytes is accepted and one more byte ends the transfer.
  if (t->body.size() + chunk.size() > kMaxBufferedBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(chunk);
  return chunk.size();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, [&] { return read_header_line(t, std::string_view(data, size * count)); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, [&] { return read_body(t, std::string_view(data, size * count)); });
}

TransportFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::kConnect;
    default:
      return TransportFailure::kOther;
  }
}

// Owns the header list, which libcurl reads but does not copy or free; it has to live until the
// easy handle no longer refers to it.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure curl_slist_append leaves the old list as it was, so keeping the old pointer lets
    // the destructor free it.
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

HttpRequest client_post(std::string_view url) { return client_post_owned(std::string(url)); }

HttpRequest client_post_owned(std::string url) {
  HttpRequest request;
  request.method = "POST";
  // Has to come before the next line, which moves the text out of url.
  request.invalid = check_url(url);
  request.url = std::move(url);
  return request;
}

void set_json_body(HttpRequest& request, const nlohmann::json& body) {
  set_json_body_text(request, json::compact(body));
}

void set_json_body_text(HttpRequest& request, std::string body) {
  request.body = std::move(body);
  // A content type set earlier wins, so callers with a special type add that header before setting
  // the body.
  if (!find_header(request.headers, "content-type")) {
    request.headers.emplace_back("content-type", "application/json");
  }
}

// One reusable transfer context: a multi handle (which owns the connection
// cache) driving one easy handle. A slot serves one request at a time.
struct Slot {
  // The pointers are plain and the struct has no destructor, so copies share the handles and
  // exactly one holder may call destroy or give the slot back.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  void destroy() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

struct HttpClient::Impl {
  Options options;
  long timeout_ms = 0;
  long connect_timeout_ms = 0;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the value libcurl passes to lock and unlock, so
  // DNS lookups and TLS sessions do not block each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<Slot> idle;

  ~Impl() {
    // The easy handles are attached to the share, and libcurl refuses to clean up a share still in
    // use, so the slots go first.
    for (Slot& slot : idle) slot.destroy();
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  // Reuses the slot returned last, whose connections are likeliest to be open still. New handles
  // are created outside the lock, so other threads can go on using the pool.
  std::optional<Slot> take_slot() {
    {
      std::lock_guard<std::mutex> guard(pool_mutex);
      if (!idle.empty()) {
        Slot slot = idle.back();
        idle.pop_back();
        return slot;
      }
    }
    Slot slot{curl_multi_init(), curl_easy_init()};
    if (slot.multi == nullptr || slot.easy == nullptr) {
      // One of the two handles may exist already; destroy skips the null one.
      slot.destroy();
      return std::nullopt;
    }
    return slot;
  }

  // Ends the caller's ownership. If six requests return their slots to an empty pool, four are
  // kept and two destroyed, along with their cached connections.
  void give_back(Slot slot) {
    std::lock_guard<std::mutex> guard(pool_mutex);
    if (idle.size() < kMaxIdleSlots) {
      idle.push_back(slot);
    } else {
      slot.destroy();
    }
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClient::Options& HttpClient::options() const { return impl_->options; }

Result<std::shared_ptr<HttpClient>> HttpClient::create(Options options) {
  if (!curl_ready()) return fail("libcurl could not be initialised");
  // Checked before any conversion to milliseconds, so libcurl is never handed a negative limit.
  if (options.total_timeout.count() < 0 || options.connect_timeout.count() < 0) {
    return fail("negative request timeout");
  }
  if (Status s = check_headers(options.default_headers); !s) return std::unexpected(s.error());
  auto impl = std::make_unique<Impl>();
  impl->timeout_ms = curl_milliseconds(options.total_timeout);
  impl->connect_timeout_ms = curl_milliseconds(options.connect_timeout);
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return fail("libcurl share handle could not be created");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The address stays right when the unique_ptr moves into the client, because the Impl itself
  // does not move.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

struct CurlExchange::State {
  HttpClient::Impl* client = nullptr;
  // Borrowed, not copied: libcurl reads the body straight from it, so the request must stay alive
  // and unchanged until the slot is released.
  const HttpRequest* request = nullptr;
  std::optional<Slot> slot;
  CurlSlist header_list;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  bool added = false;
};

CurlExchange::CurlExchange(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Covers an exchange dropped without finish. After finish the slot is already empty and this does
// nothing.
CurlExchange::~CurlExchange() { release_slot(); }

CURLM* CurlExchange::multi() const { return state_->slot->multi; }

// Everything that can be refused is checked before a slot is taken, so the early returns have
// nothing to give back. Nothing is sent here; that begins once add has run and the multi handle is
// driven.
std::expected<std::unique_ptr<CurlExchange>, HttpError> CurlExchange::start(
    const HttpClient& client, const HttpRequest& request, const BodyReader* reader) {
  auto other = [](Error e) { return std::unexpected(HttpError{TransportFailure::kOther, e}); };
  if (request.invalid) return other(*request.invalid);
  if (request.timeout && request.timeout->count() < 0) {
    return other(Error("negative request timeout"));
  }
  // The URL is a public field that may have been set without client_post, so an empty `invalid`
  // does not prove it was checked.
  if (std::optional<Error> bad = check_url(request.url)) return other(*bad);
  if (Status s = check_headers(request.headers); !s) return other(s.error());

  HttpClient::Impl& impl = *client.impl_;
  auto state = std::make_unique<State>();
  state->client = &impl;
  state->request = &request;
  // The request's own headers replace defaults of the same name.
  CurlSlist& header_list = state->header_list;
  bool list_ok = true;
  auto add_header = [&](const std::string& name, const std::string& value) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    list_ok = list_ok && header_list.add(value.empty() ? name + ";" : name + ": " + value);
  };
  for (const auto& [name, value] : impl.options.default_headers) {
    // A default is dropped when the request names the same header, so the two values are not both
    // sent.
    if (!find_header(request.headers, name)) add_header(name, value);
  }
  for (const auto& [name, value] : request.headers) add_header(name, value);
  // libcurl would otherwise add a form content type to POSTs and delay large
  // bodies waiting for "100 Continue".
  bool has_body = request.method != "GET" && request.method != "HEAD";
  if (has_body && !find_header(request.headers, "content-type") &&
      !find_header(impl.options.default_headers, "content-type")) {
    // A name followed by a colon and no value tells libcurl to leave out the header it would add
    // itself.
    list_ok = list_ok && header_list.add("Content-Type:");
  }
  list_ok = list_ok && header_list.add("Expect:");
  if (!list_ok) return other(Error("out of memory building request headers"));

  state->slot = impl.take_slot();
  if (!state->slot) return other(Error("libcurl handle could not be created"));
  CURL* easy = state->slot->easy;
  // Clears the options left by the slot's previous request but keeps its live connections, which
  // is the point of reusing it.
  curl_easy_reset(easy);

  state->transfer.reader = reader;
  Transfer* transfer = &state->transfer;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which does not work in a process with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // No request goes through a proxy, whatever the environment says.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // A request's limit of zero is still a set value, so it replaces the client's limit and means
  // none.
  const long total_ms = request.timeout ? curl_milliseconds(*request.timeout) : impl.timeout_ms;
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   impl.connect_timeout_ms != 0 ? impl.connect_timeout_ms : total_ms);
  curl_easy_setopt(easy, CURLOPT_SHARE, impl.share);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets bodies contain zero bytes; without it libcurl would measure the body
    // with strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") {
      // Changes just the method word, so a PUT, for example, is sent by the same steps as a POST.
      // For GET and HEAD the request's body is not sent.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  return std::unique_ptr<CurlExchange>(new CurlExchange(std::move(state)));
}

std::optional<Error> CurlExchange::add() {
  if (CURLMcode mc = curl_multi_add_handle(state_->slot->multi, state_->slot->easy);
      mc != CURLM_OK) {
    return Error(fmt::format("libcurl: {}", curl_multi_strerror(mc)));
  }
  // Tells release_slot that the easy handle must be taken off the multi handle before the slot is
  // reused.
  state_->added = true;
  return std::nullopt;
}

// Reads the message queue until it is empty, so no message is left for the slot's next request.
// Returns nullopt while the transfer has not completed.
std::optional<CURLcode> CurlExchange::done() {
  std::optional<CURLcode> result;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(state_->slot->multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == state_->slot->easy) {
      result = msg->data.result;
    }
  }
  return result;
}

// The multi handle outlives this exchange in the pool, so callbacks left on it would reach into a
// driver that may be gone.
void CurlExchange::detach_callbacks() {
  if (!state_ || !state_->slot) return;
  CURLM* multi = state_->slot->multi;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr);
}

// Runs at most once per slot: finish and the destructor both call it, and emptying state_->slot
// turns the second call into a no-op.
void CurlExchange::release_slot() {
  if (!state_ || !state_->slot) return;
  Slot slot = *state_->slot;
  // Removing the handle tells a socket driver which sockets to stop
  // watching, so its callbacks go only after that.
  if (state_->added) curl_multi_remove_handle(slot.multi, slot.easy);
  state_->added = false;
  detach_callbacks();
  state_->slot.reset();
  // Nothing of this request may stay attached to a reused handle.
  curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(slot.easy, CURLOPT_ERRORBUFFER, nullptr);
  state_->client->give_back(slot);
}

// Cancellation outranks a driver error, which outranks libcurl's result. The slot goes back first;
// the texts below need only what the state owns and the borrowed request.
CurlExchange::Sent CurlExchange::finish(CURLcode result, bool cancelled,
                                        std::optional<Error> driver_error) {
  auto other = [](Error e) { return std::unexpected(HttpError{TransportFailure::kOther, e}); };
  release_slot();
  if (cancelled) {
    return std::unexpected(HttpError{TransportFailure::kCancelled, Error("request cancelled")});
  }
  if (driver_error) return other(*driver_error);

  Transfer& transfer = state_->transfer;
  // The causes recorded by the callbacks come first, since libcurl's own text would mention only a
  // failed write. The error buffer is preferred to the generic text because it carries details,
  // but it can be empty.
  auto failure_text = [&]() -> std::string {
    if (transfer.callback_failure) {
      return fmt::format("reading the answer failed: {}", *transfer.callback_failure);
    }
    if (transfer.stopped_by_reader) return "the reader stopped reading the body";
    if (transfer.too_large) {
      return fmt::format("response body is larger than {} bytes", kMaxBufferedBodyBytes);
    }
    const std::array<char, CURL_ERROR_SIZE>& error_buffer = state_->error_buffer;
    std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                                 : std::string(curl_easy_strerror(result));
    return fmt::format("request to {} failed: {}", state_->request->url, detail);
  };

  // Without a complete head there is no answer to return. With one, the same CURLcode becomes
  // body_error below, next to the status, the headers and any body read so far.
  if (result != CURLE_OK && !transfer.head_complete) {
    return std::unexpected(HttpError{classify(result), Error(failure_text())});
  }
  HttpResponse response;
  response.status = transfer.status;
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  if (result != CURLE_OK) {
    response.body_error = Error(failure_text());
    response.body_timed_out = result == CURLE_OPERATION_TIMEDOUT;
  }
  return response;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const CancelToken* cancel,
                                                        const BodyReader* reader) const {
  auto started = CurlExchange::start(*this, request, reader);
  if (!started) return std::unexpected(std::move(started.error()));
  CurlExchange& exchange = **started;
  // An already cancelled token ends here, before the handle is added, so nothing reaches the
  // network.
  if (cancel != nullptr && cancel->is_cancelled()) return exchange.finish(CURLE_OK, true);
  if (std::optional<Error> refused = exchange.add()) {
    return exchange.finish(CURLE_OK, false, std::move(refused));
  }
  CURLM* multi = exchange.multi();
  bool cancelled = false;
  std::optional<Error> driver_error;
  {
    // Cancelling wakes the poll below at once.
    CancelToken::Registration wake_on_cancel;
    if (cancel != nullptr) {
      // The registration lives in this inner block so that it ends before finish returns the multi
      // handle to the pool, where another request may take it.
      wake_on_cancel = cancel->on_cancel([multi] { curl_multi_wakeup(multi); });
    }
    for (;;) {
      if (cancel != nullptr && cancel->is_cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc == CURLM_OK && running == 0) break;
      // Sleeps until a socket is ready, a wakeup arrives or 1000 ms pass. A failure of perform
      // skips the poll, and the check below handles errors from either call.
      if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        driver_error = Error(fmt::format("libcurl: {}", curl_multi_strerror(mc)));
        break;
      }
    }
  }
  if (cancelled || driver_error)
    return exchange.finish(CURLE_OK, cancelled, std::move(driver_error));
  // No transfer is running any more, so its completion message can be read. That must happen
  // before finish removes the handle, which discards the message.
  return exchange.finish(exchange.done().value_or(CURLE_OK));
}

}  // namespace korvend::net
