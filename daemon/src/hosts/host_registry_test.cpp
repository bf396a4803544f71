/*
 * Checks the lease window and the choice of host on entries built by hand, then registration,
 * snapshots and streams through the registry of a test AppState. The first group passes its own
 * times and reach, so its results do not depend on the clock. The fixture group runs each registry
 * coroutine to its end before the next one starts. To set up queued calls or a snapshot it reads a
 * host's entry, edits the copy and puts it back.
 */
#include "daemon/src/hosts/host_registry.hpp"

#include <gtest/gtest.h>

#include "base/src/async/test_support.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/state_testing.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using store::testing::TempDir;

// Every field but the id and the lease time is fixed, which lets a later test compare a whole
// lease as JSON text. Without `leased_at` the call counts as never leased.
HostToolCallLease call(const std::string& id, std::optional<std::int64_t> leased_at = {}) {
  HostToolCallLease lease;
  lease.tool_call_id = id;
  lease.session_id = "s1";
  lease.connector_id = "client_host";
  lease.tool_name = "layout_inspect";
  lease.args = nlohmann::json::object();
  lease.requested_at_ms = 1;
  lease.leased_at_ms = leased_at;
  return lease;
}

// Joins id and lease time, as in "a@1000000", so one comparison covers which calls went out, their
// order and their new stamps; -1 would show a missing stamp.
std::vector<std::string> ids(const std::vector<HostToolCallLease>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    out.push_back(c.tool_call_id + "@" + std::to_string(c.leased_at_ms.value_or(-1)));
  return out;
}

TEST(LeaseTest, ACallIsHandedOutAgainOnlyAfterTheWindow) {
  EXPECT_EQ(lease_window_ms(30000), 15000);
  EXPECT_EQ(lease_window_ms(0), 1);
  EXPECT_EQ(lease_window_ms(1), 1);
  // Odd timeouts round down: 3 / 2 is 1.
  EXPECT_EQ(lease_window_ms(3), 1);
  EXPECT_EQ(lease_window_ms(UINT64_MAX), INT64_MAX);

  const std::int64_t t = 1'000'000;
  ClientHostEntry entry;
  entry.updated_at_ms = 5;
  // Three states at time t: a was never leased, b was leased just now, and c carries a stamp 10 ms
  // ahead.
  entry.pending_tool_calls = {call("a"), call("b", t), call("c", t + 10)};
  EXPECT_EQ(ids(lease_calls(entry, t, 15000)), (std::vector<std::string>{"a@1000000"}));
  EXPECT_EQ(entry.updated_at_ms, t);
  // One millisecond short: the leases of a and b are 14999 ms old, and c's is 14989.
  EXPECT_TRUE(lease_calls(entry, t + 14999, 15000).empty());
  EXPECT_EQ(entry.updated_at_ms, t) << "nothing leased, nothing touched";
  // a and b reach exactly 15000 ms and go out in queue order, while c is at 14990 and stays.
  EXPECT_EQ(ids(lease_calls(entry, t + 15000, 15000)),
            (std::vector<std::string>{"a@1015000", "b@1015000"}));
  // Now c is 15000 ms old, but a and b were stamped again 10 ms ago and stay out.
  EXPECT_EQ(ids(lease_calls(entry, t + 15010, 15000)), (std::vector<std::string>{"c@1015010"}));
  EXPECT_EQ(entry.pending_tool_calls.size(), 3u) << "leasing never dequeues";

  // A lease from the future (the clock went back) stays out; extreme stamps
  // do not overflow.
  ClientHostEntry odd;
  // The window of 1 ms shows that the future stamp is held back by its negative age, -100. The age
  // of the INT64_MIN stamp is larger than 64 bits can hold, yet must still count as old.
  odd.pending_tool_calls = {call("future", t + 100), call("ancient", INT64_MIN)};
  EXPECT_EQ(ids(lease_calls(odd, t, 1)), (std::vector<std::string>{"ancient@1000000"}));
}

