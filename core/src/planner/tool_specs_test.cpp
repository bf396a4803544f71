#include "core/src/planner/tool_specs.hpp"

#include <gtest/gtest.h>

namespace korvend::planner {
namespace {

using nlohmann::json;
using records::Capability;

Capability cap(std::string connector, std::string tool, std::string id, json schema) {
  Capability c;
  c.connector_id = std::move(connector);
  c.tool_name = std::move(tool);
  c.id = std::move(id);
  c.description = "d:" + c.id;
  c.schema = std::move(schema);
  return c;
}

const json kObjectSchema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
const json kEmptySchema = {{"type", "object"}, {"properties", json::object()}};

TEST(ToolSpecsTest, BothStyles) {
  std::vector<Capability> caps = {cap("b", "orders.place", "1", kObjectSchema),
                                  cap("a", "zeta", "2", nullptr),
                                  cap("a", "alpha", "3", json::array())};
  ToolNameMap names = sanitize_planner_tool_names(caps);

  json openai = openai_tool_specs(caps, names);
  json want_openai = json::array();
  for (auto [id, name, schema] :
       {std::tuple{"3", "alpha", kEmptySchema}, std::tuple{"2", "zeta", kEmptySchema},
        std::tuple{"1", "orders_place", kObjectSchema}}) {
    want_openai.push_back(
        {{"type", "function"},
         {"function",
          {{"name", name}, {"description", std::string("d:") + id}, {"parameters", schema}}}});
  }
  EXPECT_EQ(openai, want_openai);

  json anthropic = anthropic_tool_specs(caps, names);
  json want_anthropic = json::array(
      {{{"name", "orders_place"}, {"description", "d:1"}, {"input_schema", kObjectSchema}},
       {{"name", "zeta"}, {"description", "d:2"}, {"input_schema", kEmptySchema}},
       {{"name", "alpha"},
        {"description", "d:3"},
        {"input_schema", kEmptySchema},
        {"cache_control", {{"type", "ephemeral"}}}}});
  EXPECT_EQ(anthropic, want_anthropic);

  EXPECT_EQ(anthropic_tool_specs({}, ToolNameMap()), json::array());
  EXPECT_EQ(openai_tool_specs({}, ToolNameMap()), json::array());
}

TEST(ToolSpecsTest, ToolsSharingANameGetADefinitionEach) {
  std::vector<Capability> caps = {cap("c1", "search", "1", nullptr),
                                  cap("c2", "search", "2", nullptr)};
  ToolNameMap names = sanitize_planner_tool_names(caps);
  json anthropic = anthropic_tool_specs(caps, names);
  EXPECT_EQ(anthropic[0]["name"], "search");
  EXPECT_EQ(anthropic[1]["name"], "search_2");
  json openai = openai_tool_specs(caps, names);
  EXPECT_EQ(openai[0]["function"]["name"], "search");
  EXPECT_EQ(openai[1]["function"]["name"], "search_2");
  EXPECT_EQ(names.tool_name_for("search_2"), "search");
}

}  // namespace
}  // namespace korvend::planner
