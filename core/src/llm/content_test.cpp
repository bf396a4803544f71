/*
 * Checks the JSON text helpers on mixed valid and malformed parts, together with the default that
 * replaces an unusable tool input schema.
 */
#include "core/src/llm/content.hpp"

#include <gtest/gtest.h>

#include "core/src/records/capability.hpp"

namespace korvend::llm {
namespace {

using records::normalize_input_schema;

TEST(ModelUtilsTest, ContentAndSchemaHelpers) {
  // Null and an array are replaced by an empty object schema, but an object is kept as it is, even
  // without a "type".
  EXPECT_EQ(normalize_input_schema(nullptr),
            nlohmann::json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(normalize_input_schema(nlohmann::json::array()),
            nlohmann::json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(normalize_input_schema(nlohmann::json::object()), nlohmann::json::object());
  // The parts give "a", nothing, "b" and "c"; the last falls back to "delta" because its "text" is
  // a number.
  auto content =
      nlohmann::json::parse(R"([{"text":"a"},{"x":1},{"delta":"b"},{"text":5,"delta":"c"}])");
  EXPECT_EQ(join_content_text(content), "abc");
  EXPECT_EQ(collect_message_content_texts({nlohmann::json::parse(R"({"content":[{"text":"t"}]})"),
                                           nlohmann::json::parse(R"({"content":"s"})")}),
            std::vector<std::string>{"t"});
  auto blocks = nlohmann::json::parse(R"([{"type":"tool_use"},{"type":"text","text":"x"}])");
  // Must be fatal, since the next line dereferences the pointer.
  ASSERT_NE(first_text_block(blocks), nullptr);
  EXPECT_EQ((*first_text_block(blocks))["text"], "x");
}

}  // namespace
}  // namespace korvend::llm