ClientHostRegistration offering(std::vector<std::string> capabilities,
                                std::vector<records::Capability> custom = {}) {
  ClientHostRegistration r;
  r.device_label = "desk";
  r.capabilities = std::move(capabilities);
  // Left unset rather than empty when no custom capability is given, so these cases also cover a
  // host without the list.
  if (!custom.empty()) r.custom_capabilities = std::move(custom);
  return r;
}

records::Capability custom_capability(std::string id, std::string tool_name) {
  records::Capability c;
  c.id = std::move(id);
  c.tool_name = std::move(tool_name);
  return c;
}

TEST(HostChoiceTest, AHostOffersAToolByCustomCapabilityOrRegisteredName) {
  const struct {
    const char* what;
    ClientHostRegistration host;
    const char* tool;
    bool offers;
  } cases[] = {
      {"the tool name", offering({"widget_get_state"}), "widget_get_state", true},
      {"any frontend-local tool", offering({"frontend_local"}), "widget_get_state", true},
      {"underscores as dots", offering({"watchlist.add"}), "watchlist_add", true},
      {"every underscore is a dot", offering({"widget.get_state"}), "widget_get_state", false},
      {"custom tool name", offering({}, {custom_capability("desk.look", "desk_look")}), "desk_look",
       true},
      {"custom id", offering({}, {custom_capability("desk.look", "desk_look")}), "desk.look", true},
      {"custom ids are not dotted", offering({}, {custom_capability("desk.look", "x")}),
       "desk_look", false},
      {"nothing registered", offering({}), "widget_get_state", false},
  };
  // The two cases that fail mark the limits of the dot rule: it turns every underscore or none,
  // and it does not apply to custom ids.
  for (const auto& c : cases) {
    EXPECT_EQ(host_offers_tool(c.host, c.tool), c.offers) << c.what;
  }

  std::map<std::string, ClientHostEntry> hosts;
  auto offer = [&](const std::string& id, std::vector<std::string> names) {
    hosts[id].registration = std::make_shared<const ClientHostRegistration>(offering(names));
  };
  // Added out of order on purpose of the check below: the map sorts by id, so c comes last
  // although it was added before b.
  offer("a", {"watchlist.add"});
  offer("c", {"frontend_local"});
  offer("b", {"widget_get_state"});
  // No stream set and a bound of 0, but no entry has a fetch time either, so no host is reachable
  // and only the fallback order decides.
  const HostReach nobody;
  EXPECT_EQ(choose_client_host(hosts, "widget_get_state", nobody), "b")
      << "first offering, id order";
  // Both a, by the dotted name, and c, by "frontend_local", offer this tool; a comes first by id.
  EXPECT_EQ(choose_client_host(hosts, "watchlist_add", nobody), "a");
  // Only the "frontend_local" host takes a tool nobody named, so once c is erased below there is
  // no host left to choose.
  EXPECT_EQ(choose_client_host(hosts, "layout_inspect", nobody), "c");
  hosts.erase("c");
  EXPECT_EQ(choose_client_host(hosts, "layout_inspect", nobody), std::nullopt);
}

// Among the hosts offering a tool, one that can take the call now (its
// stream is followed, or it fetched its calls lately) comes before the
// first in id order.
TEST(HostChoiceTest, AHostThatFollowsOrFetchedLatelyIsPreferred) {
  std::map<std::string, ClientHostEntry> hosts;
  for (const char* id : {"a", "b", "c"}) {
    hosts[id].registration =
        std::make_shared<const ClientHostRegistration>(offering({"widget_get_state"}));
  }
  hosts["a"].fetched_at_ms = 999;  // fetched, but before the window
  hosts["c"].fetched_at_ms = 1000;
  // The followed id z is not registered, so it must not make any of the three hosts reachable.
  const std::set<std::string> none, b_follows = {"b"}, z_follows = {"z"};
  const struct {
    const char* what;
    HostReach reach;
    const char* chosen;
  } cases[] = {
      {"a fetch within the window", {&none, 1000}, "c"},
      {"a followed stream", {&b_follows, 1000}, "b"},
      {"nobody reachable: first in id order", {&z_follows, 1001}, "a"},
      {"a stale fetch counts once within", {&none, 0}, "a"},
  };
  // A bound of 1000 lets in c's fetch at 1000 but not a's at 999. When b is followed, both b and c
  // are reachable and b wins by id order. At 1001 neither fetch counts, so a is the fallback, and
  // at 0 a's old fetch is enough.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_client_host(hosts, "widget_get_state", c.reach), c.chosen) << c.what;
  }
}

