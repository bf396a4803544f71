/*
 * Defines small records, enums and tagged unions and runs them through the JSON reader and writer,
 * checking values, exact error texts, paths and error kinds. A type is described by a constexpr
 * json_enum, json_record or json_union function taking its Tag, or by its own json_read and
 * json_write pair. JSON text enters through read and parsed values through from_value, while
 * to_ordered and to_value produce output. Most failure cases are tables passed to expect_errors.
 * Declaration order matters: it fixes array positions, the missing field that is named first, and
 * the order of ordered output.
 */
#include "base/src/json_record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json_writer.hpp"

namespace korvend::json {
namespace {

// ---- records shaped like the ones the daemon reads

enum class Risk { kRead, kWrite, kLocalUi, kExternalNetwork, kDestructive, kTradingDenied };
// Names pair with enumerators by position, so the third name, "local_ui", stands for kLocalUi.
// Inserting an enumerator without a name at the same place would shift the ones after it. The
// error tests also quote the whole list in this order.
constexpr auto json_enum(Tag<Risk>) {
  return enum_names<Risk>("read", "write", "local_ui", "external_network", "destructive",
                          "trading_denied");
}

enum class Surface { kBackend, kFrontend, kConnector, kMcp, kHost };
constexpr auto json_enum(Tag<Surface>) {
  return enum_names<Surface>("backend", "frontend", "connector", "mcp", "host");
}

enum class Formatter { kRaw, kSymbol, kPeriod };
constexpr auto json_enum(Tag<Formatter>) {
  return enum_names<Formatter>("raw", "symbol", "period");
}

struct DisplayParam {
  std::string label;
  std::string json_path;
  Formatter formatter = Formatter::kRaw;
  bool operator==(const DisplayParam&) const = default;
};
// All three fields are required, so the kRaw initializer on formatter does not make the key
// optional. An object with only label and json_path fails with "missing field `formatter`".
constexpr auto json_record(Tag<DisplayParam>) {
  return record<DisplayParam>("DisplayParam", required("label", &DisplayParam::label),
                              required("json_path", &DisplayParam::json_path),
                              required("formatter", &DisplayParam::formatter));
}

struct Display {
  std::string display_name;
  std::string risk_copy;
  std::vector<DisplayParam> param_template;
  bool operator==(const Display&) const = default;
};
// The record name is what error texts print, and it need not match the C++ type: a wrong value
// here is reported as "expected struct CapabilityDisplay". With every field defaulted and omitted
// when empty, a default Display is written as {}.
constexpr auto json_record(Tag<Display>) {
  return record<Display>("CapabilityDisplay",
                         defaulted("display_name", &Display::display_name).omit_when_empty(),
                         defaulted("risk_copy", &Display::risk_copy).omit_when_empty(),
                         defaulted("param_template", &Display::param_template).omit_when_empty());
}

struct Capability {
  std::string id;
  std::string tool_name;
  nlohmann::json schema;
  Risk risk = Risk::kRead;
  std::vector<Surface> surface;
  std::optional<Display> display;
  bool operator==(const Capability&) const = default;
};
// The order here is the array form's order: id, tool_name, schema, risk, surface, display. Since
// only the last one is defaulted, an array of five elements reads and one of three is refused.
constexpr auto json_record(Tag<Capability>) {
  return record<Capability>(
      "Capability", required("id", &Capability::id), required("tool_name", &Capability::tool_name),
      required("schema", &Capability::schema), required("risk", &Capability::risk),
      required("surface", &Capability::surface),
      defaulted("display", &Capability::display).omit_when_none());
}

// Puts capabilities inside an optional list, so error paths have to combine a field name, an index
// and a nested field, as in custom_capabilities[2].risk.
struct Registration {
  std::optional<std::vector<Capability>> custom_capabilities;
};
constexpr auto json_record(Tag<Registration>) {
  return record<Registration>("Registration",
                              defaulted("custom_capabilities", &Registration::custom_capabilities));
}

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
};
// The C++ type of each member decides the range check and the type named in the error: 256 for the
// std::uint8_t member gives "expected u8", and 5000000000 for the std::uint32_t one gives
// "expected u32".
constexpr auto json_record(Tag<Numbers>) {
  return record<Numbers>("Numbers", defaulted("u8", &Numbers::u8), defaulted("u32", &Numbers::u32),
                         defaulted("u64", &Numbers::u64), defaulted("i32", &Numbers::i32),
                         defaulted("i64", &Numbers::i64), defaulted("f32", &Numbers::f32),
                         defaulted("f64", &Numbers::f64), defaulted("flag", &Numbers::flag));
}

// The three strict records differ in how many keys they know, because the "unknown field" text is
// worded differently for one, two and three names: "`a`", "`a` or `b`", and "one of `a`, `b`,
// `c`".
struct Strict1 {
  int a = 0;
};
constexpr auto json_record(Tag<Strict1>) {
  return record<Strict1>("Strict1", defaulted("a", &Strict1::a)).refusing_unknown_keys();
}
struct Strict2 {
  int a = 0, b = 0;
};
constexpr auto json_record(Tag<Strict2>) {
  return record<Strict2>("Strict2", defaulted("a", &Strict2::a), defaulted("b", &Strict2::b))
      .refusing_unknown_keys();
}
struct Strict3 {
  int a = 0, b = 0, c = 0;
};
constexpr auto json_record(Tag<Strict3>) {
  return record<Strict3>("Strict3", defaulted("a", &Strict3::a), defaulted("b", &Strict3::b),
                         defaulted("c", &Strict3::c))
      .refusing_unknown_keys();
}

enum class Policy { kAuto, kConfirm };
constexpr auto json_enum(Tag<Policy>) { return enum_names<Policy>("auto", "confirm"); }
// A single-name enum is needed to reach the shortest wording of the unknown variant error,
// "expected `one`"; Policy, with two names, covers the "or" wording.
enum class Only { kOne };
constexpr auto json_enum(Tag<Only>) { return enum_names<Only>("one"); }

struct Choices {
  std::optional<Policy> policy;
  std::optional<Only> only;
  std::optional<std::string> note;
  // An optional around a free JSON value cannot tell a null from an absent key: both read as
  // nullopt. Capability::schema, a plain JSON value, does keep a present null.
  std::optional<nlohmann::json> any;
};
constexpr auto json_record(Tag<Choices>) {
  return record<Choices>("Choices", defaulted("policy", &Choices::policy),
                         defaulted("only", &Choices::only), defaulted("note", &Choices::note),
                         defaulted("any", &Choices::any));
}

// Tagged unions.
struct Interval {
  std::uint64_t secs = 0;
  bool operator==(const Interval&) const = default;
};
// The qualified name surfaces in array form errors, such as "expected struct variant
// LoopSchedule::Interval with 1 element", so changing it changes messages that the tests compare
// exactly.
constexpr auto json_record(Tag<Interval>) {
  return record<Interval>("LoopSchedule::Interval", required("secs", &Interval::secs));
}
struct Clock {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool operator==(const Clock&) const = default;
};
// Only the std::uint8_t range applies to both fields. An hour of 30 therefore reads without error,
// while 300 is refused as not a u8.
constexpr auto json_record(Tag<Clock>) {
  return record<Clock>("LoopSchedule::Clock", required("hour", &Clock::hour),
                       required("minute", &Clock::minute));
}
struct Manual {
  bool operator==(const Manual&) const = default;
};
// A kind without fields is complete once its tag is read. Its array form is just ["manual"], and
// extra keys in the object form are skipped because the record does not refuse them.
constexpr auto json_record(Tag<Manual>) { return record<Manual>("LoopSchedule::Manual"); }
using LoopSchedule = std::variant<Interval, Clock, Manual>;
// The first string names the union in errors and the second is the tag key. The rest pair with the
// variant's alternatives by position, so "manual" belongs to index 2; reordering the variant means
// reordering these names as well.
constexpr auto json_union(Tag<LoopSchedule>) {
  return tagged_union<LoopSchedule>("LoopSchedule", "kind", "interval", "clock", "manual");
}

struct Trigger {
  std::string label;
  LoopSchedule schedule;
};
constexpr auto json_record(Tag<Trigger>) {
  return record<Trigger>("Trigger", defaulted("label", &Trigger::label),
                         required("schedule", &Trigger::schedule));
}

struct RunShell {
  std::string command;
  std::vector<std::string> args;
  std::uint32_t timeout_ms = 5000;
};
constexpr auto json_record(Tag<RunShell>) {
  return record<RunShell>("UserHookAction::RunShell", required("command", &RunShell::command),
                          defaulted("args", &RunShell::args),
                          defaulted("timeout_ms", &RunShell::timeout_ms));
}
struct HttpPost {
  std::string url;
  std::map<std::string, std::string> headers;
  std::uint32_t timeout_ms = 5000;
};
constexpr auto json_record(Tag<HttpPost>) {
  return record<HttpPost>("UserHookAction::HttpPost", required("url", &HttpPost::url),
                          defaulted("headers", &HttpPost::headers),
                          defaulted("timeout_ms", &HttpPost::timeout_ms));
}
using UserHookAction = std::variant<RunShell, HttpPost>;
// The tag key is itself "action" and sits inside the object held by UserHook's own "action" field,
// so a hook reads as {"event":"e","action":{"action":"run_shell","command":"echo"}}.
constexpr auto json_union(Tag<UserHookAction>) {
  return tagged_union<UserHookAction>("UserHookAction", "action", "run_shell", "http_post");
}

struct UserHook {
  std::string event;
  std::string tool_name_pattern = "*";
  UserHookAction action;
};
constexpr auto json_record(Tag<UserHook>) {
  return record<UserHook>("UserHook", required("event", &UserHook::event),
                          defaulted("tool_name_pattern", &UserHook::tool_name_pattern),
                          required("action", &UserHook::action));
}

struct Trust {
  bool allow_read_only = false;
};
// Being required, the field must be given even though it has an initializer: {} fails as a map
// entry, while the array form [false] is enough.
constexpr auto json_record(Tag<Trust>) {
  return record<Trust>("McpServerTrust", required("allow_read_only", &Trust::allow_read_only));
}

// Several initializers are neither zero nor empty, which lets the tests see that an absent key
// keeps the member's initializer: reading [false] changes agentic_loop and leaves max_tool_calls
// at 64.
struct Settings {
  bool agentic_loop = true;
  std::uint64_t max_tool_calls = 64;
  std::optional<std::string> triage_model;
  std::vector<std::string> hard_deny_prefixes = {"admin_", "admin."};
  std::map<std::string, Trust> mcp_trust;
  std::vector<UserHook> hooks;
};
constexpr auto json_record(Tag<Settings>) {
  return record<Settings>("AgentSettings", defaulted("agentic_loop", &Settings::agentic_loop),
                          defaulted("max_tool_calls", &Settings::max_tool_calls),
                          defaulted("triage_model", &Settings::triage_model),
                          defaulted("hard_deny_prefixes", &Settings::hard_deny_prefixes),
                          defaulted("mcp_trust", &Settings::mcp_trust),
                          defaulted("hooks", &Settings::hooks));
}

// Optional and defaulted fields before a required one; omission of a null
// JSON value and of a false flag.
struct Sparse {
  std::optional<std::string> note;
  std::uint32_t count = 0;
  std::string name;
  nlohmann::json extra;
  bool flag = false;
};
// The required name is third, so array input needs at least three elements even though the two
// before it have defaults. The two omission rules differ: extra is left out when it is a JSON
// null, flag when it is false.
constexpr auto json_record(Tag<Sparse>) {
  return record<Sparse>("Sparse", defaulted("note", &Sparse::note),
                        defaulted("count", &Sparse::count), required("name", &Sparse::name),
                        defaulted("extra", &Sparse::extra).omit_when_none(),
                        defaulted("flag", &Sparse::flag).omit_when_empty());
}

// A hand-written reader: a percentage, 0 to 100.
struct Percent {
  std::uint32_t value = 0;
};
// Checks in two stages. read_next refuses anything that is not a u32, so -1 fails with "expected
// u32"; a number that passes is then held to 100, so 140 fails with "expected a percentage" while
// 100 is accepted. The range error is built without a position here, and the enclosing record's
// reading supplies line, column and path.
ReadResult<Percent> json_read(Tag<Percent>, Input& in) {
  auto n = read_next<std::uint32_t>(in);
  if (!n) return std::unexpected(n.error());
  if (*n > 100) return std::unexpected(invalid_value(describe_unsigned(*n), "a percentage"));
  return Percent{*n};
}
// Writes the bare number rather than an object, matching what json_read accepts, so a Gauge comes
// out as {"level":40,"name":"g"}.
nlohmann::json json_write(const Percent& p) { return p.value; }

struct Gauge {
  Percent level;
  std::string name;
};
constexpr auto json_record(Tag<Gauge>) {
  return record<Gauge>("Gauge", required("level", &Gauge::level), defaulted("name", &Gauge::name));
}

// ---- helpers

struct Expected {
  std::string input;
  std::string text;
  std::string path;
  // Most rows describe well-formed JSON of the wrong shape, so kData is the default and only
  // malformed or too deeply nested input and overlong arrays name kSyntax as a fourth value.
  ErrorKind kind = ErrorKind::kData;
};

// T is the type to read and must be given explicitly, since the cases do not mention it.
// ASSERT_FALSE returns from this helper, not from the calling test: if an input reads
// successfully, the remaining rows of that table are skipped, but the test goes on with its next
// statement. The EXPECT checks let one row report several mismatches, each labelled with its
// input.
template <class T>
void expect_errors(std::initializer_list<Expected> cases) {
  for (const auto& c : cases) {
    auto result = read<T>(c.input);
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().text(), c.text) << c.input;
    EXPECT_EQ(result.error().path(), c.path) << c.input;
    EXPECT_EQ(result.error().kind(), c.kind) << c.input;
  }
}

