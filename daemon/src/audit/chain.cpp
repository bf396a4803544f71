/*
 * Turns JSON payloads into rows of a hash chain and hands them to the store. An append first
 * serialises every payload, then passes the rows to store::append_audit_rows with seal_entry as
 * the callback that stamps and hashes each one. Single appends are batches of one, and the logging
 * variants wrap those and return the error as well. The hash helpers stop the process when SHA-256
 * is unavailable, whereas serialising and store errors travel back as results.
 */
#include "daemon/src/audit/chain.hpp"

#include <openssl/evp.h>

#include <array>
#include <initializer_list>
#include <memory>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"

namespace korvend::daemon {
namespace {

// Keeps neighbouring pieces of the hashed text apart: without it, "ab" followed by "c" and "a"
// followed by "bc" would feed the same bytes to the hash.
constexpr char kSeparator = 0x1F;

// Turns an exception from the writer into a failed result, so callers can abandon the append
// before the store is touched.
Result<std::string> compact_sorted_json(const nlohmann::json& value) {
  try {
    return json::compact(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

namespace {

[[noreturn]] void sha256_unavailable() {
  // SHA-256 from the default provider cannot fail short of a broken
  // library; a chain built on a bogus hash would be worse than stopping.
  std::fputs("korvend: SHA-256 unavailable from OpenSSL\n", stderr);
  std::abort();
}

// SHA-256 fetched from the default provider once: EVP_sha256() makes
// EVP_DigestInit_ex look the algorithm up again on every hash.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when threads race here. The digest is kept
  // until the process ends, so callers must not free it.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) sha256_unavailable();
  return md;
}

// Hashes the pieces as one byte sequence.
std::string sha256_hex_of(std::initializer_list<std::string_view> pieces) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Once ok is false, the short-circuits skip every later OpenSSL call, so a null context never
  // reaches one and a single check at the end covers all steps.
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1;
  for (std::string_view piece : pieces) {
    ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1;
  if (!ok || length != 32) sha256_unavailable();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF gives "af". The digest bytes are unsigned, so the shift
    // yields an index from 0 to 15.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return sha256_hex_of({bytes}); }

std::string json_digest(const nlohmann::json& value) {
  Result<std::string> text = compact_sorted_json(value);
  // All values that cannot be written share one digest, so equal digests do not prove equal values
  // in that case.
  return "sha256:" + sha256_hex(text ? std::string_view(*text) : std::string_view());
}

std::string chain_hash(std::string_view prev_hash, std::string_view stream, std::int64_t ts_ms,
                       std::string_view payload_json) {
  std::array<char, 8> ts_bytes{};
  // Unsigned, so the right shifts bring in zeros; a time of -1 becomes eight 0xFF bytes.
  auto bits = static_cast<std::uint64_t>(ts_ms);
  // Filled from the last byte backwards, so the result does not depend on the machine's byte
  // order: 258 (0x0102) puts 0x02 at index 7, 0x01 at index 6 and zeros before them.
  for (int i = 7; i >= 0; --i) {
    ts_bytes[static_cast<size_t>(i)] = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  const std::string_view separator(&kSeparator, 1);
  // The order and the separators are part of the stored format: after a change here, hashes
  // recomputed for existing rows would no longer equal the stored ones. The time may itself
  // contain the separator byte, but its fixed width of eight bytes keeps the boundaries clear.
  return sha256_hex_of({prev_hash, separator, stream, separator,
                        std::string_view(ts_bytes.data(), ts_bytes.size()), separator,
                        payload_json});
}

namespace {

// The rows of the payloads under `stream`, not yet linked or stamped.
Result<std::vector<AuditChainEntry>> unlinked_entries(std::string_view stream,
                                                      std::span<const nlohmann::json> payloads) {
  std::vector<AuditChainEntry> entries(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    Result<std::string> text = compact_sorted_json(payloads[i]);
    // The first payload that cannot be written gives up the whole batch, before any row reaches
    // the store.
    if (!text) return fail(text.error().context("序列化审计载荷"));
    entries[i].stream = std::string(stream);
    entries[i].payload_json = std::move(*text);
  }
  return entries;
}

// Stamps a row when its predecessor's hash is known, under the store's
// connection lock, so two appends never link to the same row.
void seal_entry(AuditChainEntry& entry) {
  // The time must be set before the hash, which covers it, and prev_hash must already hold the
  // predecessor's hash when this runs.
  entry.ts_ms = now_ms();
  entry.curr_hash = chain_hash(entry.prev_hash, entry.stream, entry.ts_ms, entry.payload_json);
}

void warn_append_failed(std::string_view stream, const Error& error) {
  log::warn("korvend_daemon::audit", "audit chain append failed",
            {{"stream", stream}, {"error", error.message()}});
}

// The rows made, linked and appended through the store handle or on the open
// store the caller holds; the payloads are serialised before the connection
// is taken.
template <class StoreHandle>
Result<std::vector<AuditChainEntry>> append_entries(StoreHandle& store, std::string_view stream,
                                                    std::span<const nlohmann::json> payloads) {
  Result<std::vector<AuditChainEntry>> entries = unlinked_entries(stream, payloads);
  if (!entries) return fail(entries.error());
  // seal_entry changes the rows in place, so the entries returned below carry the times and hashes
  // it set.
  Status written = store::append_audit_rows(store, *entries, seal_entry);
  if (!written) return fail(written.error());
  return entries;
}

}  // namespace

Result<std::vector<AuditChainEntry>> append_audit_chain_batch(
    const store::Store& store, std::string_view stream, std::span<const nlohmann::json> payloads) {
  return append_entries(store, stream, payloads);
}

Result<std::vector<AuditChainEntry>> append_audit_chain_batch(
    store::OpenStore& open, std::string_view stream, std::span<const nlohmann::json> payloads) {
  return append_entries(open, stream, payloads);
}

Result<AuditChainEntry> append_audit_chain(const store::Store& store, std::string_view stream,
                                           const nlohmann::json& payload) {
  Result<std::vector<AuditChainEntry>> entries =
      append_audit_chain_batch(store, stream, std::span(&payload, 1));
  if (!entries) return fail(entries.error());
  // A successful batch has one entry per payload, so front() exists here.
  return std::move(entries->front());
}

Status append_audit_chain_or_log(const store::Store& store, std::string_view stream,
                                 const nlohmann::json& payload) {
  Result<AuditChainEntry> appended = append_audit_chain(store, stream, payload);
  if (appended) return {};
  // Logged before the next statement moves the error out.
  warn_append_failed(stream, appended.error());
  return fail(std::move(appended.error()));
}

Status append_audit_chain_or_log(store::OpenStore& open, std::string_view stream,
                                 const nlohmann::json& payload) {
  Result<std::vector<AuditChainEntry>> appended =
      append_audit_chain_batch(open, stream, std::span(&payload, 1));
  if (appended) return {};
  warn_append_failed(stream, appended.error());
  return fail(std::move(appended.error()));
}

// The parameters are taken by value so that they live in the coroutine frame. The job captures
// them by reference and runs on another thread while the coroutine is suspended; reference
// parameters could dangle once the caller's temporaries are gone.
boost::asio::awaitable<Status> append_audit_chain_off_thread(store::Store store, std::string stream,
                                                             nlohmann::json payload) {
  auto job = [&store, &stream, &payload] {
    return append_audit_chain_or_log(store, stream, payload);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace korvend::daemon