// A client with two windows registers two hosts: a session's call goes to
// the host it was created with when that host offers the tool and can take
// the call now, else to the others as without one.
TEST(HostChoiceTest, TheSessionsOwnHostComesFirstWhenItCanTakeTheCall) {
  std::map<std::string, ClientHostEntry> hosts;
  auto offer = [&](const std::string& id, std::vector<std::string> names) {
    hosts[id].registration = std::make_shared<const ClientHostRegistration>(offering(names));
  };
  offer("a", {"widget_get_state"});
  offer("b", {"widget_get_state"});
  offer("c", {"widget_get_state"});
  offer("d", {"watchlist.add"});
  hosts["a"].fetched_at_ms = 1000;  // its window closed just now
  // d is followed in some cases although it lacks the tool, to show that being reachable does not
  // make up for not offering it.
  const std::set<std::string> none, b_follows = {"b"}, c_follows = {"c"}, d_follows = {"d"};
  const struct {
    const char* what;
    std::optional<std::string> own;
    HostReach reach;
    const char* chosen;
  } cases[] = {
      {"own host following, another reachable before it", "b", {&b_follows, 1000}, "b"},
      {"own host silent: the first reachable", "b", {&c_follows, 1001}, "c"},
      {"own host silent, a recent fetch reachable", "b", {&none, 1000}, "a"},
      {"own host not offering the tool", "d", {&d_follows, 1000}, "a"},
      {"own host not registered", "z", {&c_follows, 1001}, "c"},
      {"no own host", std::nullopt, {&b_follows, 1000}, "a"},
      {"nobody reachable: the own host, for its next connect or poll", "c", {&none, 1001}, "c"},
      {"nobody reachable, own host not offering: first in id order", "d", {&d_follows, 1001}, "a"},
  };
  // At a bound of 1000 host a is reachable by its fetch, so b winning shows that the own host is
  // tried before id order. At 1001 a drops out and only followed streams count, so c wins over the
  // silent b.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_client_host(hosts, "widget_get_state", c.reach, c.own), c.chosen) << c.what;
  }
  // Even a followed own host is not chosen when neither it nor any other host offers the tool.
  EXPECT_EQ(choose_client_host(hosts, "layout_inspect", {&b_follows, 0}, "b"), std::nullopt);
}

// Runs the registry inside a test AppState. Tests go through `run`, so each step has finished
// before the next begins.
struct ClientHostsTest : ::testing::Test {
  ClientHostsTest() : state(testing::make_test_state(tmp.path())) {}

  template <class T>
  T run(awaitable<T> task) {
    return async_test::run_with_deadline(rt, std::move(task));
  }
  // user_label stays unset, which the host rows show as null.
  ClientHostRegistration registration(std::string id) {
    ClientHostRegistration r;
    r.host_id = std::move(id);
    r.device_label = "laptop";
    r.capabilities = {"watchlist.add"};
    return r;
  }
  std::size_t host_channel_count() { return run(state.hosts->channel_count()); }
  // Changes the registered host's entry.
  template <class F>
  void change_entry(const std::string& id, F change) {
    // Reads, edits and writes back in two separate lock turns, so it suits only hosts that nothing
    // else is changing meanwhile.
    std::optional<ClientHostEntry> entry = run(state.hosts->host(id));
    ASSERT_TRUE(entry);
    change(*entry);
    run(state.hosts->put_host(id, std::move(*entry)));
  }

  // The order of these members matters: the constructor uses tmp's path to build the state, and
  // the state is destroyed before the runtime and the directory.
  TempDir tmp;
  Runtime rt{{.workers = 2}};
  AppState state;
};