constexpr ErrorKind kSyntax = ErrorKind::kSyntax;

// The text is 94 characters long, and the columns expected in the Registration cases count on
// that. Editing it moves them.
const char kCapability[] =
    R"({"id":"c1","tool_name":"t","schema":{"type":"object"},"risk":"write","surface":["mcp","host"]})";

// ---- records

TEST(JsonRecordTest, ReadsObjectFormSkippingUnknownKeys) {
  // The unknown key comes first and holds nested arrays and objects, so the reader has to skip a
  // whole value and still find the next key. The risk is given in its one-member object form, and
  // a null display counts as absent.
  auto cap =
      read<Capability>(R"({"kind":{"deep":[1,{"x":[]}]},"id":"c1","tool_name":"t","schema":null,)"
                       R"("risk":{"write":null},"surface":[],"display":null})");
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_EQ(cap->id, "c1");
  EXPECT_TRUE(cap->schema.is_null());  // a present null is a value
  EXPECT_EQ(cap->risk, Risk::kWrite);
  EXPECT_TRUE(cap->surface.empty());
  EXPECT_EQ(cap->display, std::nullopt);

  auto full = read<Capability>(kCapability);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->surface, (std::vector<Surface>{Surface::kMcp, Surface::kHost}));
  EXPECT_EQ(full->schema, nlohmann::json({{"type", "object"}}));
  EXPECT_EQ(full->display, std::nullopt);
}

