/*
 * Builds one JSON line per log record and sends it to a single output. event() asks enabled(),
 * emit() assembles the line with the spans in force, and write_line() hands it over under a
 * process-wide lock. Spans form a linked chain of shared, immutable nodes; tl_spans holds the
 * current thread's innermost node, which Span swaps in and later restores. Records logged through
 * spdlog's default logger join the same path by way of ForwardingSink once init_logging_from() has
 * run.
 */
#include "base/src/log.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/src/clock.hpp"
#include "base/src/json_float.hpp"
#include "base/src/json_text.hpp"
#include "base/src/text.hpp"

namespace korvend::log {
namespace detail {

// The JSON is rendered when the span is made, because field text is only borrowed for that call;
// records then copy it as it is. Each node owns its parent, so a chain lives as long as its
// innermost node is held.
struct SpanNode {
  std::string json;  // the span's object: {"name":...,<fields>}
  std::shared_ptr<const SpanNode> parent;
};

}  // namespace detail

namespace {

// Process-wide state. Never destroyed, so records written while static
// objects are torn down at exit still find it.
struct State {
  std::atomic<std::shared_ptr<const Filter>> filter{
      std::make_shared<const Filter>(Filter::default_filter())};
  // Most verbose level the filter lets through, or -1 for none: a cheap first
  // test before the filter itself is consulted.
  std::atomic<int> most_verbose{static_cast<int>(Level::kInfo)};
  // std::mutex is not recursive, so a line writer must not log or call set_line_writer() itself.
  std::mutex output_mu;
  LineWriter writer;  // guarded by output_mu; empty means standard output
};

State& state() {
  static State* s = new State;
  return *s;
}

thread_local std::shared_ptr<const detail::SpanNode> tl_spans;

void append_json_string(std::string& out, std::string_view s) { json::append_json_string(out, s); }

void append_json_double(std::string& out, double d) { out += json::format_f64(d); }

// Each field brings its own leading comma, so the caller must have written a member already, such
// as message or name.
void append_fields(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    out.push_back(',');
    append_json_string(out, f.key);
    out.push_back(':');
    f.value.write_json(out);
  }
}

void write_line(std::string_view line) {
  State& s = state();
  std::lock_guard lock(s.output_mu);
  if (s.writer) {
    s.writer(line);
    return;
  }
  // One write normally carries the whole line; the lock keeps the rest of a
  // short write ahead of any other record.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or failing standard output drops the record
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(const detail::SpanNode* innermost, Level level, std::string_view target,
          std::string_view message, std::span<const Field> fields) {
  std::string line;
  line.reserve(160);
  line += "{\"timestamp\":\"";
  line += rfc3339_utc_micros(std::chrono::system_clock::now());
  line += "\",\"level\":\"";
  line += level_name(level);
  line += "\",\"fields\":{\"message\":";
  append_json_string(line, message);
  append_fields(line, fields);
  line += "},\"target\":";
  append_json_string(line, target);
  if (innermost != nullptr) {
    line += ",\"span\":";
    line += innermost->json;
    // Nodes link from inner to outer, so the chain is collected and then walked backwards. For a
    // span query inside a span request, "span" is query and "spans" lists request, then query.
    std::vector<const detail::SpanNode*> chain;
    for (const detail::SpanNode* n = innermost; n != nullptr; n = n->parent.get()) {
      chain.push_back(n);
    }
    line += ",\"spans\":[";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (it != chain.rbegin()) line.push_back(',');
      line += (*it)->json;
    }
    line.push_back(']');
  }
  line += "}\n";
  write_line(line);
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    // err and critical both become kError; off would too, but the sink drops it first.
    default:
      return Level::kError;
  }
}

// Routes records of spdlog loggers through this logger, so code that logs
// through spdlog is filtered and written the same way.
class ForwardingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // The base class locks a null_mutex, which does nothing; the lock in write_line() is what keeps
  // lines whole.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::off) return;
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (target.empty()) target = "spdlog";
    event(from_spdlog(msg.level), target, std::string_view(msg.payload.data(), msg.payload.size()),
          {});
  }
  void flush_() override {}
};

}  // namespace

void Value::write_json(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_json_double(out, v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          append_json_string(out, v);
        } else {
          out += fmt::format("{}", v);
        }
      },
      v_);
}

SpanContext SpanContext::child(Level level, std::string_view target, std::string_view name,
                               std::span<const Field> fields) const {
  // Returning the chain unchanged means that spans opened inside a refused one attach to its
  // nearest accepted ancestor. The filter is asked only at this point, so a later filter change
  // does not remove a span already in a chain.
  if (!enabled(level, target)) return *this;
  auto node = std::make_shared<detail::SpanNode>();
  node->json = "{\"name\":";
  append_json_string(node->json, name);
  append_fields(node->json, fields);
  node->json.push_back('}');
  node->parent = node_;
  SpanContext out;
  out.node_ = std::move(node);
  return out;
}

SpanContext current_spans() {
  SpanContext out;
  out.node_ = tl_spans;
  return out;
}

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields)
    : Span(current_spans().child(level, target, name, fields)) {}

Span::Span(SpanContext spans) : spans_(std::move(spans)) {
  // Save the old chain before replacing it. The destructor puts it back, so Span objects must end
  // in reverse order of entry, on the thread that created them.
  previous_.node_ = tl_spans;
  tl_spans = spans_.node_;
}

Span::~Span() { tl_spans = std::move(previous_.node_); }

bool enabled(Level level, std::string_view target) {
  State& s = state();
  const int most_verbose = s.most_verbose.load(std::memory_order_relaxed);
  // Higher numbers are more severe. With most_verbose at kInfo, a kDebug record is turned away by
  // this comparison without loading the shared filter; -1 refuses every level.
  if (most_verbose < 0 || static_cast<int>(level) < most_verbose) return false;
  return s.filter.load()->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  if (!enabled(level, target)) return;
  emit(tl_spans.get(), level, target, message, fields);
}

void event(const SpanContext& spans, Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  if (!enabled(level, target)) return;
  emit(spans.node_.get(), level, target, message, fields);
}

void set_filter(Filter filter) {
  State& s = state();
  // Read the level first, as the filter is moved from on the next line.
  const std::optional<Level> most = filter.most_verbose();
  s.filter.store(std::make_shared<const Filter>(std::move(filter)));
  s.most_verbose.store(most ? static_cast<int>(*most) : -1);
}

void init_logging_from(const std::optional<std::string>& value) {
  set_filter(Filter::from_variable(value));
  static std::once_flag installed;
  // Runs once per process: a later call changes the filter but leaves spdlog's default logger
  // alone.
  std::call_once(installed, [] {
    auto logger = std::make_shared<spdlog::logger>("korvend", std::make_shared<ForwardingSink>());
    // Our filter decides; spdlog must hand every record over.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  });
}

void init_logging() {
  const char* value = std::getenv(kFilterVariable);
  init_logging_from(value == nullptr ? std::nullopt : std::optional<std::string>(value));
}

void set_line_writer(LineWriter writer) {
  State& s = state();
  // The lock makes the swap wait for a line being written, so no writer is replaced in the middle
  // of a call.
  std::lock_guard lock(s.output_mu);
  s.writer = std::move(writer);
}

}  // namespace korvend::log