// A restarted client registers again: its registration and snapshot start
// over, the calls it was handed stay, to be handed out again at once.
TEST_F(ClientHostsTest, BlankIdsGetAUuidAndReRegistrationKeepsTheQueuedCalls) {
  // The id holds a space, a tab and an ideographic space (U+3000), so trimming has to know more
  // than ASCII blanks for it to count as blank.
  std::string id = run(state.hosts->register_host(registration(" \t\u3000 "))).value();
  EXPECT_TRUE(is_uuid(id)) << id;
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << "lower case";
  // Trimming only decides whether an id is blank; it does not change the id that is stored.
  EXPECT_EQ(run(state.hosts->register_host(registration(" a "))), " a ");

  // Gives the entry one queued call and a snapshot, so the second registration has something to
  // keep and something to drop.
  change_entry(id, [](ClientHostEntry& entry) {
    entry.pending_tool_calls.push_back(call("c1", 5));
    entry.workspace_snapshot = records::WorkspaceSnapshot{};
  });
  std::vector<nlohmann::json> before = run(state.hosts->host_rows());
  ASSERT_EQ(before.size(), 2u);
  // The generated id differs from run to run, so the row is found by its id and not by its
  // position.
  nlohmann::json row = before[0]["host_id"] == id ? before[0] : before[1];
  EXPECT_EQ(row["pending_tool_call_count"], 1);
  EXPECT_EQ(row["has_snapshot"], true);
  EXPECT_EQ(row["user_label"], nullptr);

  ClientHostRegistration again = registration(id);
  again.user_label = "ann";
  EXPECT_EQ(run(state.hosts->register_host(again)), id);
  for (const nlohmann::json& r : run(state.hosts->host_rows())) {
    if (r["host_id"] != id) continue;
    EXPECT_EQ(r["pending_tool_call_count"], 1);
    // The new entry takes over only the queued calls, so the snapshot is gone until the client
    // sends another.
    EXPECT_EQ(r["has_snapshot"], false);
    EXPECT_EQ(r["user_label"], "ann");
    EXPECT_EQ(json::compact(r["capabilities"]), R"(["watchlist.add"])");
  }
  std::optional<std::vector<HostToolCallLease>> leased = run(state.hosts->lease(id));
  ASSERT_TRUE(leased);
  ASSERT_EQ(leased->size(), 1u) << "handed out again at once";
  EXPECT_EQ((*leased)[0].tool_call_id, "c1");
}

TEST_F(ClientHostsTest, TheRegistryHoldsAtMostItsBoundOfHostsAndHeldIdsRegisterAgain) {
  for (std::size_t i = 0; i < kMaxClientHosts; ++i) {
    ASSERT_TRUE(run(state.hosts->register_host(registration("h" + std::to_string(i)))));
  }
  EXPECT_EQ(run(state.hosts->register_host(registration("new"))), std::nullopt);
  // A blank id gets a fresh UUID, which is a new host as well, so the full registry refuses it
  // too.
  EXPECT_EQ(run(state.hosts->register_host(registration(""))), std::nullopt);
  EXPECT_FALSE(run(state.hosts->is_registered("new")));
  // A held id replaces its own entry, so it still registers and the count below stays at the
  // bound.
  EXPECT_EQ(run(state.hosts->register_host(registration("h3"))), "h3");
  EXPECT_EQ(run(state.hosts->host_rows()).size(), kMaxClientHosts);
}

TEST_F(ClientHostsTest, SnapshotsBelongToThePathsHost) {
  records::WorkspaceSnapshot snapshot;
  // Deliberately not the id used in the calls below, to show which of the two is stored.
  snapshot.host_id = "B";
  snapshot.active_surface = "chart";
  // A snapshot does not register its host: the lookup on the next line still reports A as unknown.
  EXPECT_FALSE(run(state.hosts->put_snapshot("A", snapshot)));
  EXPECT_FALSE(run(state.hosts->snapshot("A")).registered);

  run(state.hosts->register_host(registration("A")));
  // Known but without a snapshot, which the lookup keeps apart from the unknown host above.
  SnapshotLookup missing = run(state.hosts->snapshot("A"));
  EXPECT_TRUE(missing.registered);
  EXPECT_FALSE(missing.snapshot);

  EXPECT_TRUE(run(state.hosts->put_snapshot("A", snapshot)));
  SnapshotLookup found = run(state.hosts->snapshot("A"));
  ASSERT_TRUE(found.snapshot);
  EXPECT_EQ(found.snapshot->host_id, "A");
  EXPECT_EQ(found.snapshot->active_surface, "chart");
}