TEST(JsonRecordTest, ArrayFormFillsTrailingDefaults) {
  // Five of the six elements are given. The sixth, display, is defaulted, so the array may end
  // before it.
  auto cap = read<Capability>(R"(["c1","t",{},"read",["backend"]])");
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_EQ(cap->tool_name, "t");
  EXPECT_EQ(cap->display, std::nullopt);

  // Every display field has a default, so objects and arrays of any length work.
  for (const char* display : {"{}", "[]", R"(["n"])"}) {
    // The schema is the number 1 here, which is accepted because that field takes any JSON value.
    auto with = read<Capability>(std::string(R"({"id":"c","tool_name":"t","schema":1,)") +
                                 R"("risk":"read","surface":[],"display":)" + display + "}");
    ASSERT_TRUE(with) << display << ": " << with.error().text();
    ASSERT_TRUE(with->display.has_value());
    EXPECT_TRUE(with->display->param_template.empty());
  }

  // One element sets only the first field. The other members keep their initializers, including
  // the two prefixes, which are not replaced by an empty list.
  auto settings = read<Settings>("[false]");
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_FALSE(settings->agentic_loop);
  EXPECT_EQ(settings->max_tool_calls, 64u);
  EXPECT_EQ(settings->hard_deny_prefixes, (std::vector<std::string>{"admin_", "admin."}));
}

