/*
 * Pins the verdicts and full error texts of check_tool_args, both for schemas it checks by hand
 * and for those it passes to the JSON Schema validator. Tables of schema, arguments and expected
 * result run through expect_results, which checks each row twice and then compares the inputs with
 * copies. The tests on threads and on long strings call the check directly, as they need one
 * shared schema or strings built at run time. Texts are compared whole, so a change of wording, in
 * the validator library too, shows up here.
 */
#include "core/src/planner/tool_args_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvend::planner {
namespace {

using Json = nlohmann::json;

// One table row. Both inputs are JSON text, so a row can hold any JSON value at the top level; a
// string needs its own quotes, as in "\"q\"".
struct Case {
  std::string schema;
  std::string args;
  // nullopt when the arguments pass, otherwise the complete error text.
  std::optional<std::string> result;
};

// A failed row does not stop the rows after it, and the message names its schema and arguments
// because all rows fail at the same source line. A row with malformed JSON is different: parse
// throws and ends the test.
void expect_results(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    Json schema = Json::parse(c.schema);
    Json args = Json::parse(c.args);
    // Copied before the first call, so a change made by either call would be noticed.
    Json schema_before = schema;
    Json args_before = args;
    EXPECT_EQ(check_tool_args(schema, args), c.result) << c.schema << " with " << c.args;
    // Checked again, against what was derived of the schema the first time.
    EXPECT_EQ(check_tool_args(schema, args), c.result) << c.schema << " with " << c.args;
    EXPECT_EQ(schema, schema_before);
    EXPECT_EQ(args, args_before);
  }
}

// Holds only hand-checked keywords, so its rows get the short messages. With a minimum of 2, "a"
// fails and "ab" passes.
constexpr char kQuery[] =
    R"({"type":"object","required":["q"],"properties":{"q":{"type":"string","minLength":2}}})";

// Covers the rules on the arguments as a whole. In the first row with additionalProperties, c is
// written before b, yet b is reported, since members iterate sorted by name. A required entry of 5
// asks for the empty name: {"a":1} lacks it and {"":1} has it. At the end, the schema {} still
// wants an object and refuses 7, while the schemas [] and "object" are no objects themselves and
// let 7 pass.
TEST(ToolArgsCheckTest, HandCheckedObjectRules) {
  expect_results({
      {kQuery, "{}", "missing required arg 'q'"},
      {kQuery, R"({"q":"a"})", "arg 'q': length 1 is below minLength 2"},
      {kQuery, R"({"q":"ab"})", std::nullopt},
      {kQuery, "null", "args must be an object (received null)"},
      {R"({"type":"object","properties":{"q":{"type":"string"}}})", "null", std::nullopt},
      {R"({"type":"object","required":[]})", "null", std::nullopt},
      {kQuery, R"("q")", "args must be an object, got string"},
      {kQuery, "[1]", "args must be an object, got array"},
      {kQuery, "true", "args must be an object, got boolean"},
      {kQuery, "1.5", "args must be an object, got number"},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{}}})",
       R"({"c":2,"b":1})", "unexpected arg 'b' (additionalProperties: false)"},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{}}})", R"({"a":1})",
       std::nullopt},
      // Without `properties` nothing is unexpected.
      {R"({"type":"object","additionalProperties":false})", R"({"b":1})", std::nullopt},
      // Only the boolean false forbids extra arguments.
      {R"({"additionalProperties":0,"properties":{}})", R"({"b":1})", std::nullopt},
      // Required names are tested in array order, before extra arguments.
      {R"({"required":["b","a"],"additionalProperties":false,"properties":{"a":{}}})", R"({"z":1})",
       "missing required arg 'b'"},
      // Present but null: required is satisfied and no property rule applies.
      {R"({"required":["q"],"properties":{"q":{"type":"string","minLength":5}}})", R"({"q":null})",
       std::nullopt},
      {R"({"required":[5]})", R"({"a":1})", "missing required arg ''"},
      {R"({"required":[5]})", R"({"":1})", std::nullopt},
      {R"({"required":"q"})", "{}", std::nullopt},
      {R"({"type":"string","required":["q"]})", "null", std::nullopt},
      {R"({"type":"string"})", "[1,2]", std::nullopt},
      {R"({"type":5,"required":["q"]})", "{}", "missing required arg 'q'"},
      {R"({})", "7", "args must be an object, got number"},
      {"[]", "7", std::nullopt},
      {R"("object")", "7", std::nullopt},
  });
}

