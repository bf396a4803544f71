// The seams through which a research run reaches models and tools: an
// expert runner answers one planned expert call, a synthesizer turns the
// expert reports into the final report, and a tool invoker runs one
// read-only tool call for a model-backed expert's evidence.
//
// Every operation is a coroutine taking its inputs by value; the object it
// is called on must outlive the call. Implementations keep no state between
// calls and may be shared read-only by the run that owns them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/llm/completion.hpp"
#include "core/src/records/research_run.hpp"
#include "core/src/records/wire_enums.hpp"
#include "core/src/research/request.hpp"

namespace korvend::research {

// A text with the model usage behind it, when any is known.
using llm::TextCompletion;

class ResearchExpertRunner {
 public:
  virtual ~ResearchExpertRunner() = default;

  // The expert's text, or why the expert failed.
  virtual boost::asio::awaitable<Result<std::string>> run_expert(records::ResearchExpertCall call,
                                                                 ResearchRequest request) const = 0;

  // The same with the usage; by default run_expert without usage.
  virtual boost::asio::awaitable<Result<TextCompletion>> run_expert_with_usage(
      records::ResearchExpertCall call, ResearchRequest request) const;
};

class ResearchSynthesizer {
 public:
  virtual ~ResearchSynthesizer() = default;

  // The final report from the expert reports (in call order) and whether the
  // reviewer gate passed.
  virtual boost::asio::awaitable<Result<std::string>> synthesize(
      ResearchRequest request, std::vector<records::ResearchExpertReport> reports,
      bool reviewer_gate_passed) const = 0;

  // The same with the usage; by default synthesize without usage.
  virtual boost::asio::awaitable<Result<TextCompletion>> synthesize_with_usage(
      ResearchRequest request, std::vector<records::ResearchExpertReport> reports,
      bool reviewer_gate_passed) const;
};

// One planned read-only tool call of an expert.
struct ResearchToolCall {
  std::string connector_id{};
  std::string tool_name{};
  std::string tool_call_id{};
  std::string session_id{};
  nlohmann::json args{};  // an object
  records::ToolOwnershipClass execution_class = records::ToolOwnershipClass::kGatewayOwned;
  records::ExecutionPolicy execution_policy = records::ExecutionPolicy::kAuto;
};

// What a tool call gave: its result value and status.
struct ResearchToolOutcome {
  nlohmann::json result{};
  records::ToolResultStatus status = records::ToolResultStatus::kOk;
};

class ResearchToolInvoker {
 public:
  virtual ~ResearchToolInvoker() = default;

  // The call's outcome (a refusal is an outcome too), or an error when the
  // call could not be made at all.
  virtual boost::asio::awaitable<Result<ResearchToolOutcome>> invoke_research_tool(
      ResearchToolCall call) const = 0;
};

}  // namespace korvend::research
