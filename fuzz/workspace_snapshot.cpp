// A workspace snapshot sent by a client host: read as the route reads its
// body, then compacted into the chat context under a byte budget (picked by
// the first input byte), as a chat turn does with it.
#include "core/src/records/workspace_snapshot.hpp"

#include <cstdint>

#include "base/src/json_record.hpp"
#include "core/src/chat/workspace_compaction.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  if (size == 0) return 0;
  korvend::json::ReadResult<korvend::records::WorkspaceSnapshot> snapshot =
      korvend::json::read<korvend::records::WorkspaceSnapshot>(
          korvend::fuzz::as_text(data, size).substr(1));
  if (!snapshot) return 0;
  const std::uint64_t budgets[] = {0, 64, 512, 4096, 1 << 20};
  (void)korvend::chat::compact_workspace_snapshot(*snapshot, budgets[data[0] % 5]);
  return 0;
}
