/*
 * Maps a profile's api_style to one of the two format objects; a style that is_openai_style does
 * not accept gets the Anthropic format.
 */
#include "core/src/llm/wire_format.hpp"

#include "core/src/llm/anthropic_format.hpp"
#include "core/src/llm/openai_format.hpp"

namespace korvend::llm {

WireStyle wire_style(const LlmConfig& config) {
  return is_openai_style(config.api_style) ? WireStyle::kOpenAi : WireStyle::kAnthropic;
}

const WireFormat& wire_format_for(const LlmConfig& config) {
  switch (wire_style(config)) {
    case WireStyle::kOpenAi:
      return openai_format();
    case WireStyle::kAnthropic:
      break;
  }
  return anthropic_format();
}

}  // namespace korvend::llm
