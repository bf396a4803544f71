#include "daemon/src/tools/catalog.hpp"

#include <gtest/gtest.h>

#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/state_testing.hpp"

namespace korvend::daemon {
namespace {

// The planner sees these texts: they are checked byte for byte.
TEST(CatalogTest, WithoutHostsOrPluginsTheCatalogIsTheTwoBuiltIns) {
  store::testing::TempDir tmp;
  Runtime rt({.workers = 1});
  AppState state = testing::make_test_state(tmp.path());
  CapabilityCatalog catalog = async_test::run_with_deadline(rt, list_capabilities(state));
  EXPECT_EQ(catalog.connector_error, std::nullopt);
  EXPECT_EQ(
      json::compact(records::capabilities_to_value(catalog.capabilities)),
      R"([{"connector_id":"client_host","description":"Fetch a bounded client-host workspace )"
      R"(context section by refId and optional paths.","execution_class":"frontend_local",)"
      R"("execution_policy":"auto","id":"workspace.fetchContextRef","risk":"read","schema":)"
      R"({"additionalProperties":false,"properties":{"paths":{"description":"Optional )"
      R"(host-owned snapshot paths to fetch.","items":{"type":"string"},"type":"array"},)"
      R"("refId":{"description":"Context ref id from workspace.refs, for example )"
      R"(workspace.summary.workspace.","type":"string"}},"required":["refId"],"type":"object"},)"
      R"("surface":["host","frontend"],"tool_name":"workspace_fetchContextRef"},)"
      R"({"connector_id":"memory","description":"Search local Korvend memory by query, )"
      R"(namespace, and tags.","execution_class":"connector_owned","execution_policy":"auto",)"
      R"("id":"memory.search","risk":"read","schema":{"additionalProperties":false,)"
      R"("properties":{"limit":{"description":"Maximum number of hits.","maximum":50,)"
      R"("minimum":1,"type":"integer"},"namespace":{"description":"Optional memory namespace. )"
      R"(Defaults to all namespaces when omitted.","type":"string"},"query":{"description":)"
      R"("Search query.","type":"string"},"tags":{"description":"Optional tags that every hit )"
      R"(must include.","items":{"type":"string"},"type":"array"}},"required":["query"],)"
      R"("type":"object"},"surface":["backend","connector"],"tool_name":"memory_search"}])");
}

}  // namespace
}  // namespace korvend::daemon
