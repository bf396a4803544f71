#include "core/src/chat/run_record.hpp"

#include <fmt/format.h>

namespace korvend::chat {

std::string record_not_stored(std::string_view what, const Error& cause) {
  return fmt::format("{} could not be stored: {}", what, cause.message());
}

Error run_record_incomplete(std::string_view what, const Error& cause) {
  // The reason is part of the text itself, which is what the run's `error`
  // event shows: no cause chain to print it twice.
  return Error("run record incomplete: " + record_not_stored(what, cause));
}

}  // namespace korvend::chat
