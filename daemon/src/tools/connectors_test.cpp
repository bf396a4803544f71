#include "daemon/src/tools/connectors.hpp"

#include <gtest/gtest.h>

#include "base/src/async/test_support.hpp"
#include "daemon/src/state_testing.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;

// Listing plugin connectors starts and asks their servers, which may take
// long: the host registry must be free meanwhile, or host registration and
// host calls would wait for the slowest server.
TEST(ConnectorsTest, PluginConnectorsAreListedWithTheHostRegistryReleased) {
  store::testing::TempDir tmp;
  Runtime rt({.workers = 1});
  AppState state = testing::make_test_state(tmp.path());
  ClientHostEntry desk;
  ClientHostRegistration registration;
  registration.host_id = "desk";
  desk.registration = std::make_shared<const ClientHostRegistration>(std::move(registration));
  async_test::run_with_deadline(rt, state.hosts->put_host("desk", std::move(desk)));

  bool registry_free = false;
  PluginConnectorLister plugins =
      [&](const AppState& s) -> awaitable<std::vector<ConnectorStatus>> {
    // Were the host map held by the listing, this wait would never end.
    registry_free = co_await s.hosts->any_registered();
    co_return std::vector<ConnectorStatus>{{"mcp_p_s", "P / s", "degraded", "spawn failed"}};
  };
  std::vector<ConnectorStatus> rows =
      async_test::run_with_deadline(rt, list_connectors(state, plugins));
  EXPECT_TRUE(registry_free);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(connector_status_to_value(rows[0]),
            nlohmann::json({{"id", "client_host"},
                            {"message", "Client host bridge connected"},
                            {"name", "Client Host"},
                            {"status", "ok"}}));
  EXPECT_EQ(rows[1].id, "memory");
  EXPECT_EQ(rows[2].id, "mcp_p_s");
}

}  // namespace
}  // namespace korvend::daemon
