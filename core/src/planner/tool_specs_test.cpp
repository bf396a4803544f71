/*
 * Compares the complete JSON of both definition styles with values written out by hand, then
 * checks that capabilities sharing a tool name stay apart. Each test makes the name map from the
 * same list it passes on, as the builders require. Descriptions carry the capability's id, so a
 * definition paired with the wrong capability shows up.
 */
#include "core/src/planner/tool_specs.hpp"

#include <gtest/gtest.h>

namespace korvend::planner {
namespace {

using Json = nlohmann::json;
using records::Capability;

Capability schema_cap(std::string connector, std::string tool, std::string id, Json schema) {
  Capability c;
  c.connector_id = std::move(connector);
  c.tool_name = std::move(tool);
  c.id = std::move(id);
  c.description = "d:" + c.id;
  c.schema = std::move(schema);
  return c;
}

const Json kObjectSchema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
// What a null schema and an array schema are both expected to become; kObjectSchema is expected to
// come through unchanged.
const Json kEmptySchema = {{"type", "object"}, {"properties", Json::object()}};

TEST(ToolSpecsTest, BothStyles) {
  // The list runs against the sort order on purpose, so sorted output and list order cannot be
  // confused.
  std::vector<Capability> caps = {schema_cap("b", "orders.place", "1", kObjectSchema),
                                  schema_cap("a", "zeta", "2", nullptr),
                                  schema_cap("a", "alpha", "3", Json::array())};
  ToolNameMap names = sanitize_planner_tool_names(caps);

  Json openai = openai_tool_specs(caps, names);
  Json want_openai = Json::array();
  // Connector "a" comes before "b", and within "a" the tool "alpha" before "zeta", which gives the
  // ids 3, 2, 1.
  for (auto [id, name, schema] :
       {std::tuple{"3", "alpha", kEmptySchema}, std::tuple{"2", "zeta", kEmptySchema},
        std::tuple{"1", "orders_place", kObjectSchema}}) {
    want_openai.push_back(
        {{"type", "function"},
         {"function",
          {{"name", name}, {"description", std::string("d:") + id}, {"parameters", schema}}}});
  }
  EXPECT_EQ(openai, want_openai);

  Json anthropic = anthropic_tool_specs(caps, names);
  // Here the ids stay 1, 2, 3, and the cache mark sits on the last entry alone.
  Json want_anthropic = Json::array(
      {{{"name", "orders_place"}, {"description", "d:1"}, {"input_schema", kObjectSchema}},
       {{"name", "zeta"}, {"description", "d:2"}, {"input_schema", kEmptySchema}},
       {{"name", "alpha"},
        {"description", "d:3"},
        {"input_schema", kEmptySchema},
        {"cache_control", {{"type", "ephemeral"}}}}});
  EXPECT_EQ(anthropic, want_anthropic);

  // No capabilities must give an empty array, not null, and no cache mark.
  EXPECT_EQ(anthropic_tool_specs({}, ToolNameMap()), Json::array());
  EXPECT_EQ(openai_tool_specs({}, ToolNameMap()), Json::array());
}

TEST(ToolSpecsTest, ToolsSharingANameGetADefinitionEach) {
  // Both tools clean to "search", so the second one added gets "search_2".
  std::vector<Capability> caps = {schema_cap("c1", "search", "1", nullptr),
                                  schema_cap("c2", "search", "2", nullptr)};
  ToolNameMap names = sanitize_planner_tool_names(caps);
  Json anthropic = anthropic_tool_specs(caps, names);
  EXPECT_EQ(anthropic[0]["name"], "search");
  EXPECT_EQ(anthropic[1]["name"], "search_2");
  // Sorting by connector keeps c1 before c2, so the names fall in the same places as in the list.
  Json openai = openai_tool_specs(caps, names);
  EXPECT_EQ(openai[0]["function"]["name"], "search");
  EXPECT_EQ(openai[1]["function"]["name"], "search_2");
  EXPECT_EQ(names.tool_name_for("search_2"), "search");
}

}  // namespace
}  // namespace korvend::planner
