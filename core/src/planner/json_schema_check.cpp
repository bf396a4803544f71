#include "core/src/planner/json_schema_check.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_access.hpp"
#include "base/src/text.hpp"

namespace korvend::planner {

namespace {

using Json = nlohmann::json;

// ---- $ref guard

// The value a local reference ("#" and a JSON pointer) names, or nullptr.
const Json* resolve_local_ref(const Json& root, std::string_view ref) {
  std::optional<std::string> pointer = text::percent_decode(ref.substr(1));
  if (!pointer) return nullptr;
  const Json* node = &root;
  std::string_view rest = *pointer;
  if (rest.empty()) return node;
  if (rest.front() != '/') return nullptr;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    std::size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0') ||
          !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return nullptr;
      }
      std::size_t index = std::stoul(token);
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
  }
  return node;
}

// Keywords whose subschemas apply to the instance itself, and those whose
// subschemas apply to a part of it (a member, an item, a name).
constexpr std::string_view kSameInstanceLists[] = {"allOf", "anyOf", "oneOf"};
constexpr std::string_view kSameInstanceSingles[] = {"not", "if", "then", "else"};
constexpr std::string_view kPartMaps[] = {"properties", "patternProperties", "definitions"};
constexpr std::string_view kPartSingles[] = {"additionalProperties", "additionalItems", "contains",
                                             "propertyNames"};

struct SchemaGraph {
  // Edges between subschemas that apply to the same instance.
  std::unordered_map<const Json*, std::vector<const Json*>> same_instance;
  std::optional<std::string> problem;
};

SchemaGraph build_schema_graph(const Json& root) {
  SchemaGraph graph;
  std::vector<const Json*> pending = {&root};
  std::unordered_set<const Json*> seen = {&root};
  auto reach = [&](const Json* node, const Json* from, bool same_instance) {
    if (!node->is_object()) return;
    if (same_instance) graph.same_instance[from].push_back(node);
    if (seen.insert(node).second) pending.push_back(node);
  };
  while (!pending.empty() && !graph.problem) {
    const Json* node = pending.back();
    pending.pop_back();
    for (const auto& [key, value] : node->items()) {
      if (key == "$ref") {
        if (!value.is_string()) continue;  // the validator reports it
        const std::string& ref = value.get_ref<const std::string&>();
        if (!ref.starts_with("#")) {
          graph.problem = fmt::format("$ref {} does not point into the schema", ref);
          break;
        }
        if (const Json* target = resolve_local_ref(root, ref)) reach(target, node, true);
      } else if (std::find(std::begin(kSameInstanceLists), std::end(kSameInstanceLists), key) !=
                 std::end(kSameInstanceLists)) {
        if (value.is_array()) {
          for (const Json& item : value) reach(&item, node, true);
        }
      } else if (std::find(std::begin(kSameInstanceSingles), std::end(kSameInstanceSingles), key) !=
                 std::end(kSameInstanceSingles)) {
        reach(&value, node, true);
      } else if (key == "dependencies") {
        if (value.is_object()) {
          for (const Json& item : value) reach(&item, node, true);
        }
      } else if (std::find(std::begin(kPartMaps), std::end(kPartMaps), key) !=
                 std::end(kPartMaps)) {
        if (value.is_object()) {
          for (const Json& item : value) reach(&item, node, false);
        }
      } else if (key == "items") {
        if (value.is_array()) {
          for (const Json& item : value) reach(&item, node, false);
        } else {
          reach(&value, node, false);
        }
      } else if (std::find(std::begin(kPartSingles), std::end(kPartSingles), key) !=
                 std::end(kPartSingles)) {
        reach(&value, node, false);
      }
    }
  }
  return graph;
}

