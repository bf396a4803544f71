/*
 * Default versions of the calls that also report usage: each awaits its plain virtual counterpart,
 * passes an error through and pairs a text with no usage. An implementation whose plain method
 * calls the usage variant must override that variant, or the two would call each other without
 * end.
 */
#include "core/src/research/experts.hpp"

namespace korvend::research {

boost::asio::awaitable<Result<TextCompletion>> ResearchExpertRunner::run_expert_with_usage(
    records::ResearchExpertCall call, ResearchRequest request) const {
  Result<std::string> text = co_await run_expert(std::move(call), std::move(request));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return TextCompletion{std::move(*text), std::nullopt};
}

boost::asio::awaitable<Result<TextCompletion>> ResearchSynthesizer::synthesize_with_usage(
    ResearchRequest request, std::vector<records::ResearchExpertReport> reports,
    bool reviewer_gate_passed) const {
  Result<std::string> text =
      co_await synthesize(std::move(request), std::move(reports), reviewer_gate_passed);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return TextCompletion{std::move(*text), std::nullopt};
}

}  // namespace korvend::research
