#include "daemon/src/audit/chain.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/src/clock.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::daemon {
namespace {

constexpr unsigned char kSeparator = 0x1F;

Result<std::string> compact_sorted_json(const nlohmann::json& value) {
  try {
    return json::compact(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

std::string chain_hash(std::string_view prev_hash, std::string_view stream, std::int64_t ts_ms,
                       std::string_view payload_json) {
  std::array<unsigned char, 8> ts_bytes{};
  auto bits = static_cast<std::uint64_t>(ts_ms);
  for (int i = 7; i >= 0; --i) {
    ts_bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(bits & 0xFF);
    bits >>= 8;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), prev_hash.data(), prev_hash.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), &kSeparator, 1) == 1 &&
            EVP_DigestUpdate(ctx.get(), stream.data(), stream.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), &kSeparator, 1) == 1 &&
            EVP_DigestUpdate(ctx.get(), ts_bytes.data(), ts_bytes.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), &kSeparator, 1) == 1 &&
            EVP_DigestUpdate(ctx.get(), payload_json.data(), payload_json.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1;
  if (!ok || length != 32) {
    // SHA-256 from the default provider cannot fail short of a broken
    // library; a chain built on a bogus hash would be worse than stopping.
    std::fputs("korvend: SHA-256 unavailable from OpenSSL\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

Result<AuditChainEntry> append_audit_chain(const store::Store& store, std::string_view stream,
                                           const nlohmann::json& payload) {
  Result<std::string> payload_json = compact_sorted_json(payload);
  if (!payload_json) return fail(payload_json.error().context("序列化审计载荷"));
  std::int64_t ts_ms = now_ms();

  return store::with_connection(store, [&](store::Connection& conn) -> Result<AuditChainEntry> {
    Result<store::Transaction> tx = store::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    Result<store::Statement> last =
        conn.prepare("SELECT curr_hash FROM audit ORDER BY id DESC LIMIT 1");
    if (!last) return fail(last.error());
    Result<std::vector<std::string>> found =
        store::collect_rows(*last, [](const store::Statement& row) { return row.column_text(0); });
    if (!found) return fail(found.error());

    AuditChainEntry entry;
    entry.stream = std::string(stream);
    entry.ts_ms = ts_ms;
    entry.prev_hash = found->empty() ? std::string() : std::move(found->front());
    entry.curr_hash = chain_hash(entry.prev_hash, entry.stream, ts_ms, *payload_json);
    entry.payload_json = std::move(*payload_json);

    Result<std::int64_t> inserted = conn.execute(
        "INSERT INTO audit(stream, ts_ms, prev_hash, curr_hash, payload_json)\n"
        "                 VALUES (?1, ?2, ?3, ?4, ?5)",
        entry.stream, entry.ts_ms, entry.prev_hash, entry.curr_hash, entry.payload_json);
    if (!inserted) return fail(inserted.error());
    entry.id = conn.last_insert_rowid();
    if (Status committed = tx->commit(); !committed) return fail(committed.error());
    return entry;
  });
}

void append_audit_chain_or_log(const store::Store& store, std::string_view stream,
                               const nlohmann::json& payload) {
  Result<AuditChainEntry> appended = append_audit_chain(store, stream, payload);
  if (!appended) {
    log::warn("korvend_daemon::audit", "audit chain append failed",
              {{"stream", stream}, {"error", appended.error().message()}});
  }
}

}  // namespace korvend::daemon