// A loop of same-instance edges makes the validator recurse without end.
std::optional<std::string> find_ref_problem(const Json& root) {
  SchemaGraph graph = build_schema_graph(root);
  if (graph.problem) return graph.problem;
  enum class Mark { kOpen, kDone };
  std::unordered_map<const Json*, Mark> marks;
  for (const auto& [start, edges] : graph.same_instance) {
    if (marks.contains(start)) continue;
    // Iterative depth-first search: (node, index of the next edge).
    std::vector<std::pair<const Json*, std::size_t>> stack = {{start, 0}};
    marks[start] = Mark::kOpen;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      auto found = graph.same_instance.find(node);
      if (found == graph.same_instance.end() || next >= found->second.size()) {
        marks[node] = Mark::kDone;
        stack.pop_back();
        continue;
      }
      const Json* child = found->second[next++];
      auto mark = marks.find(child);
      if (mark == marks.end()) {
        marks[child] = Mark::kOpen;
        stack.emplace_back(child, 0);
      } else if (mark->second == Mark::kOpen) {
        return std::string(
            "$ref leads back to the same schema without "
            "descending into the value");
      }
    }
  }
  return std::nullopt;
}

// ---- regular-expression guard

// How deep the matcher may recurse per character of the subject: measured
// at well under 1.5 KiB per character for an eight-way alternation, and
// growing with the groups, alternatives and repetitions of the pattern.
std::size_t stack_per_char(std::string_view pattern) {
  std::size_t weight = 1;
  for (char c : pattern) {
    if (c == '(' || c == '|' || c == '*' || c == '+' || c == '?' || c == '{') ++weight;
  }
  return 2048 + 512 * weight;
}

// The date, time and date-time formats are checked with fixed patterns of
// about this weight.
constexpr std::size_t kFormatStackPerChar = 2048 + 512 * 30;
constexpr std::size_t kBaseStack = std::size_t{16} << 20;
constexpr std::size_t kMaxStack = std::size_t{1} << 30;

// The largest per-character stack any pattern or format check of the schema
// may need; 0 when the schema has none.
std::size_t regex_stack_per_char(const Json& schema) {
  std::size_t most = 0;
  std::vector<const Json*> pending = {&schema};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (const Json& item : *node) pending.push_back(&item);
      continue;
    }
    if (!node->is_object()) continue;
    for (const auto& [key, value] : node->items()) {
      if (key == "pattern" && value.is_string()) {
        most = std::max(most, stack_per_char(value.get_ref<const std::string&>()));
      } else if (key == "patternProperties" && value.is_object()) {
        for (const auto& [pattern, sub] : value.items()) {
          most = std::max(most, stack_per_char(pattern));
        }
      } else if (key == "format" && value.is_string()) {
        most = std::max(most, kFormatStackPerChar);
      }
      pending.push_back(&value);
    }
  }
  return most;
}

// Bytes of the longest string in the value, member names included.
std::size_t longest_string(const Json& value) {
  std::size_t most = 0;
  std::vector<const Json*> pending = {&value};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      most = std::max(most, node->get_ref<const std::string&>().size());
    } else if (node->is_object()) {
      for (const auto& [key, item] : node->items()) {
        most = std::max(most, key.size());
        pending.push_back(&item);
      }
    } else if (node->is_array()) {
      for (const Json& item : *node) pending.push_back(&item);
    }
  }
  return most;
}

// Runs `fn` on a new thread with the given stack and waits for it; false
// when no such thread can be made. An exception out of `fn` must not leave
// the thread's start routine (that ends the process): it is carried over
// and rethrown here, as if `fn` had run on the calling thread.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr failure;
  } job{&fn, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    Job* job = static_cast<Job*>(arg);
    try {
      (*job->fn)();
    } catch (...) {
      job->failure = std::current_exception();
    }
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attr, entry, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
  return true;
}

// ---- validation

valijson::SchemaParser::Version draft_of(const Json& schema) {
  auto declared = schema.find("$schema");
  if (declared != schema.end() && declared->is_string() &&
      declared->get_ref<const std::string&>().find("draft-04") != std::string::npos) {
    return valijson::SchemaParser::kDraft4;
  }
  // Draft 6 keywords are a subset of draft 7's, so one parser serves both.
  return valijson::SchemaParser::kDraft7;
}

// What the check needs of a schema, derived once: whether a `$ref` of it
// would make the validator recurse without end, how much stack its pattern
// and format checks need per character, and the validator's compiled form.
struct AnalysedSchema {
  std::optional<std::string> ref_problem;  // when set, nothing else is derived
  std::size_t stack_per_char = 0;
  // The parser's error, when the schema does not compile.
  Result<std::shared_ptr<const valijson::Schema>> compiled = nullptr;
};