TEST(JsonRecordTest, RecordErrorsCarryPositionAndPath) {
  // Columns count from 1 and depend on the error. A missing field is placed at the closing brace:
  // {"id":"a"} is ten characters long, hence column 10. A duplicate key is placed just before its
  // colon, so a space there moves 14 to 15. A wrong scalar is placed at its last character, but a
  // wrong array just before its bracket. The path names the record lacking a field, not the field
  // itself, so it is empty at the top level. In the nesting case, 7 characters precede the
  // brackets and the 128th one is refused, giving column 135.
  expect_errors<Capability>({
      {R"({"id":"a"})", "missing field `tool_name` at line 1 column 10", ""},
      {R"({"id":"a","tool_name":"t","risk":"read","surface":[]})",
       "missing field `schema` at line 1 column 53", ""},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", ""},
      {R"({"id":"a","id" : "b"})", "duplicate field `id` at line 1 column 15", ""},
      {R"(["a","t",{}])",
       "invalid length 3, expected struct Capability with 6 elements at line 1 "
       "column 12",
       ""},
      {R"(["a","t",{},"read",[],null,1])", "trailing characters at line 1 column 28", "", kSyntax},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7", "id"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10", "id"},
      {R"({"id":["x"]})", "invalid type: sequence, expected a string at line 1 column 6", "id"},
      {R"({"id":"a","surface":"backend"})",
       "invalid type: string \"backend\", expected a sequence at line 1 column 29", "surface"},
      {R"({"surface":["mcp","Host"]})",
       "unknown variant `Host`, expected one of `backend`, `frontend`, `connector`, `mcp`, "
       "`host` at line 1 column 24",
       "surface[1]"},
      {R"({"risk":"Write"})",
       "unknown variant `Write`, expected one of `read`, `write`, `local_ui`, "
       "`external_network`, `destructive`, `trading_denied` at line 1 column 15",
       "risk"},
      {R"({"display":5})",
       "invalid type: integer `5`, expected struct CapabilityDisplay at line 1 "
       "column 12",
       "display"},
      {R"({"display":{"param_template":[{"label":"l","json_path":"p"}]}})",
       "missing field `formatter` at line 1 column 59", "display.param_template[0]"},
      {R"({"display":{"param_template":[["l"]]}})",
       "invalid length 1, expected struct DisplayParam with 3 elements at line 1 column 35",
       "display.param_template[0]"},
      {R"("x")", "invalid type: string \"x\", expected struct Capability at line 1 column 3", ""},
      {"null", "invalid type: null, expected struct Capability at line 1 column 4", ""},
      {"  [\n]", "invalid length 0, expected struct Capability with 6 elements at line 2 column 1",
       ""},
      {R"({"id":"a",})", "trailing comma at line 1 column 11", "", kSyntax},
      {R"({"zzz": [1,]})", "expected value at line 1 column 12", "", kSyntax},
      // Skipped values count towards the nesting limit too.
      {R"({"zzz":)" + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded at line 1 column 135", "", kSyntax},
      {"", "EOF while parsing a value at line 1 column 0", "", kSyntax},
  });
  // The first column adds up as 24 characters of prefix, two 94-character capabilities with a
  // comma between them (213), then 16 more up to the closing quote of "admin", which makes 229. In
  // the second case 24 + 94 + a comma puts the 5 at column 120.
  expect_errors<Registration>({
      {R"({"custom_capabilities":[)" + std::string(kCapability) + "," + kCapability +
           R"(,{"risk":"admin"}]})",
       "unknown variant `admin`, expected one of `read`, `write`, `local_ui`, "
       "`external_network`, `destructive`, `trading_denied` at line 1 column 229",
       "custom_capabilities[2].risk"},
      {R"({"custom_capabilities":[)" + std::string(kCapability) + ",5]}",
       "invalid type: integer `5`, expected struct Capability at line 1 column 120",
       "custom_capabilities[1]"},
  });
}

