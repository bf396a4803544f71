/*
 * Pins the built-in descriptors from the outside, through the name lookup alone. One test
 * serialises the six host tools into a single JSON array and compares the whole text, so a change
 * of wording, risk, surface or required arguments shows up. The other checks which spellings of a
 * name find a descriptor and which find none.
 */
#include "core/src/tools/builtin_capabilities.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace korvend::tools {
namespace {

// The planner and the client hosts see these texts: checked byte for byte.
TEST(BuiltinCapabilitiesTest, HostDescriptorsAreExact) {
  std::vector<records::Capability> host;
  // The order of the ids here is the order of the array in the expected text, so a new tool must
  // be added at the same position in both.
  for (const char* name : {"workspace.switch_page", "security.set_current", "watchlist.add",
                           "watchlist.remove", "layout.inspect", "widget.get_state"}) {
    std::optional<records::Capability> found = named_host_capability(name);
    // The assertion ends the test when a name is unknown, so the dereference below cannot reach an
    // empty optional.
    ASSERT_TRUE(found) << name;
    host.push_back(*found);
  }
  // The adjacent raw strings join into one line of JSON. Object keys stand in sorted order at each
  // level, so the order in which the builder sets fields does not matter, but the order inside
  // arrays such as surface does. Where a break falls within a sentence, the space stays at the end
  // of the earlier piece; losing it would join two words and fail the comparison. The flag of
  // host_tool can be traced here: workspace.switch_page shows "confirm" and "write",
  // layout.inspect shows "auto" and "read".
  EXPECT_EQ(
      json::compact(records::capabilities_to_value(host)),
      R"([{"connector_id":"client_host","description":"Switch the client workspace to a )"
      R"(different page/view (e.g. chart, watchlist, custom).","execution_class":)"
      R"("frontend_local","execution_policy":"confirm","id":"workspace.switch_page","risk":)"
      R"("write","schema":{"additionalProperties":false,"properties":{"pageKey":{"description":)"
      R"("Target page key, e.g. 'chart', 'watchlist', or a custom page name.","type":"string"}},)"
      R"("required":["pageKey"],"type":"object"},"surface":["host","frontend"],"tool_name":)"
      R"("workspace_switchPage"},)"
      R"({"connector_id":"client_host","description":"Switch the client's active trading )"
      R"(contract/symbol. Prefer keyword (product name or code); only pass code + market when )"
      R"(certain.","execution_class":"frontend_local","execution_policy":"confirm","id":)"
      R"("security.set_current","risk":"write","schema":{"additionalProperties":false,)"
      R"("properties":{"code":{"description":"Contract code; must be paired with market.",)"
      R"("type":"string"},"keyword":{"description":"Product name or contract code; the client )"
      R"(resolves market automatically. Preferred.","type":"string"},"market":{"description":)"
      R"("Market code; only pass when explicitly known.","type":"string"}},"type":"object"},)"
      R"("surface":["host","frontend"],"tool_name":"security_setCurrent"},)"
      R"({"connector_id":"client_host","description":"Add a contract to the client's active )"
      R"(watchlist. Prefer keyword; pass code + market when certain.","execution_class":)"
      R"("frontend_local","execution_policy":"confirm","id":"watchlist.add","risk":"write",)"
      R"("schema":{"additionalProperties":false,"properties":{"code":{"description":"Contract )"
      R"(code; pair with market.","type":"string"},"keyword":{"description":"Product name or )"
      R"(contract code; preferred.","type":"string"},"market":{"description":"Market code; )"
      R"(only when explicitly known.","type":"string"}},"type":"object"},"surface":["host",)"
      R"("frontend"],"tool_name":"watchlist_add"},)"
      R"({"connector_id":"client_host","description":"Remove a contract from the client's )"
      R"(active watchlist. Prefer keyword; pass code + market when certain.","execution_class":)"
      R"("frontend_local","execution_policy":"confirm","id":"watchlist.remove","risk":"write",)"
      R"("schema":{"additionalProperties":false,"properties":{"code":{"description":"Contract )"
      R"(code; pair with market.","type":"string"},"keyword":{"description":"Product name or )"
      R"(contract code; preferred.","type":"string"},"market":{"description":"Market code; )"
      R"(only when explicitly known.","type":"string"}},"type":"object"},"surface":["host",)"
      R"("frontend"],"tool_name":"watchlist_remove"},)"
      R"({"connector_id":"client_host","description":"Inspect the current (or specified) )"
      R"(page's layout tree, displayed widgets, render bounds, and crowding/overlap )"
      R"(diagnostics.","execution_class":"frontend_local","execution_policy":"auto","id":)"
      R"("layout.inspect","risk":"read","schema":{"additionalProperties":false,"properties":)"
      R"({"pageKey":{"description":"Optional page key; defaults to the active page.","type":)"
      R"("string"}},"type":"object"},"surface":["host","frontend"],"tool_name":)"
      R"("layout_inspect"},)"
      R"({"connector_id":"client_host","description":"Read the live state of widgets on the )"
      R"(current page (e.g. chart period, current symbol). Omit widgetTypeKey to read all )"
      R"(AI-aware widgets.","execution_class":"frontend_local","execution_policy":"auto","id":)"
      R"("widget.get_state","risk":"read","schema":{"additionalProperties":false,"properties":)"
      R"({"pageKey":{"description":"Optional page key; defaults to the active page.","type":)"
      R"("string"},"widgetTypeKey":{"description":"Widget type to inspect, e.g. )"
      R"('CandleChart'; omit for all AI-aware widgets.","type":"string"}},"type":"object"},)"
      R"("surface":["host","frontend"],"tool_name":"widget_get_state"}])");
}

// Both spellings of one tool lead to the same descriptor: "watchlist.add" is its id and
// "watchlist_add" its tool name. A mixture such as "workspace.switchPage", with the dot of the id
// and the capitals of the tool name, equals neither and finds nothing. Changed case and a trailing
// space fail too, as the lookup does not normalise its input. The rows for memory.search and
// workspace_fetchContextRef show that the two non-registration builders are in the same list.
TEST(BuiltinCapabilitiesTest, NamesMatchIdOrToolNameExactly) {
  const struct {
    const char* name;
    const char* id;  // nullptr: no descriptor
  } cases[] = {
      {"watchlist.add", "watchlist.add"},
      {"watchlist_add", "watchlist.add"},
      {"Watchlist.Add", nullptr},
      {"watchlist.add ", nullptr},
      {"workspace_switchPage", "workspace.switch_page"},
      {"workspace.switchPage", nullptr},
      {"memory.search", "memory.search"},
      {"workspace_fetchContextRef", "workspace.fetchContextRef"},
      {"frontend_local", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<records::Capability> found = named_host_capability(c.name);
    // A null id marks a name that must not resolve, so this is tested before the pointer is used
    // in a comparison.
    if (c.id == nullptr) {
      EXPECT_FALSE(found) << c.name;
    } else {
      // A missing descriptor stops the whole test here, leaving later rows unchecked, whereas the
      // EXPECT lines let the loop go on.
      ASSERT_TRUE(found) << c.name;
      // Comparing the id, not the name that was asked for, is what proves that a tool name led to
      // the right entry.
      EXPECT_EQ(found->id, c.id) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvend::tools
