/*
 * Checks how a tool call comes out as allow, confirm or deny, and how the JSON patterns of allow
 * rules match. The helpers cap and rule build the inputs, and the tests feed them through tables
 * or direct calls. The first test covers decisions with arguments at hand, the second the entry
 * points that take none, and the third the pattern matcher and rule equality on their own. The
 * tests share no state, so each can run alone.
 */
#include "core/src/tools/tool_policy.hpp"

#include <gtest/gtest.h>

namespace korvend::tools {
namespace {

using records::Capability;
using records::CapabilityRisk;
using records::ExecutionPolicy;
using records::PermissionDecision;
using records::ToolOwnershipClass;
using Json = nlohmann::json;

// With no id given, the id becomes "id." plus the name, so a prefix such as "trade" that hits
// cap("trade_order", ...) can only have hit the name; a row that tests the id passes one
// explicitly.
Capability cap(std::string tool_name, CapabilityRisk risk, ExecutionPolicy policy,
               std::string id = "", ToolOwnershipClass cls = ToolOwnershipClass::kConnectorOwned) {
  Capability c;
  // Must run before tool_name is moved from in the next statement, or the derived id could lose
  // the name.
  c.id = id.empty() ? "id." + tool_name : std::move(id);
  c.tool_name = std::move(tool_name);
  c.risk = risk;
  c.execution_policy = policy;
  c.execution_class = cls;
  return c;
}

// Leaving the pattern out gives JSON null, which places no condition on the arguments; that
// differs from an empty object, as the tests below show.
settings::ToolAllowRule rule(std::string tool_name, Json pattern = nullptr) {
  return {std::move(tool_name), std::move(pattern)};
}

// Each context sets only the fields its rows are about and leaves the others at their defaults, so
// a row's outcome can be traced to one setting.
TEST(DecideToolPolicyTest, PrefixesPoliciesRisksRulesAndGrants) {
  using R = CapabilityRisk;
  using P = ExecutionPolicy;
  const PermissionDecision allow = PermissionDecision::kAllow;
  const PermissionDecision confirm = PermissionDecision::kConfirm;
  const PermissionDecision deny = PermissionDecision::kDeny;
  ToolPermissionContext empty;
  ToolPermissionContext trade_prefix{.hard_deny_prefixes = {"trade"}};
  // Differs from trade_prefix only in the capital letter, so the allow expected for trade_order
  // shows that prefix matching does not fold case.
  ToolPermissionContext capital_prefix{.hard_deny_prefixes = {"Trade"}};
  ToolPermissionContext defaults{.hard_deny_prefixes = settings::default_hard_deny_prefixes()};
  // Every string starts with the empty string, so this one prefix has to deny even an automatic
  // read.
  ToolPermissionContext everything{.hard_deny_prefixes = {""}};
  // The rows with this context mark its limits: it lifts a confirm for writes and confirm-policy
  // reads, but leaves trading at confirm and does not override a deny policy or the untrusted
  // class.
  ToolPermissionContext allow_all{.session_allow_all = true};
  ToolPermissionContext symbol_a{.persistent_rules = {rule("quote", {{"symbol", "A"}})}};
  ToolPermissionContext symbols_a{.session_rules = {rule("quote", {{"symbols", {"A"}}})}};
  // The rule for "quote" comes second on purpose: a search that stopped at the first rule would
  // fail the "null pattern" row.
  ToolPermissionContext any_args{.persistent_rules = {rule("other"), rule("quote")}};
  // Equals the id that cap("quote", ...) derives, so an implementation comparing ids would wrongly
  // allow that row.
  ToolPermissionContext by_id_only{.session_rules = {rule("id.quote")}};
  // With this flag set, none of the rows expects confirm: a read runs even under a confirm policy,
  // while an unmatched write or a trading call is denied.
  ToolPermissionContext unattended{.unattended = true};
  ToolPermissionContext unattended_rule{.persistent_rules = {rule("quote")}, .unattended = true};

  const struct {
    const char* what;
    // A reference, so the contexts above must be locals that outlive the table; a temporary
    // written in a row would not do.
    const ToolPermissionContext& context;
    Capability capability;
    // A nullptr in a row becomes JSON null, which stands for a call without arguments.
    Json args;
    PermissionDecision expected;
  } cases[] = {
      {"prefix on the name", trade_prefix, cap("trade_order", R::kRead, P::kAuto), nullptr, deny},
      {"prefix on the id", trade_prefix, cap("x", R::kRead, P::kAuto, "trade.x"), nullptr, deny},
      {"prefixes are case-sensitive", capital_prefix, cap("trade_order", R::kRead, P::kAuto),
       nullptr, allow},
      {"default prefix admin_", defaults, cap("admin_users", R::kRead, P::kAuto), nullptr, deny},
      {"default prefix debug.", defaults, cap("debug.dump", R::kRead, P::kAuto), nullptr, deny},
      {"administrator is no prefix match", defaults,
       cap("administrator", R::kRead, P::kAuto, "administrator"), nullptr, allow},
      {"an empty prefix denies all", everything, cap("x", R::kRead, P::kAuto), nullptr, deny},
      {"auto read", empty, cap("x", R::kRead, P::kAuto), nullptr, allow},
      {"auto local_ui", empty, cap("x", R::kLocalUi, P::kAuto), nullptr, allow},
      {"auto external_network", empty, cap("x", R::kExternalNetwork, P::kAuto), nullptr, allow},
      {"auto write", empty, cap("x", R::kWrite, P::kAuto), nullptr, confirm},
      {"auto write, allow-all", allow_all, cap("x", R::kWrite, P::kAuto), nullptr, allow},
      {"confirm read, allow-all", allow_all, cap("x", R::kRead, P::kConfirm), nullptr, allow},
      {"proposal_only destructive", empty, cap("x", R::kDestructive, P::kProposalOnly), nullptr,
       confirm},
      {"trading, allow-all", allow_all, cap("quote", R::kTradingDenied, P::kAuto), nullptr,
       confirm},
      {"trading, a rule", any_args, cap("quote", R::kTradingDenied, P::kConfirm), nullptr, confirm},
      {"trading, policy deny", allow_all, cap("quote", R::kTradingDenied, P::kDeny), nullptr, deny},
      {"untrusted class", allow_all,
       cap("x", R::kRead, P::kAuto, "", ToolOwnershipClass::kUntrustedExecDenied), nullptr, deny},
      {"pattern symbol A, other keys",
       symbol_a,
       cap("quote", R::kWrite, P::kConfirm),
       {{"symbol", "A"}, {"size", 3}},
       allow},
      {"pattern symbol A, symbol B",
       symbol_a,
       cap("quote", R::kWrite, P::kConfirm),
       {{"symbol", "B"}},
       confirm},
      {"pattern symbol A, no symbol",
       symbol_a,
       cap("quote", R::kWrite, P::kConfirm),
       {{"size", 3}},
       confirm},
      {"pattern symbol A, null arguments", symbol_a, cap("quote", R::kWrite, P::kConfirm), nullptr,
       confirm},
      {"pattern [A], symbols [A]",
       symbols_a,
       cap("quote", R::kWrite, P::kConfirm),
       {{"symbols", {"A"}}},
       allow},
      {"pattern [A], symbols [A, B]",
       symbols_a,
       cap("quote", R::kWrite, P::kConfirm),
       {{"symbols", {"A", "B"}}},
       confirm},
      {"null pattern, any arguments",
       any_args,
       cap("quote", R::kWrite, P::kConfirm),
       {{"anything", 1}},
       allow},
      {"rules match the tool name, not the id", by_id_only, cap("quote", R::kWrite, P::kConfirm),
       nullptr, confirm},
      {"rule for another name", any_args, cap("quotes", R::kWrite, P::kConfirm), nullptr, confirm},
      {"unattended: trading is denied", unattended, cap("x", R::kTradingDenied, P::kAuto), nullptr,
       deny},
      {"unattended: unmatched read runs", unattended, cap("x", R::kRead, P::kConfirm), nullptr,
       allow},
      {"unattended: unmatched write is denied", unattended, cap("x", R::kWrite, P::kAuto), nullptr,
       deny},
      {"unattended: a rule still allows a write", unattended_rule,
       cap("quote", R::kWrite, P::kConfirm), nullptr, allow},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the test, so the remaining rows still run after a mismatch, and the
    // label tells which row failed.
    EXPECT_EQ(decide_tool_policy(c.context, c.capability, c.args), c.expected) << c.what;
  }
}

TEST(DecideToolPolicyTest, WithoutArgumentsOnlyANullPatternMatches) {
  // A write under a confirm policy falls back to confirm, so an allow below can come only from a
  // matching rule.
  Capability write = cap("quote", CapabilityRisk::kWrite, ExecutionPolicy::kConfirm);
  // An empty object matches any object in JsonPatternTest, but here there is no object to match,
  // so the rule must not apply.
  ToolPermissionContext with_pattern{.persistent_rules = {rule("quote", Json::object())}};
  ToolPermissionContext without{.persistent_rules = {rule("quote")}};
  EXPECT_EQ(tool_policy_decision(with_pattern, write), PermissionDecision::kConfirm);
  EXPECT_EQ(tool_policy_decision(without, write), PermissionDecision::kAllow);
  // The empty context never sees a rule.
  EXPECT_EQ(tool_policy_decision_without_context(write), PermissionDecision::kConfirm);
}

// Objects match as subsets at every depth, so {"a":{"b":1}} accepts extra keys beside both a and
// b. Arrays must agree in length, order and whole elements: [{"a":1}] does not match
// [{"a":1,"b":2}]. A null pattern accepts anything, but as a member it still requires the key to
// be present. Numbers must agree in type too: nlohmann's own == calls 1 and 1.0 equal, so a plain
// comparison would fail that row.
TEST(JsonPatternTest, MatchesAndRuleEquality) {
  const struct {
    Json pattern;
    Json value;
    bool matches;
  } cases[] = {
      {nullptr, {{"a", 1}}, true},
      {nullptr, nullptr, true},
      {Json::object(), {{"a", 1}}, true},
      {Json::object(), Json::array(), false},
      {Json::object(), nullptr, false},
      {{{"a", {{"b", 1}}}}, {{"a", {{"b", 1}, {"c", 2}}}, {"d", 3}}, true},
      {{{"a", {{"b", 1}}}}, {{"a", {{"b", 2}}}}, false},
      {{{"a", nullptr}}, {{"a", 5}}, true},
      {{{"a", nullptr}}, {{"b", 5}}, false},
      {{{"a", 1}}, Json::array({1}), false},
      {Json::array({1, 2}), Json::array({1, 2}), true},
      {Json::array({1, 2}), Json::array({2, 1}), false},
      {Json::array({{{"a", 1}}}), Json::array({{{"a", 1}, {"b", 2}}}), false},
      {"A", "A", true},
      {"A", "a", false},
      {1, 1, true},
      {1, 1.0, false},
      {1.5, 1.5, true},
      {true, 1, false},
  };
  for (const auto& c : cases) {
    // These rows have no label, so both JSON texts are printed to identify a failure.
    EXPECT_EQ(json_pattern_matches(c.pattern, c.value), c.matches)
        << c.pattern.dump() << " against " << c.value.dump();
  }

  EXPECT_TRUE(tool_allow_rules_equal(rule("t", {{"a", {1, 2}}}), rule("t", {{"a", {1, 2}}})));
  // Equality is as strict about number types as matching is; otherwise two rules that accept
  // different arguments would count as the same.
  EXPECT_FALSE(tool_allow_rules_equal(rule("t", {{"a", 1}}), rule("t", {{"a", 1.0}})));
  // These two must stay distinct because only the null pattern matches a call that has no
  // arguments.
  EXPECT_FALSE(tool_allow_rules_equal(rule("t"), rule("t", Json::object())));
  EXPECT_FALSE(tool_allow_rules_equal(rule("t"), rule("T")));
}

}  // namespace
}  // namespace korvend::tools
