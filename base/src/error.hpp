// Error values with a chain of causes, and Result<T>.
//
// An Error holds one message and, optionally, the error that caused it.
// Errors are cheap to copy (the cause chain is shared and immutable) and are
// safe to pass between threads. Nothing in korvend throws across a library
// boundary: operations return Result<T> and callers add context as the error
// travels outwards.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvend {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost message only: what most output lines show.
  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // Wraps this error as the cause of a new one with the given message.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // Every message, outermost first.
  std::vector<std::string> chain() const;
  // The full report: the message, then "Caused by:" and each cause, one per
  // line (numbered when there are several), as the final "Error: " line of
  // the process prints it.
  std::string report() const;
  // The message and every cause on one line, outermost first, joined by
  // ": ", as a run's `error` event shows what happened.
  std::string joined() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

// Adds context to the error of a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (result) return result;
  return std::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
}

// The text of an operating-system error number, as "<reason> (os error N)".
std::string os_error_text(int err);

}  // namespace korvend

template <>
struct fmt::formatter<korvend::Error> : fmt::formatter<std::string_view> {
  auto format(const korvend::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
