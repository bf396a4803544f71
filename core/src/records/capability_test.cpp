/*
 * Pins the JSON form of a capability in both directions: which texts read into which values, the
 * message, column and path of read failures, and the exact text written. The reading tests vary
 * one part of a fixed set of required members or spell out a text of their own, while the writing
 * tests build values and compare compact strings. One capability is also written and read back.
 * Two further enums are read here to check the same variant rules.
 */
#include "core/src/records/capability.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/json_writer.hpp"
#include "core/src/records/read_cases.hpp"

namespace korvend::records {
namespace {

using testing::expect_read_failures;

// Every required member, with one-letter values where an error position is
// checked against it.
const std::string kRequired =
    R"("id":"c","tool_name":"t","description":"d","schema":{"type":"object"},"risk":"read",)"
    R"("surface":["backend"],"execution_policy":"auto","execution_class":"gateway_owned",)"
    R"("connector_id":"k")";

// extra must be empty or start with a comma, since it is pasted straight after the last required
// member.
std::string capability_text(const std::string& extra = "") { return "{" + kRequired + extra + "}"; }

// An absent key and a null both give no display, while {} and [] give one that is present with its
// members empty. The array form fills members by position, so ["Quote"] sets display_name and
// leaves the other two at their defaults. Both forms may be mixed inside one list, as the
// parameters Symbol and Span show.
TEST(CapabilityTest, ReadsEveryDisplayForm) {
  const struct {
    std::string extra;
    std::optional<CapabilityDisplay> display;
  } cases[] = {
      {"", std::nullopt},
      {R"(,"display":null)", std::nullopt},
      {R"(,"display":{})", CapabilityDisplay{}},
      {R"(,"display":[])", CapabilityDisplay{}},
      {R"(,"display":["Quote"])", CapabilityDisplay{"Quote", "", {}}},
      {R"(,"display":{"risk_copy":"Reads prices","param_template":[)"
       R"({"label":"Symbol","json_path":"$.symbol","formatter":"symbol"},["Span","$.p","period"]]})",
       CapabilityDisplay{"",
                         "Reads prices",
                         {{"Symbol", "$.symbol", DisplayFormatter::kSymbol},
                          {"Span", "$.p", DisplayFormatter::kPeriod}}}},
      // Keys the record does not know are skipped, whatever their values.
      {R"(,"kind":{"deep":[1,{"x":null}]},"display":{"fourth":[1]})", CapabilityDisplay{}},
  };
  for (const auto& c : cases) {
    auto cap = json::read<Capability>(capability_text(c.extra));
    // The assertion ends the test at the first unreadable row, because the checks after it
    // dereference cap.
    ASSERT_TRUE(cap) << c.extra << ": " << cap.error().text();
    EXPECT_EQ(cap->display, c.display) << c.extra;
    EXPECT_EQ(cap->tool_name, "t");
    EXPECT_EQ(cap->description, "d");
    EXPECT_EQ(cap->connector_id, "k");
  }
}

TEST(CapabilityTest, ReadsEnumFormsSurfaceListsAndArrayForm) {
  // An enum may be a plain string or an object with the variant name as its key and null as its
  // value, so {"write":null} reads as kWrite.
  auto cap = json::read<Capability>(
      R"({"id":"c","tool_name":"t","description":"d","schema":null,"risk":{"write":null},)"
      R"("surface":["mcp","host","mcp"],"execution_policy":{"proposal_only":null},)"
      R"("execution_class":"untrusted_exec_denied","connector_id":"k"})");
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_TRUE(cap->schema.is_null());  // a present null is a schema value
  EXPECT_EQ(cap->risk, CapabilityRisk::kWrite);
  EXPECT_EQ(cap->surface,
            (std::vector<CapabilitySurface>{CapabilitySurface::kMcp, CapabilitySurface::kHost,
                                            CapabilitySurface::kMcp}));  // duplicates kept
  EXPECT_EQ(cap->execution_policy, ExecutionPolicy::kProposalOnly);
  EXPECT_EQ(cap->execution_class, ToolOwnershipClass::kUntrustedExecDenied);

  // Nine elements are enough for the ten members in array form, because display comes last and has
  // a default.
  auto empty =
      json::read<Capability>(R"(["c","t","d",{},"destructive",[],"deny","frontend_local","k"])");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->surface.empty());
  EXPECT_EQ(empty->risk, CapabilityRisk::kDestructive);
  EXPECT_EQ(empty->execution_class, ToolOwnershipClass::kFrontendLocal);
  EXPECT_EQ(empty->display, std::nullopt);
}

// Arrays of the wrong length fail in two ways: three elements are reported at the closing bracket,
// column 13, whereas with eleven the column, 58, is that of the extra element.
TEST(CapabilityTest, ReadingErrors) {
  // Each row holds the text, the message and the path to the failing value, which is empty when
  // the fault lies with the record itself. A missing member is reported at the closing brace,
  // column 26 in the first row, and the first one missing in declaration order is named. A
  // repeated key is reported where the key ends, column 14. A bad value is reported as it is
  // reached, so {"risk":"Write"} fails on the variant although id is absent too.
  expect_read_failures<Capability>({
      {R"({"id":"c","tool_name":"t"})", "missing field `description` at line 1 column 26", ""},
      {R"({"schema":1,"id":"c"})", "missing field `tool_name` at line 1 column 21", ""},
      {R"({"id":"c","id":"d"})", "duplicate field `id` at line 1 column 14", ""},
      {R"(["c","t","d"])",
       "invalid length 3, expected struct Capability with 10 elements at line 1 column 13", ""},
      {R"(["c","t","d",1,"read",[],"auto","gateway_owned","k",null,0])",
       "trailing characters at line 1 column 58", ""},
      {R"({"surface":"backend"})",
       "invalid type: string \"backend\", expected a sequence at line 1 column 20", "surface"},
      {R"({"surface":["backend","Mcp"]})",
       "unknown variant `Mcp`, expected one of `backend`, `frontend`, `connector`, `mcp`, `host` "
       "at line 1 column 27",
       "surface[1]"},
      {R"({"risk":"Write"})",
       "unknown variant `Write`, expected one of `read`, `write`, `local_ui`, `external_network`, "
       "`destructive`, `trading_denied` at line 1 column 15",
       "risk"},
      {R"({"risk":"admin"})",
       "unknown variant `admin`, expected one of `read`, `write`, `local_ui`, `external_network`, "
       "`destructive`, `trading_denied` at line 1 column 15",
       "risk"},
      {R"({"risk":{"write":true}})",
       "invalid type: boolean `true`, expected unit at line 1 column 21", "risk"},
      {R"({"execution_policy":"manual"})",
       "unknown variant `manual`, expected one of `auto`, `confirm`, `deny`, `proposal_only` at "
       "line 1 column 28",
       "execution_policy"},
      {R"({"execution_class":7})",
       "invalid type: integer `7`, expected string or map at line 1 column 20", "execution_class"},
      {R"({"display":"none"})",
       "invalid type: string \"none\", expected struct CapabilityDisplay at line 1 column 17",
       "display"},
      {R"({"display":{"param_template":[{"label":"l","json_path":"p"}]}})",
       "missing field `formatter` at line 1 column 59", "display.param_template[0]"},
      {R"({"display":{"param_template":[["l","p"]]}})",
       "invalid length 2, expected struct DisplayParam with 3 elements at line 1 column 39",
       "display.param_template[0]"},
      {R"({"display":{"param_template":[{"label":"l","json_path":"p","formatter":"bold"}]}})",
       "unknown variant `bold`, expected one of `raw`, `symbol`, `period` at line 1 column 77",
       "display.param_template[0].formatter"},
      {"5", "invalid type: integer `5`, expected struct Capability at line 1 column 1", ""},
  });
}

TEST(CapabilityTest, ClientHostEnumsFollowTheEnumRules) {
  auto status = json::read<ToolResultStatus>(R"("requires_client_host")");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ToolResultStatus::kRequiresClientHost);
  // The column counts the quotes as well, so "pending" ends at column 9.
  EXPECT_EQ(json::read<ToolResultStatus>(R"("pending")").error().text(),
            "unknown variant `pending`, expected one of `ok`, `error`, `denied`, "
            "`requires_client_host` at line 1 column 9");
  auto kind = json::read<MemoryKind>(R"({"procedural":null})");
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, MemoryKind::kProcedural);
  // Variant names are matched with their case, so Semantic is refused although semantic is known.
  EXPECT_EQ(json::read<MemoryKind>(R"("Semantic")").error().text(),
            "unknown variant `Semantic`, expected one of `episodic`, `semantic`, `procedural` at "
            "line 1 column 10");
}

