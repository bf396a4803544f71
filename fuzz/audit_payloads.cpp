// The audit journals' writer scans the payload of a chain row into its
// journal line when it can, instead of reading the record and writing it
// again. A payload comes from the store, which a user may edit by hand: the
// first input byte picks the record (odd: a tool call, even: a plan
// transition), the rest is the payload. Whatever line the scan gives must be
// the record's own line, byte for byte.
#include <cstdint>
#include <cstdlib>

#include "base/src/json_record.hpp"
#include "core/src/records/journal.hpp"
#include "core/src/records/plan_transition.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "daemon/src/audit/chain_journals.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

template <class Record>
void holds(std::string_view payload, const std::optional<std::string>& scanned) {
  if (!scanned) return;
  korvend::json::ReadResult<Record> record = korvend::json::read<Record>(payload);
  if (!record || korvend::records::journal_line(*record) != *scanned) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  if (size == 0) return 0;
  std::string_view payload = korvend::fuzz::as_text(data, size).substr(1);
  const bool tool_call = (data[0] & 1) != 0;
  std::optional<std::string> scanned = korvend::daemon::scanned_journal_line(tool_call, payload);
  if (tool_call) {
    holds<korvend::records::ToolAuditRecord>(payload, scanned);
  } else {
    holds<korvend::records::PlanTransition>(payload, scanned);
  }
  return 0;
}