TEST(ToolArgsCheckTest, HandCheckedPropertyRules) {
  // The rows include 18446744073709551615, the largest unsigned 64-bit value, which must still
  // count as an integer.
  constexpr char kN[] = R"({"properties":{"n":{"type":"integer"}}})";
  // Mixes strings and a number: 1.0 is accepted as equal to 1, but the failure text lists the two
  // strings only.
  constexpr char kSide[] = R"({"properties":{"side":{"enum":["buy","sell",1]}}})";
  // Two characters of three bytes each fit this limit, and three of them fail with length 3;
  // counting bytes would refuse both.
  constexpr char kName[] = R"({"properties":{"name":{"maxLength":2}}})";
  // The object sent for `side` is printed with its members sorted, because the message is written
  // from the parsed value and not from the input text. A minLength of 2.0 and a maxLength of -1
  // set no limit, and a minLength of 2 leaves the number 5 alone. An empty enum accepts nothing,
  // while an enum that is not an array is ignored.
  expect_results({
      {kN, R"({"n":3})", std::nullopt},
      {kN, R"({"n":3.0})", std::nullopt},
      {kN, R"({"n":-3})", std::nullopt},
      {kN, R"({"n":18446744073709551615})", std::nullopt},
      {kN, R"({"n":3.5})", "arg 'n': expected type integer, got number"},
      {kN, R"({"n":"3"})", "arg 'n': expected type integer, got string"},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":3})", std::nullopt},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":true})",
       "arg 'n': expected type number, got boolean"},
      {R"({"properties":{"b":{"type":"boolean"}}})", R"({"b":0})",
       "arg 'b': expected type boolean, got number"},
      {R"({"properties":{"a":{"type":"array"}}})", R"({"a":{}})",
       "arg 'a': expected type array, got object"},
      {R"({"properties":{"o":{"type":"object"}}})", R"({"o":[]})",
       "arg 'o': expected type object, got array"},
      {R"({"properties":{"s":{"type":"null"}}})", R"({"s":1})",
       "arg 's': expected type null, got number"},
      {R"({"properties":{"s":{"type":"date"}}})", R"({"s":1})", std::nullopt},
      {R"({"properties":{"s":{"type":["string"]}}})", R"({"s":1})", std::nullopt},
      {kSide, R"({"side":"hold"})", R"(arg 'side': value "hold" not in enum [buy, sell])"},
      {kSide, R"({"side":1.0})", std::nullopt},
      {kSide, R"({"side":{"b":[1],"a":2}})",
       R"(arg 'side': value {"a":2,"b":[1]} not in enum [buy, sell])"},
      {R"({"properties":{"x":{"enum":[]}}})", R"({"x":"a"})",
       "arg 'x': value \"a\" not in enum []"},
      {R"({"properties":{"x":{"enum":"a"}}})", R"({"x":"b"})", std::nullopt},
      {kName, "{\"name\":\"\xE6\x97\xA5\xE6\x9C\xAC\"}", std::nullopt},
      {kName, "{\"name\":\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\"}",
       "arg 'name': length 3 exceeds maxLength 2"},
      {R"({"properties":{"s":{"minLength":2,"maxLength":1}}})", R"({"s":"a"})",
       "arg 's': length 1 is below minLength 2"},
      {R"({"properties":{"s":{"minLength":2.0,"maxLength":-1}}})", R"({"s":"a"})", std::nullopt},
      {R"({"properties":{"s":{"minLength":2}}})", R"({"s":5})", std::nullopt},
      // Type is checked before enum, enum before length; properties in byte order.
      {R"({"properties":{"b":{"type":"string"},"a":{"enum":["x"],"type":"string"}}})",
       R"({"a":"y","b":1})", R"(arg 'a': value "y" not in enum [x])"},
      {R"({"properties":{"s":{"type":"string","enum":["abc"],"maxLength":1}}})", R"({"s":1})",
       "arg 's': expected type string, got number"},
      // Property schemas that are not objects are ignored.
      {R"({"properties":{"s":true,"t":"string"}})", R"({"s":1,"t":2})", std::nullopt},
  });
}

