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

using store::kToolCallStream;

std::vector<nlohmann::json> chain_payloads(std::span<const records::ToolAuditRecord> batch) {
  std::vector<nlohmann::json> payloads;
  payloads.reserve(batch.size());
  for (const records::ToolAuditRecord& record : batch) {
    payloads.push_back(records::tool_audit_record_to_json(record));
  }
  return payloads;
}

// The record's failure, said on standard error: its chain row, and with it
// its journal line, is not stored.
void print_unstored(const records::ToolAuditRecord& record, const Error& error) {
  std::string line = fmt::format("korvend audit write failed for {}:{}: {}\n", record.connector_id,
                                 record.tool_name, error.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Appends the payloads' chain rows one by one, each in its own commit, each
// failure logged; each row's outcome, in order.
std::vector<Status> chain_each(std::span<const nlohmann::json> payloads, store::OpenStore& open) {
  std::vector<Status> appended;
  appended.reserve(payloads.size());
  for (const nlohmann::json& payload : payloads) {
    appended.push_back(append_audit_chain_or_log(open, kToolCallStream, payload));
  }
  return appended;
}

// Writes every queued record on the open store the caller holds: the chain
// rows in one transaction (the journal's lines follow the commit, see
// audit/tool_call_journal.hpp). Each record's writer is told its own row's
// outcome.
void write_queued_records(ToolAuditQueue& queue, store::OpenStore& open) {
  std::vector<QueuedToolAudit> queued;
  {
    std::lock_guard lock(queue.mu);
    queued.swap(queue.pending);
  }
  if (queued.empty()) return;  // an earlier job wrote this caller's record
  std::vector<records::ToolAuditRecord> batch;
  batch.reserve(queued.size());
  for (QueuedToolAudit& entry : queued) batch.push_back(std::move(entry.record));
  std::vector<nlohmann::json> payloads = chain_payloads(batch);
  std::vector<Status> chained(payloads.size());
  if (!append_audit_chain_batch(open, kToolCallStream, payloads)) {
    // One row the store refuses must not cost the others theirs; a row that
    // fails on its own too is logged.
    chained = chain_each(payloads, open);
  }
  for (std::size_t i = 0; i < queued.size(); ++i) {
    if (!chained[i]) print_unstored(batch[i], chained[i].error());
    if (queued[i].written) *queued[i].written = chained[i];
  }
}

// Tells the writers of every queued record that it could not be stored
// (the store does not open).
void fail_queued_records(ToolAuditQueue& queue, const Error& error) {
  std::vector<QueuedToolAudit> queued;
  {
    std::lock_guard lock(queue.mu);
    queued.swap(queue.pending);
  }
  for (QueuedToolAudit& entry : queued) {
    print_unstored(entry.record, error);
    if (entry.written) *entry.written = fail(error);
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
  std::vector<std::shared_ptr<Status>> written = queue_records(queue, std::move(records));
  Status opened = store::with_open_store(state.store, [&queue](store::OpenStore& open) -> Status {
    write_queued_records(queue, open);
    return {};
  });
  if (!opened) fail_queued_records(queue, opened.error());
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
  auto drain = [&queue](store::OpenStore& open) -> Status {
    write_queued_records(queue, open);
    return {};
  };
  Status opened = co_await store::run_short_write(state.store, std::move(drain));
  if (!opened) fail_queued_records(queue, opened.error());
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
  {
    std::lock_guard lock(mu_);
    left.swap(records_);
  }
  left = kept(std::move(left));
  if (left.empty()) return;
  {
    ToolAuditQueue& queue = *state_.tool_audit;
    std::lock_guard lock(queue.mu);
    // Nobody waits for these: a failure is printed.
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
  return records_.empty();
}

std::vector<records::ToolAuditRecord> RunToolAudits::take() {
  std::vector<records::ToolAuditRecord> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(records_);
  }
  return kept(std::move(batch));
}

void RunToolAudits::give_back(std::vector<records::ToolAuditRecord> records) {
  if (records.empty()) return;
  std::lock_guard lock(mu_);
  records.insert(records.end(), std::make_move_iterator(records_.begin()),
                 std::make_move_iterator(records_.end()));
  records_ = std::move(records);
}

boost::asio::awaitable<Status> store_run_tool_audits(
    const AppState& state, RunToolAudits& audits, std::function<Status(store::OpenStore&)> also) {
  if (audits.empty() && !also) co_return Status();
  std::vector<records::ToolAuditRecord> taken;
  auto write = [&audits, &taken, &also](store::OpenStore& open) -> Status {
    taken = audits.take();
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    if (Status chained = append_tool_audit_chain(open, taken); !chained) return chained;
    if (also) {
      if (Status written = also(open); !written) return written;
    }
    return tx->commit();
  };
  Status chained = co_await store::run_short_write(state.store, std::move(write));
  if (!chained) {
    // Kept for the next try: the close of the run is their last.
    audits.give_back(std::move(taken));
    co_return fail(chat::run_record_incomplete(chat::kToolAuditRecord, chained.error()));
  }
  co_return Status();
}

Status append_tool_audit_chain(store::OpenStore& open,
                               std::span<const records::ToolAuditRecord> records) {
  if (records.empty()) return {};
  std::vector<nlohmann::json> payloads = chain_payloads(records);
  Result<std::vector<AuditChainEntry>> appended =
      append_audit_chain_batch(open, kToolCallStream, payloads);
  if (!appended) return fail(appended.error());
  return {};
}

}  // namespace korvend::daemon