TEST_F(ClientHostsTest, StreamsOpenOnlyForRegisteredHostsAndLeaseWhatIsQueued) {
  EXPECT_FALSE(run(state.hosts->open_stream("nobody")));
  EXPECT_EQ(host_channel_count(), 0u) << "an unknown host gets no channel";

  run(state.hosts->register_host(registration("h1")));
  // Queued straight into the entry with no lease, so both calls are due when the stream opens.
  change_entry("h1", [](ClientHostEntry& entry) {
    entry.pending_tool_calls = {call("c1"), call("c2")};
  });
  std::optional<HostStreamStart> start = run(state.hosts->open_stream("h1"));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->leases.size(), 2u);
  EXPECT_EQ(host_channel_count(), 1u);
  JsonBroadcast sender = run(state.hosts->sender("h1"));
  // Only the stream held in `start` counts; taking a sender adds no receiver.
  EXPECT_EQ(sender.receiver_count(), 1u);
  // Within the window a poll hands out nothing more.
  std::optional<std::vector<HostToolCallLease>> polled = run(state.hosts->lease("h1"));
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->empty());
  EXPECT_FALSE(run(state.hosts->lease("nobody")));
  // Keys come out in alphabetical order, so the text can be compared whole, and this also shows
  // that `v`, `type` and `taken` are absent. The lease time comes from the real clock, so it is
  // read from the lease. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(json::compact(host_tool_call_poll_value(start->leases[0])),
            fmt::format(R"({{"args":{{}},"connector_id":"client_host","decision":"allow",)"
                        R"("execution_policy":"auto","leased_at_ms":{},"requested_at_ms":1,)"
                        R"("session_id":"s1","tool_call_id":"c1","tool_name":"layout_inspect"}})",
                        *start->leases[0].leased_at_ms));
}

// A host channel lives only while a stream listens on it: once the streams
// of a host are gone, the next lookup drops its channel, and a new stream
// gets a fresh one that its sender reaches.
TEST_F(ClientHostsTest, HostChannelsWithoutReceiversArePruned) {
  for (const char* id : {"h1", "h2", "h3"}) run(state.hosts->register_host(registration(id)));
  std::optional<HostStreamStart> h1 = run(state.hosts->open_stream("h1"));
  std::optional<HostStreamStart> h2 = run(state.hosts->open_stream("h2"));
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(host_channel_count(), 2u);

  // Resetting destroys the receivers but leaves the channels in the map; they go at the next
  // lookup, which is h3's stream opening.
  h1.reset();
  h2.reset();
  std::optional<HostStreamStart> h3 = run(state.hosts->open_stream("h3"));
  ASSERT_TRUE(h3);
  EXPECT_EQ(host_channel_count(), 1u) << "the idle channels of h1 and h2 are dropped";

  // h1's old channel was dropped, so this makes a new one, while h3's stays because its stream is
  // still held.
  std::optional<HostStreamStart> again = run(state.hosts->open_stream("h1"));
  ASSERT_TRUE(again);
  // This lookup prunes as well, but the open stream keeps h1's channel, so the sender and the
  // stream share it.
  JsonBroadcast sender = run(state.hosts->sender("h1"));
  // The return value is the number of receivers reached, here the one reopened stream.
  EXPECT_EQ(sender.send({{"tool_call_id", "c9"}}), 1u);
  std::optional<JsonBroadcast::Item> item = again->receiver.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<0>(*item)["tool_call_id"], "c9");
}

}  // namespace
}  // namespace korvend::daemon