TEST(CapabilityTest, ListIsWrittenWithSortedKeysAndDisplayOnlyWhenPresent) {
  // With an empty surface list and no display, this one shows that the first is still written as
  // [] while the second is dropped.
  Capability plain{"c1",
                   "quote",
                   "Get a quote",
                   {{"type", "object"}, {"properties", nlohmann::json::object()}},
                   CapabilityRisk::kTradingDenied,
                   {},
                   ExecutionPolicy::kConfirm,
                   ToolOwnershipClass::kConnectorOwned,
                   "market",
                   std::nullopt};
  Capability named = plain;
  named.id = "c2";
  named.surface = {CapabilitySurface::kFrontend, CapabilitySurface::kConnector};
  named.display = CapabilityDisplay{"Quote", "", {}};
  // Keys come out in alphabetical order and not in member order: connector_id is first although it
  // is declared near the end, and display falls between description and execution_class.
  EXPECT_EQ(json::compact(capabilities_to_value({plain, named})),
            R"([{"connector_id":"market","description":"Get a quote",)"
            R"("execution_class":"connector_owned","execution_policy":"confirm","id":"c1",)"
            R"("risk":"trading_denied","schema":{"properties":{},"type":"object"},"surface":[],)"
            R"("tool_name":"quote"},)"
            R"({"connector_id":"market","description":"Get a quote","display":{"display_name":)"
            R"("Quote"},"execution_class":"connector_owned","execution_policy":"confirm",)"
            R"("id":"c2","risk":"trading_denied","schema":{"properties":{},"type":"object"},)"
            R"("surface":["frontend","connector"],"tool_name":"quote"}])");
  // An empty list must still be written as an array and not as null.
  EXPECT_EQ(json::compact(capabilities_to_value({})), "[]");

  // What is written reads back as the same capability.
  auto back = json::from_value<Capability>(capabilities_to_value({named})[0]);
  ASSERT_TRUE(back) << back.error().text();
  // Equality also covers the display members that were left out, since reading gives them their
  // empty defaults again.
  EXPECT_EQ(*back, named);
}

TEST(CapabilityTest, DisplayLeavesOutEmptyMembers) {
  // Emptiness is judged per member of the display. A list with one blank parameter is not empty,
  // so param_template is still written in the last row.
  const struct {
    CapabilityDisplay display;
    std::string written;
  } cases[] = {
      {{}, "{}"},
      {{"", "May place orders", {}}, R"({"risk_copy":"May place orders"})"},
      {{"Quote", "", {{"Symbol", "$.symbol", DisplayFormatter::kRaw}}},
       R"({"display_name":"Quote","param_template":[{"formatter":"raw","json_path":"$.symbol",)"
       R"("label":"Symbol"}]})"},
      // A parameter always has all three keys, even empty ones.
      {{"", "", {{"", "", DisplayFormatter::kPeriod}}},
       R"({"param_template":[{"formatter":"period","json_path":"","label":""}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::compact(capability_display_to_value(c.display)), c.written);
  }
}

}  // namespace
}  // namespace korvend::records
