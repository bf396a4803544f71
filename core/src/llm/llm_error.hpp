// Why a model profile could not be read or turned into a client. Plain
// value; copy freely.
#pragma once

#include <string>

#include "base/src/error.hpp"

namespace korvend::llm {

class LlmError {
 public:
  enum class Kind {
    kInvalidConfig,    // "invalid LLM configuration: {}"
    kParse,            // "failed to parse LLM configuration: {}"
    kHttpClientBuild,  // "failed to build LLM HTTP client: {}"
  };

  static LlmError invalid_config(std::string message) {
    return LlmError(Kind::kInvalidConfig, std::move(message));
  }
  // `reader_error` is the JSON reader's error text.
  static LlmError parse(std::string reader_error) {
    return LlmError(Kind::kParse, std::move(reader_error));
  }
  static LlmError http_client_build(std::string message) {
    return LlmError(Kind::kHttpClientBuild, std::move(message));
  }

  Kind kind() const { return kind_; }
  // What the variant holds, without the display prefix.
  const std::string& detail() const { return detail_; }
  // The text shown to users and clients.
  std::string display() const;
  Error to_error() const { return Error(display()); }

 private:
  LlmError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using LlmResult = std::expected<T, LlmError>;

}  // namespace korvend::llm
