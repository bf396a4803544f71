// The hash-chained audit log in the store's `audit` table. Each row carries
// the SHA-256 of the previous row's hash and its own content, so changing a
// stored row breaks the chain from there on.
//
// append_audit_chain is safe to call from any thread: reading the last hash
// and inserting the new row happen under the store's connection lock and in
// one transaction, so two appends never link to the same predecessor. It
// blocks; coroutines call it through the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/audit.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

// A row of the chain (store/audit.hpp).
using AuditChainEntry = store::AuditRow;

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// "sha256:" and sha256_hex of the value's compact JSON text (keys in
// ascending byte order, so objects that differ only in key order digest the
// same). A value that cannot be written digests as the empty text.
std::string json_digest(const nlohmann::json& value);

// SHA-256, as 64 lower-case hex digits, of: prev_hash, 0x1F, stream, 0x1F,
// ts_ms as 8 big-endian two's-complement bytes, 0x1F, payload_json.
std::string chain_hash(std::string_view prev_hash, std::string_view stream, std::int64_t ts_ms,
                       std::string_view payload_json);

// Appends the payload (written compact, keys in ascending byte order) under
// `stream`, stamped now, linked to the newest row. A payload that cannot be
// written fails with "序列化审计载荷"; store failures come back as they are
// and leave nothing written.
Result<AuditChainEntry> append_audit_chain(const store::Store& store, std::string_view stream,
                                           const nlohmann::json& payload);

// Appends the payloads in order in one transaction, each row stamped now and
// linked to the one before it (the first to the newest stored row), as that
// many append_audit_chain calls in a row would. A failure leaves nothing of
// the batch written.
Result<std::vector<AuditChainEntry>> append_audit_chain_batch(
    const store::Store& store, std::string_view stream, std::span<const nlohmann::json> payloads);
// The same on an open store whose connection the caller holds.
Result<std::vector<AuditChainEntry>> append_audit_chain_batch(
    store::OpenStore& open, std::string_view stream, std::span<const nlohmann::json> payloads);

// As append_audit_chain, for callers that go on whatever happens: a failure
// is logged as the warning "audit chain append failed" with the stream and
// the error, never dropped silently, and returned for callers that also
// report it.
Status append_audit_chain_or_log(const store::Store& store, std::string_view stream,
                                 const nlohmann::json& payload);
// The same on an open store whose connection the caller holds.
Status append_audit_chain_or_log(store::OpenStore& open, std::string_view stream,
                                 const nlohmann::json& payload);
// The same from a coroutine: the append runs on the blocking pool.
boost::asio::awaitable<Status> append_audit_chain_off_thread(store::Store store, std::string stream,
                                                             nlohmann::json payload);

}  // namespace korvend::daemon