// The message style shows which path ran: the validator gives the place of each failure within the
// value, puts the inner failure before the outer one it causes, and joins them with "; ".
TEST(ToolArgsCheckTest, OtherKeywordsGoToTheValidator) {
  // The top-level `description` alone moves this schema to the validator; its other keywords could
  // be checked by hand.
  constexpr char kDescribed[] = R"({"description":"quote","type":"object","required":["q"],)"
                                R"("properties":{"q":{"type":"string"},"n":{"type":"integer"}}})";
  // {"n":3.5} breaks two rules and both are reported, where the hand path would stop at the first.
  // The schema with an array as `properties` has no unlisted keyword and still lands here, because
  // the hand path needs an object there. An unusable schema, such as one with the pattern "(",
  // comes back as an "invalid schema" text and not as an exception.
  expect_results({
      {kDescribed, R"({"q":"a"})", std::nullopt},
      {kDescribed, R"({"n":3.5})",
       "<root>[n]: Value type not permitted by 'type' constraint.; <root>: Failed to validate "
       "against schema associated with property name 'n'.; <root>: Missing required property "
       "'q'."},
      // A property keyword outside the hand-checked set also moves the whole schema.
      {R"({"properties":{"q":{"type":"string","pattern":"^a"}}})", R"({"q":"ba"})",
       "<root>[q]: Failed to match regex specified by 'pattern' constraint.; <root>: Failed to "
       "validate against schema associated with property name 'q'."},
      {R"({"properties":[]})", "{}", "invalid schema: JSON value is not an object."},
      {R"({"items":{"type":"string"}})", R"([1])",
       "<root>[0]: Value type not permitted by 'type' constraint.; <root>: Failed to validate "
       "item #0 in array."},
      {R"({"type":"object","properties":{"q":{"type":"foo"}},"title":"t"})", R"({"q":1})",
       "invalid schema: Unrecognised JSON type name 'foo'"},
      {R"({"properties":{"q":{"pattern":"("}}})", R"({"q":"a"})",
       "invalid schema: Mismatched '(' and ')' in regular expression"},
      {R"({"not":{}})", "1",
       "<root>: Target should not validate against schema specified in 'not' constraint."},
  });
}

// A schema is parsed once and then shared: threads checking against it at
// the same time each get the verdict of their own arguments.
TEST(ToolArgsCheckTest, OneSchemaCheckedFromManyThreadsAtOnce) {
  // The `description` selects the validator, as the hand path derives nothing from a schema that
  // threads could share.
  const Json schema = Json::parse(R"({"description":"d","type":"object","required":["q"],)"
                                  R"("properties":{"q":{"type":"string","minLength":2}}})");
  const Json good = Json::parse(R"({"q":"ab"})");
  const Json bad = Json::parse(R"({"q":"a"})");
  // Computed on this thread first, so the expected text comes from a check without concurrency.
  const std::optional<std::string> bad_result = check_tool_args(schema, bad);
  ASSERT_TRUE(bad_result);
  // Atomic because eight threads may add to it. The single comparison at the end reports one total
  // in place of up to 1600 separate failures.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it; the other locals are taken by reference
    // and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Neighbouring threads send opposite arguments: at i = 0 thread 0 sends the good ones and
        // thread 1 the bad ones. A verdict that slipped from one thread to another would therefore
        // be counted.
        bool use_good = (i + t) % 2 == 0;
        std::optional<std::string> result = check_tool_args(schema, use_good ? good : bad);
        if (result != (use_good ? std::nullopt : bad_result)) ++wrong;
      }
    });
  }
  // The count is final only after every join, and destroying a thread that was not joined would
  // end the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The same limit of 5 is written in the form of each draft and must give the same verdict and
// text, so 5 itself fails while 4 and 4.5 pass.
TEST(ToolArgsCheckTest, DraftChosenBySchemaMember) {
  // Draft 4 writes an exclusive maximum as a flag; drafts 6 and 7 as a number.
  constexpr char kDraft4[] =
      R"({"$schema":"http://json-schema.org/draft-04/schema#","maximum":5,"exclusiveMaximum":true})";
  constexpr char kDraft6[] =
      R"({"$schema":"http://json-schema.org/draft-06/schema#","exclusiveMaximum":5})";
  constexpr char kDraft7[] =
      R"({"$schema":"http://json-schema.org/draft-07/schema#","exclusiveMaximum":5})";
  // Without `$schema` the numeric form works and the flag form is an invalid schema, so the
  // default reads the keyword as drafts 6 and 7 do.
  expect_results({
      {kDraft4, "4", std::nullopt},
      {kDraft4, "5", "<root>: Expected number less than 5.000000"},
      {kDraft6, "5", "<root>: Expected number less than 5.000000"},
      {kDraft7, "4.5", std::nullopt},
      {R"({"exclusiveMaximum":5})", "5", "<root>: Expected number less than 5.000000"},
      {R"({"maximum":5,"exclusiveMaximum":true})", "5",
       "invalid schema: Expected numeric value for exclusiveMaximum constraint."},
  });
}

