// Journals read back from disk: the first input byte picks the journal (the
// plan transitions, tool audit, research, subagent and eval run journals,
// whole and by their tail, or the memory journal and its link file as the
// memory service loads them at start-up); the rest is the file's content.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/src/records/journal.hpp"
#include "daemon/src/memory/journal.hpp"
#include "daemon/src/memory/memory_loader.hpp"
#include "fuzz/fuzz_input.hpp"

namespace records = korvend::records;

namespace {

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

template <class T>
void read_both_ways(const std::filesystem::path& path) {
  (void)records::read_journal<T>(path);
  (void)records::read_journal_tail<T>(path, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  if (size == 0) return 0;
  std::string_view text = korvend::fuzz::as_text(data, size).substr(1);
  const std::filesystem::path journal = korvend::fuzz::scratch_dir() / "journal.jsonl";
  const std::filesystem::path memory_dir = korvend::fuzz::scratch_dir() / "memory";
  switch (data[0] % 7) {
    case 0:
      write_file(journal, text);
      return read_both_ways<records::PlanTransition>(journal), 0;
    case 1:
      write_file(journal, text);
      return read_both_ways<records::ToolAuditRecord>(journal), 0;
    case 2:
      write_file(journal, text);
      return read_both_ways<records::ResearchRunRecord>(journal), 0;
    case 3:
      write_file(journal, text);
      return read_both_ways<records::SubagentRunRecord>(journal), 0;
    case 4:
      write_file(journal, text);
      return read_both_ways<records::EvalSuiteRunRecord>(journal), 0;
    case 5:
      std::filesystem::create_directories(memory_dir);
      std::filesystem::remove(korvend::daemon::links_jsonl_path(memory_dir));
      write_file(korvend::daemon::memories_jsonl_path(memory_dir), text);
      (void)korvend::daemon::load_memory_store(memory_dir);
      return 0;
    default:
      std::filesystem::create_directories(memory_dir);
      std::filesystem::remove(korvend::daemon::memories_jsonl_path(memory_dir));
      write_file(korvend::daemon::links_jsonl_path(memory_dir), text);
      (void)korvend::daemon::load_memory_store(memory_dir);
      return 0;
  }
}
