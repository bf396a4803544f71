#include "daemon/src/tools/tool_audit.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/fs.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/service.hpp"

namespace korvend::daemon {

namespace {

constexpr char kToolCallStream[] = "tool_call";

// Appends the records' journal lines in one write; a failure is printed
// per record. Returns how the append went.
Status journal_records(const std::vector<records::ToolAuditRecord>& batch,
                       const std::filesystem::path& journal) {
  if (batch.empty()) return {};
  std::string lines;
  for (const records::ToolAuditRecord& record : batch) lines += records::journal_line(record);
  Status written = fs::append_line(journal, lines);
  if (!written) {
    for (const records::ToolAuditRecord& record : batch) {
      std::string line =
          fmt::format("korvend audit write failed for {}:{}: {}\n", record.connector_id,
                      record.tool_name, written.error().message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return written;
}

std::vector<nlohmann::json> chain_payloads(const std::vector<records::ToolAuditRecord>& batch) {
  std::vector<nlohmann::json> payloads;
  payloads.reserve(batch.size());
  for (const records::ToolAuditRecord& record : batch) {
    payloads.push_back(records::tool_audit_record_to_json(record));
  }
  return payloads;
}

// Appends the payloads' chain rows one by one, each failure logged; each
// row's outcome, in order.
template <class StoreHandle>
std::vector<Status> chain_each(std::span<const nlohmann::json> payloads, StoreHandle& store) {
  std::vector<Status> appended;
  appended.reserve(payloads.size());
  for (const nlohmann::json& payload : payloads) {
    appended.push_back(append_audit_chain_or_log(store, kToolCallStream, payload));
  }
  return appended;
}

// As chain_each: the first failure.
template <class StoreHandle>
Status chain_apart(std::span<const nlohmann::json> payloads, StoreHandle& store) {
  for (Status& appended : chain_each(payloads, store)) {
    if (!appended) return std::move(appended);
  }
  return {};
}

// Writes every queued record: the journal lines in one append, the chain
// rows in one transaction, through the store handle or on the open store the
// caller holds. Each record's writer is told the journal's failure, else its
// own row's.
template <class StoreHandle>
void write_queued_records(ToolAuditQueue& queue, const std::filesystem::path& journal,
                          StoreHandle& store) {
  std::vector<QueuedToolAudit> queued;
  {
    std::lock_guard lock(queue.mu);
    queued.swap(queue.pending);
  }
  if (queued.empty()) return;  // an earlier job wrote this caller's record
  std::vector<records::ToolAuditRecord> batch;
  batch.reserve(queued.size());
  for (QueuedToolAudit& entry : queued) batch.push_back(std::move(entry.record));
  Status journaled = journal_records(batch, journal);
  std::vector<nlohmann::json> payloads = chain_payloads(batch);
  std::vector<Status> chained(payloads.size());
  if (!append_audit_chain_batch(store, kToolCallStream, payloads)) {
    // One row the store refuses must not cost the others theirs; a row that
    // fails on its own too is logged.
    chained = chain_each(payloads, store);
  }
  for (std::size_t i = 0; i < queued.size(); ++i) {
    if (queued[i].written) *queued[i].written = !journaled ? journaled : chained[i];
  }
}

// Queues the records for the next write; each one's Status tells how its
// write went once a write has taken it.
std::vector<std::shared_ptr<Status>> queue_records(ToolAuditQueue& queue,
                                                   std::vector<records::ToolAuditRecord> records) {
  std::vector<std::shared_ptr<Status>> written;
  std::lock_guard lock(queue.mu);
  for (records::ToolAuditRecord& record : records) {
    written.push_back(std::make_shared<Status>());
    queue.pending.push_back(QueuedToolAudit{std::move(record), written.back()});
  }
  return written;
}

// A write of what is queued that owns its copy of the state: it is
// spawned, and outlives whoever spawned it.
boost::asio::awaitable<void> write_queued_tool_audits_task(AppState state) {
  co_await write_queued_tool_audits(state);
}

// The chain rows of journaled records a run gave back and left behind, each
// failure logged.
boost::asio::awaitable<void> chain_left_payloads_task(AppState state,
                                                      std::vector<nlohmann::json> payloads) {
  auto write = [&state, &payloads] { return chain_apart(payloads, state.store); };
  (void)co_await run_blocking(std::move(write));
}

}  // namespace

records::ToolAuditRecord build_tool_audit_record(const ToolCallRequest& request,
                                                 std::string_view source, std::string_view decision,
                                                 std::optional<std::string> deny_reason,
                                                 const Result<ToolCallResult>& outcome) {
  records::ToolAuditRecord record;
  record.timestamp_ms = now_ms();
  record.session_id = request.session_id;
  record.connector_id = request.connector_id;
  record.tool_name = request.tool_name;
  record.source = source;
  record.decision = decision;
  record.deny_reason = std::move(deny_reason);
  record.result_status =
      tool_result_status_str(outcome ? outcome->status : records::ToolResultStatus::kError);
  record.args_digest = json_digest(request.args);
  record.result_digest =
      json_digest(outcome ? outcome->result : nlohmann::json(outcome.error().message()));
  return record;
}

records::ToolAuditRecord build_answered_call_record(const ToolCallRequest& request,
                                                    std::string_view source,
                                                    records::ToolResultStatus status,
                                                    const std::string& answer) {
  Result<ToolCallResult> outcome = ToolCallResult{{{"error", answer}}, status};
  return build_tool_audit_record(request, source, "allow", std::nullopt, outcome);
}

Status write_tool_audit_records_now(const AppState& state,
                                    std::vector<records::ToolAuditRecord> records) {
  ToolAuditQueue& queue = *state.tool_audit;
  std::lock_guard writing(queue.unopened_mu);
  std::vector<std::shared_ptr<Status>> written = queue_records(queue, std::move(records));
  write_queued_records(queue, state.config->tool_audit_path, state.store);
  for (std::shared_ptr<Status>& status : written) {
    if (!*status) return std::move(*status);
  }
  return {};
}

boost::asio::awaitable<void> write_queued_tool_audits(const AppState& state) {
  // Always under the connection lock, even when the queue looks empty: a
  // holder that took this caller's record (another write, or a run's step)
  // has committed it once the lock is free.
  ToolAuditQueue& queue = *state.tool_audit;
  const std::filesystem::path& journal = state.config->tool_audit_path;
  // The journal append writes to the page cache without syncing the disk,
  // like the chain's commit, so both may run on the calling thread when the
  // store is free (run_short_write).
  // Without a store the journal still gets its lines, and each chain row
  // that cannot be written is logged.
  const store::Store& store = state.store;
  auto drain = [&queue, &journal](store::OpenStore& open) {
    write_queued_records(queue, journal, open);
  };
  auto unopened = [&queue, &journal, &store] {
    std::lock_guard writing(queue.unopened_mu);
    write_queued_records(queue, journal, store);
  };
  co_await store::run_short_write_or(store, std::move(drain), std::move(unopened));
}

boost::asio::awaitable<Status> write_tool_audit_record(const AppState& state,
                                                       records::ToolAuditRecord record) {
  std::vector<records::ToolAuditRecord> one;
  one.push_back(std::move(record));
  std::vector<std::shared_ptr<Status>> written = queue_records(*state.tool_audit, std::move(one));
  co_await write_queued_tool_audits(state);
  co_return std::move(*written.front());
}

RunToolAudits::RunToolAudits(AppState state) : state_(std::move(state)) {}

RunToolAudits::~RunToolAudits() {
  std::vector<records::ToolAuditRecord> left;
  std::vector<nlohmann::json> unchained;
  {
    std::lock_guard lock(mu_);
    left.swap(records_);
    unchained.swap(unchained_);
  }
  if (!unchained.empty()) {
    if (Runtime* runtime = Runtime::current()) {
      runtime->spawn(chain_left_payloads_task(state_, std::move(unchained)), "tool audit chain");
    }
  }
  left = kept(std::move(left));
  if (left.empty()) return;
  {
    ToolAuditQueue& queue = *state_.tool_audit;
    std::lock_guard lock(queue.mu);
    // Nobody waits for these: a failure is printed or logged.
    for (records::ToolAuditRecord& record : left) {
      queue.pending.push_back(QueuedToolAudit{std::move(record), nullptr});
    }
  }
  // Off the runtime (the process is ending) the next writer takes them.
  if (Runtime* runtime = Runtime::current()) {
    runtime->spawn(write_queued_tool_audits_task(state_), "tool audit write");
  }
}

void RunToolAudits::drop_allowed_when(std::function<bool()> dropped) {
  dropped_ = std::move(dropped);
}

std::vector<records::ToolAuditRecord> RunToolAudits::kept(
    std::vector<records::ToolAuditRecord> records) const {
  if (dropped_ && dropped_()) {
    std::erase_if(
        records, [](const records::ToolAuditRecord& record) { return record.decision == "allow"; });
  }
  return records;
}

void RunToolAudits::add(records::ToolAuditRecord record) {
  if (dropped_ && dropped_() && record.decision == "allow") return;
  std::lock_guard lock(mu_);
  records_.push_back(std::move(record));
}

bool RunToolAudits::empty() const {
  std::lock_guard lock(mu_);
  return records_.empty() && unchained_.empty();
}

JournaledAudits RunToolAudits::take_and_journal() {
  std::vector<records::ToolAuditRecord> batch;
  JournaledAudits taken;
  {
    std::lock_guard lock(mu_);
    batch.swap(records_);
    taken.payloads.swap(unchained_);
  }
  batch = kept(std::move(batch));
  taken.journaled = journal_records(batch, state_.config->tool_audit_path);
  std::vector<nlohmann::json> payloads = chain_payloads(batch);
  std::move(payloads.begin(), payloads.end(), std::back_inserter(taken.payloads));
  return taken;
}

void RunToolAudits::give_back_unchained(std::vector<nlohmann::json> payloads) {
  if (payloads.empty()) return;
  std::lock_guard lock(mu_);
  payloads.insert(payloads.end(), std::make_move_iterator(unchained_.begin()),
                  std::make_move_iterator(unchained_.end()));
  unchained_ = std::move(payloads);
}

boost::asio::awaitable<Status> store_run_tool_audits(const AppState& state, RunToolAudits& audits) {
  if (audits.empty()) co_return Status();
  std::optional<JournaledAudits> taken;
  auto write = [&audits, &taken](store::OpenStore& open) -> Status {
    taken = audits.take_and_journal();
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    if (Status chained = append_tool_audit_chain(open, taken->payloads); !chained) return chained;
    return tx->commit();
  };
  Status chained = co_await store::run_short_write(state.store, std::move(write));
  // The close of the run is their last try: what fails then is the run's
  // error, not a further retry.
  if (!taken) {
    // No store: the journal still gets its lines.
    auto journal = [&audits, &taken] { taken = audits.take_and_journal(); };
    co_await run_blocking(std::move(journal));
  }
  Status first = !taken->journaled ? taken->journaled : chained;
  if (!first) co_return fail(chat::run_record_incomplete(chat::kToolAuditRecord, first.error()));
  co_return Status();
}

Status append_tool_audit_chain(store::OpenStore& open, std::span<const nlohmann::json> payloads) {
  if (payloads.empty()) return {};
  Result<std::vector<AuditChainEntry>> appended =
      append_audit_chain_batch(open, kToolCallStream, payloads);
  if (!appended) return fail(appended.error());
  return {};
}

Status append_tool_audit_chain_apart(const store::Store& store,
                                     std::span<const nlohmann::json> payloads) {
  return chain_apart(payloads, store);
}

}  // namespace korvend::daemon
