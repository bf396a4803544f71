/*
 * Keeps the list of tool allow rules inside the "agent" object of the settings document. Reading
 * is lenient and treats a missing or malformed list as no rules, while writing refuses a document
 * whose shape it would have to overwrite. Adding and deleting work inside the callback of
 * settings::update_settings_file, so they act on the document it passes in, and report through
 * captured variables why they stopped. The outcome is then sorted into the kinds of RuleChange.
 */
#include "core/src/tools/permission_rules.hpp"

#include <algorithm>
#include <utility>

#include "core/src/planner/trade_intent.hpp"
#include "core/src/settings/tool_allow_rule.hpp"
#include "core/src/tools/tool_policy.hpp"

namespace korvend::tools {

namespace {

using settings::ToolAllowRule;

constexpr char kRulesKey[] = "permission_allow_rules";

// Looks up each level with find, so reading adds no keys to the document. The list is decoded as a
// whole: if that fails, the result is empty.
std::vector<ToolAllowRule> rules_of(const nlohmann::json& document) {
  if (!document.is_object()) return {};
  auto agent = document.find("agent");
  if (agent == document.end() || !agent->is_object()) return {};
  auto list = agent->find(kRulesKey);
  if (list == agent->end()) return {};
  json::ReadResult<std::vector<ToolAllowRule>> rules =
      json::from_value<std::vector<ToolAllowRule>>(*list);
  return rules ? std::move(*rules) : std::vector<ToolAllowRule>{};
}

// The document with its rule list replaced. Setting a key needs objects:
// anything else at either level is refused rather than overwritten.
Result<nlohmann::json> with_rules(nlohmann::json document,
                                  const std::vector<ToolAllowRule>& rules) {
  if (document.is_null()) document = nlohmann::json::object();
  if (!document.is_object()) return fail("settings.json does not hold a JSON object");
  // Indexing inserts a null when the key is missing, and the next line turns that into an object.
  // A null document thus ends up as {"agent":{"permission_allow_rules":[...]}}, while other keys
  // already under "agent" are kept.
  nlohmann::json& agent = document["agent"];
  if (agent.is_null()) agent = nlohmann::json::object();
  if (!agent.is_object()) return fail("the \"agent\" value of settings.json is not a JSON object");
  nlohmann::json list = nlohmann::json::array();
  for (const ToolAllowRule& rule : rules) settings::tool_allow_rule_to_value_list(list, rule);
  agent[kRulesKey] = std::move(list);
  return document;
}

}  // namespace

// Has three outcomes: an error, a success holding nullopt when an equal rule is already listed,
// and a success holding the new document.
Result<std::optional<nlohmann::json>> with_rule_added(nlohmann::json document,
                                                      const ToolAllowRule& rule) {
  std::vector<ToolAllowRule> rules = rules_of(document);
  bool listed = std::any_of(rules.begin(), rules.end(), [&rule](const ToolAllowRule& one) {
    return tool_allow_rules_equal(one, rule);
  });
  if (listed) return std::nullopt;
  rules.push_back(rule);
  // The rules were copied out above, so the document can be moved now. With "agent" set to 5,
  // rules_of finds no rules and this call then reports the error.
  Result<nlohmann::json> next = with_rules(std::move(document), rules);
  if (!next) return fail(std::move(next.error()));
  return std::move(*next);
}

std::vector<ToolAllowRule> load_persistent_allow_rules(const std::filesystem::path& data_dir) {
  Result<nlohmann::json> document = settings::read_settings_json(data_dir);
  return document ? rules_of(*document) : std::vector<ToolAllowRule>{};
}

// Replaces the stored list with the given one rather than merging them; an empty vector stores an
// empty list.
Status persist_permission_allow_rules(const std::filesystem::path& data_dir,
                                      const std::vector<ToolAllowRule>& rules) {
  Result<nlohmann::json> written = settings::update_settings_file(
      data_dir,
      [&rules](nlohmann::json document) { return with_rules(std::move(document), rules); });
  if (!written) return fail(written.error());
  return {};
}

RuleChange add_permission_rule(const std::filesystem::path& data_dir, const ToolAllowRule& rule) {
  // Trade tools are turned away before the settings file is touched.
  if (planner::is_trade_intent(rule.tool_name)) return {.kind = RuleChange::Kind::kTradeRefused};
  bool duplicate = false;
  Result<nlohmann::json> written = settings::update_settings_file(
      data_dir, [&](nlohmann::json document) -> Result<nlohmann::json> {
        Result<std::optional<nlohmann::json>> next = with_rule_added(std::move(document), rule);
        if (!next) return fail(std::move(next.error()));
        duplicate = !*next;
        // A duplicate leaves nothing new to store, so the callback returns an error instead of a
        // document. The flag tells this case from a real failure and is therefore tested first
        // below.
        if (duplicate) return fail("rule already exists");
        // The first star opens the Result and the second the optional, which the duplicate check
        // has shown to be filled.
        return std::move(**next);
      });
  if (duplicate) return {.kind = RuleChange::Kind::kDuplicate};
  if (!written) {
    return {.kind = RuleChange::Kind::kPersistFailed, .error = written.error().message()};
  }
  return {};
}

RuleChange delete_permission_rules(const std::filesystem::path& data_dir,
                                   std::string_view tool_name) {
  // Stays false if the callback is not run, which separates an unread document from one that was
  // searched.
  bool read = false;
  std::size_t removed = 0;
  Result<nlohmann::json> written = settings::update_settings_file(
      data_dir, [&](nlohmann::json document) -> Result<nlohmann::json> {
        read = true;
        std::vector<ToolAllowRule> rules = rules_of(document);
        // Compares the tool name alone, so one call removes all rules for that tool whatever else
        // they contain.
        removed = std::erase_if(
            rules, [tool_name](const ToolAllowRule& rule) { return rule.tool_name == tool_name; });
        if (removed == 0) return fail("no matching rule found");
        return with_rules(std::move(document), rules);
      });
  // A file that cannot be read holds no rule to remove.
  if (!read || removed == 0) return {.kind = RuleChange::Kind::kNotFound};
  // At this point at least one rule was removed, which means "agent" was an object and with_rules
  // had no reason to refuse; the error comes from the update itself.
  if (!written) {
    return {.kind = RuleChange::Kind::kPersistFailed, .error = written.error().message()};
  }
  return {.removed = removed};
}

}  // namespace korvend::tools