AnalysedSchema analyse(const Json& schema) {
  AnalysedSchema analysed;
  analysed.ref_problem = find_ref_problem(schema);
  if (analysed.ref_problem) return analysed;
  analysed.stack_per_char = regex_stack_per_char(schema);
  auto compiled = std::make_shared<valijson::Schema>();
  try {
    valijson::SchemaParser parser(draft_of(schema));
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema);
    parser.populateSchema(schema_adapter, *compiled);
    analysed.compiled = std::move(compiled);
  } catch (const std::exception& e) {
    analysed.compiled = fail(e.what());
  }
  return analysed;
}

struct SameSchema {
  // Two schemas with the same text: equal values of the same kinds throughout.
  bool operator()(const Json& a, const Json& b) const {
    return ::korvend::json::written_alike(a, b);
  }
};

// Schemas as analysed, by their value: a tool's schema is checked on every
// call, and deriving what the check needs costs far more than the check.
// Analysed schemas are only read afterwards, so several threads may check
// against one.
class AnalysedSchemas {
 public:
  std::shared_ptr<const AnalysedSchema> get(const Json& schema) {
    {
      std::lock_guard lock(mu_);
      if (auto it = analysed_.find(schema); it != analysed_.end()) return it->second;
    }
    auto analysed = std::make_shared<const AnalysedSchema>(analyse(schema));
    std::lock_guard lock(mu_);
    // Tools come and go with plugins; an unbounded map would keep them all.
    if (analysed_.size() >= kMaxAnalysed) analysed_.clear();
    analysed_.emplace(schema, analysed);
    return analysed;
  }

 private:
  static constexpr std::size_t kMaxAnalysed = 256;
  std::mutex mu_;
  // nlohmann's hash takes a value's kind with it, so 1 and 1.0 hash apart.
  std::unordered_map<Json, std::shared_ptr<const AnalysedSchema>, std::hash<Json>, SameSchema>
      analysed_;
};

std::optional<std::string> validate(const valijson::Schema& compiled, const Json& args) {
  valijson::ValidationResults results;
  bool valid = false;
  try {
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter args_adapter(args);
    valid = validator.validate(compiled, args_adapter, &results);
  } catch (const std::exception& e) {
    // Patterns are compiled on first use, so a malformed one surfaces here.
    return fmt::format("invalid schema: {}", e.what());
  }
  if (valid) return std::nullopt;
  std::string joined;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    if (!joined.empty()) joined += "; ";
    for (const std::string& part : error.context) joined += part;
    joined += ": ";
    joined += error.description;
  }
  if (joined.empty()) return "schema validation failed";
  return joined;
}

}  // namespace

std::optional<std::string> check_with_json_schema(const Json& schema, const Json& args) {
  static AnalysedSchemas analysed_schemas;
  std::shared_ptr<const AnalysedSchema> analysed = analysed_schemas.get(schema);
  if (analysed->ref_problem) return "invalid schema: " + *analysed->ref_problem;
  auto invalid = [&] {
    return fmt::format("invalid schema: {}", analysed->compiled.error().message());
  };
  std::size_t per_char = analysed->stack_per_char;
  if (per_char == 0) {
    if (!analysed->compiled) return invalid();
    return validate(**analysed->compiled, args);
  }

  std::size_t longest = longest_string(args);
  std::size_t limit = (kMaxStack - kBaseStack) / per_char;
  if (longest > limit) {
    return fmt::format(
        "args too long to check: a string of {} bytes exceeds the {} bytes this schema's patterns "
        "can be checked on",
        longest, limit);
  }
  if (!analysed->compiled) return invalid();
  const valijson::Schema& compiled = **analysed->compiled;
  std::optional<std::string> result;
  std::function<void()> job = [&] { result = validate(compiled, args); };
  if (!run_with_stack(kBaseStack + longest * per_char, job)) return "schema validation failed";
  return result;
}

}  // namespace korvend::planner
