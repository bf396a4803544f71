// The persistent permission rules: the "agent" -> "permission_allow_rules"
// list of settings.json, read leniently and changed through the settings
// file's one read-change-write cycle, so concurrent changes never lose one
// another and a file that cannot be read is never replaced.
//
// Blocking file work: call through the blocking pool. Safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::tools {

// The rules in file order; a missing or unreadable file, missing keys or a
// list that does not read as rules give an empty list, silently.
std::vector<settings::ToolAllowRule> load_persistent_allow_rules(
    const std::filesystem::path& data_dir);

// Replaces the list, keeping every other key of the file and of its "agent"
// object. Fails, writing nothing, when the file cannot be read or parsed,
// or when its top level or its "agent" value is neither an object nor null.
Status persist_permission_allow_rules(const std::filesystem::path& data_dir,
                                      const std::vector<settings::ToolAllowRule>& rules);

// The document with `rule` appended to its "agent" -> "permission_allow_rules"
// list (read as load_persistent_allow_rules reads it), every other key at
// both levels kept; none when an equal rule is listed already. Fails when
// the top level or the "agent" value is neither an object nor null. The one
// change behind both an added rule and an `always` approval's rule.
Result<std::optional<nlohmann::json>> with_rule_added(nlohmann::json document,
                                                      const settings::ToolAllowRule& rule);

struct RuleChange {
  enum class Kind {
    kDone,
    kTradeRefused,   // the tool name speaks of trading
    kDuplicate,      // an equal rule is listed already
    kNotFound,       // no rule names the tool
    kPersistFailed,  // `error` tells why; the file is unchanged
  };
  Kind kind = Kind::kDone;
  std::string error{};
  std::size_t removed = 0;
};

// Appends the rule unless its tool name carries a trade intent or an equal
// rule is listed.
RuleChange add_permission_rule(const std::filesystem::path& data_dir,
                               const settings::ToolAllowRule& rule);

// Removes every rule naming the tool (byte for byte), whatever its pattern,
// keeping the order of the others.
RuleChange delete_permission_rules(const std::filesystem::path& data_dir,
                                   std::string_view tool_name);

}  // namespace korvend::tools
