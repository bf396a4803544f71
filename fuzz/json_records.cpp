// The typed record readers on request bodies: the first input byte picks the
// record type a route reads its body as, the rest is the body. Every body
// type of the daemon's routes is here, besides the workspace snapshot (a
// target of its own).
#include <cstdint>
#include <tuple>

#include "base/src/json_record.hpp"
#include "core/src/eval/brief_quality.hpp"
#include "core/src/eval/regression.hpp"
#include "core/src/eval/scenario.hpp"
#include "core/src/loops/triggers.hpp"
#include "core/src/memory/records.hpp"
#include "core/src/records/agent_task.hpp"
#include "core/src/records/scenario.hpp"
#include "core/src/settings/settings.hpp"
#include "core/src/subagents/handoff.hpp"
#include "daemon/src/hosts/client_host.hpp"
#include "daemon/src/plugins/install.hpp"
#include "daemon/src/research/runs.hpp"
#include "daemon/src/routes/kill_switch.hpp"
#include "daemon/src/routes/llm.hpp"
#include "daemon/src/routes/pending.hpp"
#include "daemon/src/sessions/acts/creation.hpp"
#include "daemon/src/sessions/acts/messages.hpp"
#include "daemon/src/subagents/runs.hpp"
#include "daemon/src/tools/connectors.hpp"
#include "daemon/src/tools/host_execution.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using namespace korvend;

using BodyTypes =
    std::tuple<daemon::ApprovePendingActionBody, daemon::ArmKillSwitchBody,
               daemon::ClientHostRegistration, daemon::CreateSessionBody, daemon::InstallPluginBody,
               daemon::InvokeConnectorToolBody, daemon::LlmCompleteBody, daemon::MessageBody,
               daemon::ResearchBody, daemon::SubagentRunBody, daemon::ToolResultBody,
               eval::BriefQualityRequest, eval::PromoteRegressionRequest,
               eval::RunScenarioSuiteRequest, loops::CreateLoopTriggerBody,
               memory::MemoryRecordInput, memory::MemorySearchQuery, records::EvalSuiteRunRequest,
               settings::ToolAllowRule, subagents::HandoffTransfer, records::AgentTask>;

template <std::size_t... I>
void read_as(std::size_t which, std::string_view body, std::index_sequence<I...>) {
  ((which == I ? (void)json::read<std::tuple_element_t<I, BodyTypes>>(body) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  if (size == 0) return 0;
  constexpr std::size_t kTypes = std::tuple_size_v<BodyTypes>;
  read_as(data[0] % kTypes, fuzz::as_text(data, size).substr(1),
          std::make_index_sequence<kTypes>{});
  return 0;
}
