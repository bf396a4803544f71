// The outbox table: effects a commit owes outside the store that no other
// row tells (outbox/outbox.hpp says which, and who carries them out). A row
// goes in the transaction of the commit that decides the effect and is
// dropped once the effect is carried out.
//
// The operations run on a connection the caller holds (store.hpp): inside
// its transaction, or on their own as one short write.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

struct OwedEffect {
  std::int64_t id = 0;
  std::string kind;
  nlohmann::json payload;
  std::int64_t created_at_ms = 0;
  // Stored right before the effect is carried out: a fingerprint of what
  // it changes as it stood then (outbox/outbox.hpp). None until then.
  std::optional<std::string> under_way;
};

// Stores an effect the caller's transaction owes.
Status owe_effect(Connection& conn, std::string_view kind, const nlohmann::json& payload,
                  std::int64_t now_ms);

// Every owed effect, oldest first. A payload that does not parse reads as
// its text.
Result<std::vector<OwedEffect>> list_owed_effects(Connection& conn);

// Drops an effect once it is carried out.
Status drop_owed_effect(Connection& conn, std::int64_t id);

// Stores that the effect is being carried out, from what `fingerprint`
// tells; none takes the mark off (the effect was not carried out after
// all).
Status mark_owed_effect_under_way(Connection& conn, std::int64_t id,
                                  const std::optional<std::string>& fingerprint);

}  // namespace korvend::store