TEST(JsonRecordTest, EnumsReadFromStringOrOneMemberObject) {
  struct Case {
    std::string input;
    std::optional<Policy> policy;
  };
  // Covers both spellings of an enum, a bare string and an object whose only member is the name
  // with a null value. The third input adds spaces around the tokens, and the last two show that
  // null and an absent key both leave the optional empty.
  for (const Case& c : {Case{R"({"policy":"confirm"})", Policy::kConfirm},
                        Case{R"({"policy":{"auto":null}})", Policy::kAuto},
                        Case{R"({"policy": { "confirm" : null } })", Policy::kConfirm},
                        Case{R"({"policy":null})", std::nullopt}, Case{"{}", std::nullopt}}) {
    auto r = read<Choices>(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().text();
    EXPECT_EQ(r->policy, c.policy) << c.input;
  }
  // For the object form, the name is checked first, then its value, which must be null, then that
  // nothing follows. With two members the error therefore comes after the first value, at column
  // 22, although both names are valid. Input cut off at that same column is a syntax error
  // instead, so the reader must tell a further member from the end of the text.
  expect_errors<Choices>({
      {R"({"policy":"Auto"})",
       "unknown variant `Auto`, expected `auto` or `confirm` at line 1 column 16", "policy"},
      {R"({"only":"two"})", "unknown variant `two`, expected `one` at line 1 column 13", "only"},
      {R"({"policy":{"Auto":null}})",
       "unknown variant `Auto`, expected `auto` or `confirm` at line 1 column 17", "policy"},
      {R"({"policy":{"auto":1}})", "invalid type: integer `1`, expected unit at line 1 column 19",
       "policy"},
      // Valid JSON of another shape is a data error naming the field.
      {R"({"policy":{"auto":null,"confirm":null}})",
       "invalid value: map, expected map with a single key at line 1 column 22", "policy"},
      {R"({"policy":{ }})",
       "invalid value: map, expected map with a single key at line 1 column 12", "policy"},
      {R"({"policy":5})", "invalid type: integer `5`, expected string or map at line 1 column 11",
       "policy"},
      {R"({"policy":[]})", "invalid type: sequence, expected string or map at line 1 column 10",
       "policy"},
      {R"({"policy":true})",
       "invalid type: boolean `true`, expected string or map at line 1 column 14", "policy"},
      {R"({"policy":{"auto":null)", "EOF while parsing an object at line 1 column 22", "policy",
       kSyntax},
      {R"({"policy":{5:null}})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 12", "policy"},
  });
}

TEST(JsonRecordTest, OptionalsTreatNullAsAbsent) {
  // The null leaves note empty, while the object given for any is kept whole.
  auto r = read<Choices>(R"({"note":null,"any":{"b":[1,2]}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_EQ(r->any, nlohmann::json({{"b", {1, 2}}}));
  auto nulls = read<Choices>(R"({"any":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->any, std::nullopt);
  // Free JSON values are not exempt from the duplicate key check: {"a":1,"a":2} is refused inside
  // any. The path stops at the field any and does not descend to the repeated key.
  expect_errors<Choices>({
      {R"({"note":7})", "invalid type: integer `7`, expected a string at line 1 column 9", "note"},
      {R"({"any":{"a":1,"a":2}})", "duplicate field `a` at line 1 column 17", "any"},
  });
}

TEST(JsonRecordTest, UnknownKeysRefusedWhenTheRecordSaysSo) {
  // The unknown key ends at column 10, and the error is placed there, before its value 2 is looked
  // at. The same input serves all three records, since each of them knows a.
  const std::string input = R"({"a":1,"x":2})";
  EXPECT_EQ(read<Strict1>(input).error().text(),
            "unknown field `x`, expected `a` at line 1 column 10");
  EXPECT_EQ(read<Strict2>(input).error().text(),
            "unknown field `x`, expected `a` or `b` at line 1 column 10");
  EXPECT_EQ(read<Strict3>(input).error().text(),
            "unknown field `x`, expected one of `a`, `b`, `c` at line 1 column 10");
  // Refusing unknown keys does not affect known ones: they may come in any order, and b may be
  // absent because it is defaulted.
  EXPECT_TRUE(read<Strict3>(R"({"c":1,"a":2})"));
}

TEST(JsonRecordTest, IntegersAreStrict) {
  // Uses the exact limits of each integer width, where an off-by-one check would fail. The 0.1
  // must equal the float literal, so the value has to end up as the nearest float, and a whole
  // number such as 5 is accepted for a double.
  auto ok =
      read<Numbers>(R"({"u8":255,"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,)"
                    R"("i64":-9223372036854775808,"f32":0.1,"f64":5,"flag":true})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->u8, 255);
  EXPECT_EQ(ok->u32, 4294967295u);
  EXPECT_EQ(ok->u64, 18446744073709551615ULL);
  EXPECT_EQ(ok->i32, INT32_MIN);
  EXPECT_EQ(ok->i64, INT64_MIN);
  EXPECT_EQ(ok->f32, 0.1f);
  EXPECT_EQ(ok->f64, 5.0);

  expect_errors<Numbers>({
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9", "u32"},
      {R"({"u32":5000000000})",
       "invalid value: integer `5000000000`, expected u32 at line 1 column 17", "u32"},
      {R"({"u32":10.0})", "invalid type: floating point `10.0`, expected u32 at line 1 column 11",
       "u32"},
      {R"({"u64":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 10",
       "u64"},
      {R"({"u64":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9",
       "u64"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27",
       "u64"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26", "i64"},
      {R"({"i32":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 18", "i32"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9", "u8"},
      {R"({"u32":true})", "invalid type: boolean `true`, expected u32 at line 1 column 11", "u32"},
      {R"({"u32":"a\"b\n\u0001"})",
       R"(invalid type: string "a\"b\n\u{1}", expected u32 at line 1 column 21)", "u32"},
      {R"({"u32":[1]})", "invalid type: sequence, expected u32 at line 1 column 7", "u32"},
      {R"({"u32":{}})", "invalid type: map, expected u32 at line 1 column 7", "u32"},
      {R"({"f32":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 10", "f32"},
      {R"({"f64":null})", "invalid type: null, expected f64 at line 1 column 11", "f64"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9", "flag"},
      {R"({"u32":01})", "invalid number at line 1 column 9", "u32", kSyntax},
  });
}

TEST(JsonRecordTest, FloatFieldsTakeAnyNumber) {
  // A negative integer, a positive integer and an exponent form all convert to float. The
  // comparison is exact, so 1e-3 has to give the same float as the literal 1e-3f.
  for (auto [input, value] : {std::pair{R"({"f32":-3})", -3.0f}, std::pair{R"({"f32":7})", 7.0f},
                              std::pair{R"({"f32":1e-3})", 1e-3f}}) {
    auto r = read<Numbers>(input);
    ASSERT_TRUE(r) << input;
    EXPECT_EQ(r->f32, value) << input;
  }
}

TEST(JsonRecordTest, MapsReadObjectsAndRefuseDuplicateKeys) {
  // Map values use the same record reader as fields do, so one entry can be an object and the next
  // an array.
  auto s = read<Settings>(R"({"mcp_trust":{"fs":{"allow_read_only":true},"web":[false]}})");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->mcp_trust.size(), 2u);
  EXPECT_TRUE(s->mcp_trust.at("fs").allow_read_only);
  EXPECT_FALSE(s->mcp_trust.at("web").allow_read_only);

  // A given empty list replaces the two default prefixes; it is not merged with them.
  auto empty = read<Settings>(R"({"hard_deny_prefixes":[],"max_tool_calls":10})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->hard_deny_prefixes.empty());
  EXPECT_EQ(empty->max_tool_calls, 10u);
  EXPECT_TRUE(empty->agentic_loop);

  // In the first case the repeated "fs" is refused at its key, column 48, before its value {} can
  // fail for its missing field. Map keys join the path like field names, giving mcp_trust.fs.
  expect_errors<Settings>({
      {R"({"mcp_trust":{"fs":{"allow_read_only":true},"fs":{}}})",
       "duplicate field `fs` at line 1 column 48", "mcp_trust"},
      {R"({"mcp_trust":{"fs":{}}})", "missing field `allow_read_only` at line 1 column 21",
       "mcp_trust.fs"},
      {R"({"mcp_trust":[]})", "invalid type: sequence, expected a map at line 1 column 13",
       "mcp_trust"},
      {R"({"max_tool_calls":-1,"agentic_loop":false})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20", "max_tool_calls"},
  });
}

TEST(JsonRecordTest, ArrayLengthErrorsCountTheElementsGiven) {
  // The length reported is the number of elements present, not the index of the missing field:
  // [null,1] says 2. The expected count is the full 5, although three elements are enough.
  expect_errors<Sparse>({
      {"[]", "invalid length 0, expected struct Sparse with 5 elements at line 1 column 2", ""},
      {R"(["n"])", "invalid length 1, expected struct Sparse with 5 elements at line 1 column 5",
       ""},
      {R"([null,1])", "invalid length 2, expected struct Sparse with 5 elements at line 1 column 8",
       ""},
  });
  // Three elements reach the required name, and extra keeps the null that a default constructed
  // JSON value holds.
  auto ok = read<Sparse>(R"([null,1,"x"])");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->name, "x");
  EXPECT_TRUE(ok->extra.is_null());
}

// ---- tagged unions

TEST(JsonRecordTest, TaggedUnionReadsTagAnywhereAndArrayForm) {
  // The tag may follow fields that belong to its kind, as in the second case, so a minute read
  // before "kind" has to be kept until the kind is known. In the array form the tag must come
  // first, and the kind's fields follow in declaration order.
  const struct {
    std::string input;
    LoopSchedule schedule;
  } cases[] = {
      {R"({"kind":"clock","hour":3,"minute":7})", Clock{3, 7}},
      {R"({"minute":7,"kind":"clock","hour":3})", Clock{3, 7}},
      {R"({"kind":"clock","hour":30,"minute":0})", Clock{30, 0}},
      {R"({"kind":"manual","secs":10})", Manual{}},
      {R"({"kind":"interval","secs":60,"note":{"x":1}})", Interval{60}},
      {R"(["clock",3,7])", Clock{3, 7}},
      {R"(["manual"])", Manual{}},
  };
  for (const auto& c : cases) {
    auto r = read<LoopSchedule>(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().text();
    EXPECT_EQ(*r, c.schedule) << c.input;
  }

  // The outer action key selects the hook's field and the inner one selects the kind. Fields left
  // out inside the chosen kind take that kind's defaults, so timeout_ms is 5000.
  auto hook =
      read<UserHook>(R"({"event":"PreToolUse","action":{"action":"run_shell","command":"echo"}})");
  ASSERT_TRUE(hook) << hook.error().text();
  EXPECT_EQ(hook->tool_name_pattern, "*");
  const auto& run = std::get<RunShell>(hook->action);
  EXPECT_EQ(run.command, "echo");
  EXPECT_TRUE(run.args.empty());
  EXPECT_EQ(run.timeout_ms, 5000u);
}

TEST(JsonRecordTest, TaggedUnionErrors) {
  // Tag errors are placed at the tag, but errors in the kind's fields are placed at the end of the
  // object: the 300 in the hour case is reported at column 38, the closing brace. Array lengths
  // leave out the tag, so ["interval"] has length 0 and ["clock",1] length 1. An empty array has
  // no tag at all and is reported as a missing kind.
  expect_errors<LoopSchedule>({
      {R"({"kind":"clock","hour":3})", "missing field `minute` at line 1 column 25", ""},
      {R"({"kind":"clock"})", "missing field `hour` at line 1 column 16", ""},
      {R"({"kind":"interval","secs":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 29", "secs"},
      {R"({"kind":"interval","secs":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 30", "secs"},
      {R"({"kind":"clock","hour":300,"minute":0})",
       "invalid value: integer `300`, expected u8 at line 1 column 38", "hour"},
      {R"({"kind":"Interval","secs":5})",
       "unknown variant `Interval`, expected one of `interval`, `clock`, `manual` at line 1 "
       "column 18",
       ""},
      {R"({"secs":5})", "missing field `kind` at line 1 column 10", ""},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9",
       ""},
      {R"({"kind":"manual","kind":"manual"})", "duplicate field `kind` at line 1 column 23", ""},
      {R"(["interval"])",
       "invalid length 0, expected struct variant LoopSchedule::Interval with 1 element at line 1 "
       "column 12",
       ""},
      {R"(["clock",1])",
       "invalid length 1, expected struct variant LoopSchedule::Clock with 2 elements at line 1 "
       "column 11",
       ""},
      {"[]", "missing field `kind` at line 1 column 2", ""},
      {R"("clock")",
       "invalid type: string \"clock\", expected internally tagged enum LoopSchedule at line 1 "
       "column 7",
       ""},
  });
  // Inside a record, an error in the kind's fields is placed where the
  // enclosing object's reading stopped.
  expect_errors<Trigger>({
      {R"({"label":"x","schedule":{"kind":"interval"}})",
       "missing field `secs` at line 1 column 44", "schedule"},
      {R"({"schedule":{"kind":"interval"},"label":"x"})",
       "missing field `secs` at line 1 column 31", "schedule"},
      {R"({"schedule":{"kind":"clock","hour":-1,"minute":0}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 50", "schedule.hour"},
  });
  // A wrong or absent tag is charged to the field that holds the union, so the path is action and
  // not action.action.
  expect_errors<UserHook>({
      {R"({"event":"e","action":{"action":"exec","command":"echo"}})",
       "unknown variant `exec`, expected `run_shell` or `http_post` at line 1 column 38", "action"},
      {R"({"event":"e","action":{"command":"echo"}})", "missing field `action` at line 1 column 40",
       "action"},
  });
}

// ---- reading from parsed values

TEST(JsonRecordTest, FromValueGivesTheSameMessagesWithoutPosition) {
  // An array that is too long is worded differently here: "invalid length 7, expected fewer
  // elements in array", where the text reader reports trailing characters. In the surface case
  // {"mcp", 1.5} becomes an array, because nlohmann::json builds an object from a braced list only
  // when every element is a pair starting with a string.
  const struct {
    nlohmann::json value;
    std::string text;
    std::string path;
  } cases[] = {
      {{{"id", "a"}}, "missing field `tool_name`", ""},
      {nlohmann::json::array({"a", "t", nlohmann::json::object()}),
       "invalid length 3, expected struct Capability with 6 elements", ""},
      {nlohmann::json::array({"a", "t", 1, "read", nlohmann::json::array(), nullptr, 1}),
       "invalid length 7, expected fewer elements in array", ""},
      {{{"risk", "Write"}},
       "unknown variant `Write`, expected one of `read`, `write`, `local_ui`, "
       "`external_network`, `destructive`, `trading_denied`",
       "risk"},
      {{{"risk", 5}}, "invalid type: integer `5`, expected string or map", "risk"},
      {{{"risk", {{"write", 1}}}}, "invalid type: integer `1`, expected unit", "risk"},
      {{{"risk", {{"write", nullptr}, {"read", nullptr}}}},
       "invalid value: map, expected map with a single key",
       "risk"},
      {{{"surface", {"mcp", 1.5}}},
       "invalid type: floating point `1.5`, expected string or map",
       "surface[1]"},
      {"x", "invalid type: string \"x\", expected struct Capability", ""},
  };
  for (const auto& c : cases) {
    auto r = from_value<Capability>(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().text(), c.text) << c.value.dump();
    EXPECT_FALSE(r.error().has_position());
    EXPECT_EQ(r.error().path(), c.path) << c.value.dump();
  }

  // Integers built in code are signed even when non-negative.
  nlohmann::json doc = {{"agent", {{"max_tool_calls", 10}, {"hooks", nlohmann::json::array()}}}};
  ASSERT_TRUE(doc["agent"]["max_tool_calls"].is_number_integer());
  // The signed 10 must be accepted for an unsigned field, so the check has to look at the value
  // and not at how the number is stored. The -1 below is still refused.
  auto settings = from_value<Settings>(doc["agent"]);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->max_tool_calls, 10u);
  EXPECT_EQ(from_value<Settings>(nlohmann::json{{"max_tool_calls", -1}}).error().text(),
            "invalid value: integer `-1`, expected u64");
}

TEST(JsonRecordTest, HandWrittenReaderErrorsArePlacedByTheEnclosingRecord) {
  auto ok = read<Gauge>(R"({"level":40})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->level.value, 40u);
  // The two cases fail at different stages of Percent's reader: 140 is a valid u32 but over 100,
  // while -1 never gets as far as the percentage check. Both are placed at the last digit and
  // given the path level.
  expect_errors<Gauge>({
      {R"({"level":140,"name":"x"})",
       "invalid value: integer `140`, expected a percentage at line 1 column 12", "level"},
      {R"({"level":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11", "level"},
  });
  EXPECT_EQ(compact(to_value(Gauge{{40}, "g"})), R"({"level":40,"name":"g"})");
}

// ---- writing

TEST(JsonRecordTest, WritesDeclarationOrderOrSortedKeys) {
  Capability cap{
      "c1",        "t", nlohmann::json{{"type", "object"}}, Risk::kTradingDenied, {Surface::kMcp},
      std::nullopt};
  // Keys follow the json_record declaration here, while to_value sorts them by name, which moves
  // tool_name from second place to last. The empty display is left out of both.
  EXPECT_EQ(compact(to_ordered(cap)),
            R"({"id":"c1","tool_name":"t","schema":{"type":"object"},"risk":"trading_denied",)"
            R"("surface":["mcp"]})");
  EXPECT_EQ(compact(to_value(cap)),
            R"({"id":"c1","risk":"trading_denied","schema":{"type":"object"},"surface":["mcp"],)"
            R"("tool_name":"t"})");

  cap.display = Display{"Quote", "", {DisplayParam{"Symbol", "$.symbol", Formatter::kSymbol}}};
  // The empty risk_copy is dropped, and sorting applies inside nested records too: formatter comes
  // before json_path and label.
  EXPECT_EQ(compact(to_value(*cap.display)),
            R"({"display_name":"Quote","param_template":[{"formatter":"symbol",)"
            R"("json_path":"$.symbol","label":"Symbol"}]})");
  EXPECT_EQ(compact(to_value(Display{})), "{}");

  // What is written reads back to the same record.
  auto back = read<Capability>(compact(to_ordered(cap)));
  // Equality holds after the round trip even though risk_copy was never written, because its
  // absence reads back as the empty string it had.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, cap);
}

TEST(JsonRecordTest, WritesOptionalsAsNullUnlessOmitted) {
  Settings s;
  s.hooks.push_back(UserHook{"PreToolUse", "*", HttpPost{"http://x", {}, 5000}});
  // Without an omission rule, an empty optional is written as null and empty containers as {} or
  // [], as triage_model and headers show. Sorted keys also place the tag among the kind's own
  // fields; it comes first here only because "action" sorts before "headers".
  EXPECT_EQ(pretty(to_value(s)),
            "{\n"
            "  \"agentic_loop\": true,\n"
            "  \"hard_deny_prefixes\": [\n"
            "    \"admin_\",\n"
            "    \"admin.\"\n"
            "  ],\n"
            "  \"hooks\": [\n"
            "    {\n"
            "      \"action\": {\n"
            "        \"action\": \"http_post\",\n"
            "        \"headers\": {},\n"
            "        \"timeout_ms\": 5000,\n"
            "        \"url\": \"http://x\"\n"
            "      },\n"
            "      \"event\": \"PreToolUse\",\n"
            "      \"tool_name_pattern\": \"*\"\n"
            "    }\n"
            "  ],\n"
            "  \"max_tool_calls\": 64,\n"
            "  \"mcp_trust\": {},\n"
            "  \"triage_model\": null\n"
            "}");
  // Declaration order puts a union's tag first.
  EXPECT_EQ(compact(to_ordered(LoopSchedule{Clock{3, 7}})),
            R"({"kind":"clock","hour":3,"minute":7})");
  // Reading back must accept the null written for triage_model and restore the HttpPost
  // alternative from its tag.
  auto back = from_value<Settings>(to_value(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(std::get<HttpPost>(back->hooks.at(0).action).url, "http://x");
}

TEST(JsonRecordTest, OmitsNullJsonWhenNoneAndFalseWhenEmpty) {
  Sparse s{std::nullopt, 0, "x", nullptr, false};
  // The absent note and the zero count are still written, since omission applies only to fields
  // that ask for it: extra and flag.
  EXPECT_EQ(compact(to_ordered(s)), R"({"note":null,"count":0,"name":"x"})");
  s.extra = nlohmann::json::object();  // an empty object is a value, not none
  s.flag = true;
  EXPECT_EQ(compact(to_ordered(s)), R"({"note":null,"count":0,"name":"x","extra":{},"flag":true})");
}

TEST(JsonRecordTest, MatchesUnionKindsByExactName) {
  // The result is the index of the alternative in the variant, so Manual, the third one, gives 2.
  // Matching is case-sensitive, and since only a name is passed in, the error has no position.
  EXPECT_EQ(match_union_kind<LoopSchedule>("manual"), 2u);
  auto unknown = match_union_kind<LoopSchedule>("Manual");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "unknown variant `Manual`, expected one of `interval`, `clock`, `manual`");
  EXPECT_FALSE(unknown.error().has_position());
  EXPECT_EQ(match_union_kind<UserHookAction>("exec").error().text(),
            "unknown variant `exec`, expected `run_shell` or `http_post`");
}

TEST(JsonRecordTest, FloatFieldsWriteTheirOwnDigits) {
  Numbers n;
  n.f32 = 0.1f;
  n.f64 = 1e16;
  // A float must be written with its own shortest digits: 0.1f widened to double would print as
  // 0.10000000149011612. The round trip below checks that the parsed form still gives back the
  // same float.
  EXPECT_EQ(compact(to_ordered(n)),
            R"({"u8":0,"u32":0,"u64":0,"i32":0,"i64":0,"f32":0.1,"f64":1e16,"flag":false})");
  auto back = from_value<Numbers>(to_value(n));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->f32, 0.1f);
}

}  // namespace
}  // namespace korvend::json