// A reference that returns to its own schema while still on the same value would be followed
// without end, so it has to be answered with an error text. A step through `properties` or `items`
// moves on to a part of the value, and that recursion ends where the value does.
TEST(ToolArgsCheckTest, ReferencesThatWouldRecurseForeverAreRefused) {
  constexpr char kLoop[] =
      "invalid schema: $ref leads back to the same schema without descending into the value";
  // A node holds a list of nodes, so each turn of the reference goes one array deeper into the
  // arguments.
  constexpr char kTree[] =
      R"({"definitions":{"node":{"type":"object","properties":{"children":{"type":"array",)"
      R"("items":{"$ref":"#/definitions/node"}}}}},"$ref":"#/definitions/node"})";
  // The loops run directly, through allOf, through a definition naming itself, between two
  // definitions by way of not and anyOf, and through an escaped name. In that last one `~0` means
  // `~`, `~1` means `/` and `%7E` is `~` again, so both spellings point at `a~/b`. The loop under
  // `x` is reported for {} as well, where x is absent, so finding it does not depend on the
  // arguments reaching it.
  expect_results({
      {R"({"$ref":"#"})", "{}", kLoop},
      {R"({"allOf":[{"$ref":"#"}]})", "{}", kLoop},
      {R"({"definitions":{"a":{"$ref":"#/definitions/a"}},"$ref":"#/definitions/a"})", "{}", kLoop},
      {R"({"properties":{"x":{"$ref":"#/definitions/a"}},"definitions":{"a":{"not":{"$ref":)"
       R"("#/definitions/b"}},"b":{"anyOf":[{"$ref":"#/definitions/a"}]}}})",
       "{}", kLoop},
      {R"({"definitions":{"a~/b":{"$ref":"#/definitions/a~0~1b"}},"$ref":"#/definitions/a%7E0~1b"})",
       "{}", kLoop},
      {R"({"$id":"http://x/s.json","$ref":"s.json#"})", "{}",
       "invalid schema: $ref s.json# does not point into the schema"},
      // Recursion that descends into the value is fine.
      {kTree, R"({"children":[{"children":[]}]})", std::nullopt},
      {kTree, R"({"children":[{"children":5}]})",
       "<root>[children][0][children]: Value type not permitted by 'type' constraint.; "
       "<root>[children][0]: Failed to validate against schema associated with property name "
       "'children'.; <root>[children]: Failed to validate item #0 in array.; <root>: Failed to "
       "validate against schema associated with property name 'children'."},
      {R"({"$ref":"#/nope"})", "{}",
       "invalid schema: Expected reference token to identify an element in the current object; "
       "actual token: nope"},
  });
}

// Deep matching must give a true verdict up to a length limit, and beyond the limit a refusal that
// names it.
TEST(ToolArgsCheckTest, LongStringsUnderPatternsNeitherCrashNorPassUnchecked) {
  Json schema = Json::parse(R"({"properties":{"q":{"type":"string","pattern":"^(a|b)*$"}}})");
  // Far beyond what the matcher's recursion fits into an ordinary thread stack.
  Json args = {{"q", std::string(100000, 'a')}};
  // 100000 bytes lie below the limit of 258048 and consist of allowed letters, so this is a real
  // match.
  EXPECT_EQ(check_tool_args(schema, args), std::nullopt);
  // The only wrong character is the last one, so a matcher that gave up early and let the string
  // pass would be noticed.
  args["q"] = std::string(100000, 'a') + "c";
  EXPECT_EQ(check_tool_args(schema, args),
            "<root>[q]: Failed to match regex specified by 'pattern' constraint.; <root>: Failed "
            "to validate against schema associated with property name 'q'.");
  // These letters would all match, but 300000 bytes are over the limit. The expected result is an
  // error, since a pass would claim a check that was not made.
  args["q"] = std::string(300000, 'a');
  EXPECT_EQ(check_tool_args(schema, args),
            "args too long to check: a string of 300000 bytes exceeds the 258048 bytes this "
            "schema's patterns can be checked on");
}

}  // namespace
}  // namespace korvend::planner
