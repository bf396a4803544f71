// The process-wide structured logger: one JSON object per line.
//
// Every record is {"timestamp","level","fields":{"message",...},"target"} and,
// inside spans, "span" (the innermost) and "spans" (outermost first). Records
// pass the process-wide Filter and go to one line writer (standard output by
// default); each line reaches the writer whole, in one call, under a
// process-wide lock, so lines of several threads never interleave.
//
// All functions are thread-safe. Spans entered with log::Span belong to the
// calling thread; code that suspends (coroutines) keeps a SpanContext value
// and passes it explicitly or re-enters it after each resumption.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/log_filter.hpp"

namespace korvend::log {

// A field value: null, boolean, integer, floating-point number or text.
// Text is held by reference: a Value lives only for the call it is passed to.
class Value {
 public:
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<uint64_t>(u)) {}
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}
  Value(const char* s) {
    if (s != nullptr) v_ = std::string_view(s);
  }
  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}

  // Appends the value as JSON.
  void write_json(std::string& out) const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string_view> v_;
};

struct Field {
  std::string_view key;
  Value value;
};
using Fields = std::initializer_list<Field>;

namespace detail {
struct SpanNode;
}

// An immutable chain of entered spans, innermost last. Cheap to copy.
class SpanContext {
 public:
  SpanContext() = default;

  // This chain with one more span inside it. A span whose level and target
  // the filter refuses is not added (the chain is returned unchanged).
  SpanContext child(Level level, std::string_view target, std::string_view name,
                    std::span<const Field> fields = {}) const;
  SpanContext child(Level level, std::string_view target, std::string_view name,
                    Fields fields) const {
    return child(level, target, name, std::span<const Field>(fields.begin(), fields.size()));
  }

  bool empty() const { return node_ == nullptr; }

 private:
  friend class Span;
  friend SpanContext current_spans();
  friend void event(const SpanContext&, Level, std::string_view, std::string_view,
                    std::span<const Field>);
  std::shared_ptr<const detail::SpanNode> node_;
};

// The spans entered on this thread.
SpanContext current_spans();

// Enters a span on this thread for the lifetime of the object; the previous
// chain is restored on destruction. Never hold one across a suspension point.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {});
  // Enters a chain kept elsewhere, e.g. after a coroutine resumes.
  explicit Span(SpanContext spans);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return spans_; }

 private:
  SpanContext spans_;
  SpanContext previous_;
};

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes a record within the spans of this thread.
void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);
inline void event(Level level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Writes a record within the given spans (instead of this thread's).
void event(const SpanContext& spans, Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);
inline void event(const SpanContext& spans, Level level, std::string_view target,
                  std::string_view message, Fields fields = {}) {
  event(spans, level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kTrace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kDebug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kInfo, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kWarn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kError, target, message, fields);
}

// The name of the log-filter variable.
inline constexpr const char* kFilterVariable = "KORVEND_LOG";

// Sets the filter from the log-filter variable (see Filter::from_variable)
// and routes records of the spdlog default logger through this logger (the
// logger's name is the target). Until this is called the default filter
// applies.
void init_logging();
// As init_logging, with the variable's value given (nullopt: unset).
void init_logging_from(const std::optional<std::string>& value);

void set_filter(Filter filter);

// Receives each record as one line ending in "\n". Called under the
// process-wide output lock, so calls never overlap.
using LineWriter = std::function<void(std::string_view line)>;
// Replaces the line writer; an empty writer restores standard output.
void set_line_writer(LineWriter writer);

}  // namespace korvend::log
