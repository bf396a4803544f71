/*
 * Turns an error's kind and detail into the text shown to users.
 */
#include "core/src/llm/llm_error.hpp"

#include <fmt/format.h>

namespace korvend::llm {

std::string LlmError::display() const {
  switch (kind_) {
    case Kind::kInvalidConfig:
      return fmt::format("invalid LLM configuration: {}", detail_);
    case Kind::kParse:
      return fmt::format("failed to parse LLM configuration: {}", detail_);
    case Kind::kHttpClientBuild:
      return fmt::format("failed to build LLM HTTP client: {}", detail_);
  }
  // Reached only if kind_ holds none of the listed values; the bare detail is returned then.
  return detail_;
}

}  // namespace korvend::llm
