/*
 * Holds HTTP answers and event-stream frames against the OpenAPI description, which a process-wide
 * Contract loads on first use. A URL is cut to its path and matched to a path template, then
 * narrowed to the operation, the response, the media type and the schema, and the first step that
 * finds nothing decides the outcome. An empty list of problems means the answer conforms. The
 * entry points differ in what they do with that list: hand it back, or fail the test on problems
 * and record a conforming answer or frame. Compiled schemas are shared between threads behind a
 * mutex.
 */
#include "tests/support/api_contract.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "tests/support/api_records.hpp"
#include "tests/support/test_paths.hpp"

namespace korvend::testing {

namespace {

using Json = nlohmann::json;

// Empty segments are kept, so a trailing slash counts: "/a/" gives "a" and "", while "/" and ""
// give no segments. match() compares segment counts first, so "/a" and "/a/" can never match the
// same template.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    size_t slash = path.find('/');
    // With no slash left, npos as the length takes the whole rest, so the last segment needs no
    // case of its own.
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The path of a URL: after the authority, before the query.
std::string url_path(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : url.find('/', start + 3);
  if (start == std::string::npos) return "/";
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The content type without parameters, lower-case.
std::string media_type(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-type");
  if (it == headers.end()) return "";
  // "Application/JSON ; charset=utf-8" is cut at the semicolon, loses the space left at its end
  // and comes out as "application/json". Without a semicolon the whole value is kept.
  std::string type = it->second.substr(0, it->second.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast to unsigned char.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

// The API description and the schemas compiled from it.
class Contract {
 public:
  // The language runs the constructor once even when several threads arrive together. A failed
  // load is kept as well: load_error() stays set and templates_ stays empty, so match() then finds
  // nothing.
  static Contract& get() {
    static Contract contract;
    return contract;
  }

  const Json& doc() const { return doc_; }
  const std::string& load_error() const { return load_error_; }

  // The template that matches the path: the daemon's router rule, a fixed
  // segment wins over a capture at the first place they differ.
  std::optional<std::string> match(const std::string& path) const {
    std::vector<std::string> segs = split_path(path);
    // Points into templates_, which does not change after construction, so the pointer stays valid
    // for the whole loop.
    const std::vector<std::string>* best = nullptr;
    std::optional<std::string> best_name;
    for (const auto& [name, parts] : templates_) {
      if (parts.size() != segs.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < segs.size() && ok; ++i) {
        // A capture takes any segment but an empty one, so "/api/sessions/" does not match
        // "/api/sessions/{id}".
        ok = parts[i].starts_with('{') ? !segs[i].empty() : parts[i] == segs[i];
      }
      if (!ok) continue;
      if (best != nullptr) {
        bool better = false;
        // For "/a/b/c", "/a/b/{x}" beats "/a/{y}/c": they first differ at the second segment, and
        // the fixed one there wins whatever follows. Templates with captures in the same places
        // leave `better` false, so the one met first stays.
        for (size_t i = 0; i < segs.size(); ++i) {
          bool a = parts[i].starts_with('{');
          bool b = (*best)[i].starts_with('{');
          if (a != b) {
            better = !a;
            break;
          }
        }
        if (!better) continue;
      }
      best = &parts;
      best_name = name;
    }
    return best_name;
  }

  // Validates `value` against `schema` (a part of the description); the
  // problems found, empty when it conforms.
  std::vector<std::string> validate(const Json& schema, const Json& value) {
    std::shared_ptr<const valijson::Schema> compiled;
    // The schema's text is the cache key, so equal schemas of different routes share one compiled
    // form. Json sorts object keys, so the order of members cannot make two keys of one schema.
    std::string key = schema.dump();
    {
      // Held for the lookup alone. Compiling happens without the lock, so other threads are not
      // held up, at the price that two may compile the same schema at once.
      std::lock_guard lock(mu_);
      auto it = compiled_.find(key);
      if (it != compiled_.end()) compiled = it->second;
    }
    if (!compiled) {
      // Wrapped so that "#/components/..." references resolve in the
      // wrapper, which carries the description's components.
      Json wrapper = {{"allOf", Json::array({schema})}, {"components", doc_["components"]}};
      auto fresh = std::make_shared<valijson::Schema>();
      try {
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        valijson::adapters::NlohmannJsonAdapter adapter(wrapper);
        parser.populateSchema(adapter, *fresh);
      } catch (const std::exception& e) {
        // A failed compile is not cached: the next call with this schema tries again and reports
        // the same problem.
        return {std::string("the schema does not compile: ") + e.what()};
      }
      std::lock_guard lock(mu_);
      // If another thread stored this schema meanwhile, emplace keeps that entry and returns it,
      // and the fresh one is dropped.
      compiled = compiled_.emplace(key, fresh).first->second;
    }
    valijson::ValidationResults results;
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter target(value);
    if (validator.validate(*compiled, target, &results)) return {};
    std::vector<std::string> problems;
    valijson::ValidationResults::Error error;
    // Takes the errors one by one and joins the pieces of each context into the place in the value
    // that the error is about.
    while (results.popError(error)) {
      std::string where;
      for (const std::string& part : error.context) where += part;
      problems.push_back(where + ": " + error.description);
    }
    // Callers read an empty list as conforming, so a failed validation must return at least one
    // problem.
    if (problems.empty()) problems.push_back("does not match the schema");
    return problems;
  }

 private:
  // Keeps a failure as text instead of throwing, so the checks can report it as a problem of the
  // test that asked.
  Contract() {
    std::filesystem::path path;
    try {
      path = source_dir() / "docs" / "openapi.json";
    } catch (const std::exception& e) {
      load_error_ = e.what();
      return;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off: broken text gives a discarded value, which the next
    // check catches.
    doc_ = Json::parse(text.str(), nullptr, false);
    // Reading through rdbuf() leaves the state of `in` alone, so `!in` tells that the file did not
    // open.
    if (!in || doc_.is_discarded() || !doc_.contains("paths")) {
      load_error_ = "cannot read " + path.string();
      return;
    }
    for (const auto& [name, item] : doc_["paths"].items()) {
      templates_.emplace_back(name, split_path(name));
    }
  }

  Json doc_;
  std::string load_error_;
  // Each template as written, with its segments split once here so that match() need not split
  // them per request.
  std::vector<std::pair<std::string, std::vector<std::string>>> templates_;
  std::mutex mu_;
  // Guarded by mu_. Entries are not removed, and the shared pointer lets validate() use a schema
  // after releasing the lock.
  std::map<std::string, std::shared_ptr<const valijson::Schema>> compiled_;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The documented operation of a request, or null.
const Json* operation(const Contract& contract, const std::string& method,
                      const std::string& path_template) {
  // The template must be one that match() returned: operator[] on a const Json requires the key to
  // exist.
  const Json& item = contract.doc()["paths"][path_template];
  // A HEAD request is held against the GET operation, and the description spells methods in lower
  // case.
  std::string key = lower(method == "HEAD" ? "GET" : method);
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

// The problems of one answer; when it is an answer of a documented
// operation, `documented` receives "METHOD path status" with the response
// key it matched (the status, or "default").
std::vector<std::string> answer_problems(const std::string& method, const std::string& url,
                                         long status,
                                         const std::map<std::string, std::string>& headers,
                                         const std::string& body, std::string* documented) {
  Contract& contract = Contract::get();
  if (!contract.load_error().empty()) return {contract.load_error()};
  if (status == 0) return {};
  // The reference resolves because validate() puts the description's components beside the schema.
  const Json unauthorized = {{"$ref", "#/components/schemas/Failure"}};
  std::optional<std::string> path_template = contract.match(url_path(url));
  const Json* op = path_template ? operation(contract, method, *path_template) : nullptr;
  if (op == nullptr) {
    // Unknown paths and methods answer an empty 404 or 405 (401 first
    // without the token).
    int expected = path_template ? 405 : 404;
    if (status == 401) return contract.validate(unauthorized, Json::parse(body, nullptr, false));
    if (status != expected) {
      return {"an undocumented route answered " + std::to_string(status) + ", not " +
              std::to_string(expected)};
    }
    if (!body.empty()) return {"the " + std::to_string(status) + " answer has a body"};
    return {};
  }
  const Json& responses = (*op)["responses"];
  // The exact status wins: "default" is tried only when the description has no entry for this
  // number.
  auto response = responses.find(std::to_string(status));
  // A route that passes a peer's status on documents it as "default".
  if (response == responses.end()) response = responses.find("default");
  if (response == responses.end()) {
    return {"status " + std::to_string(status) + " is not documented for this route"};
  }
  *documented = method + " " + *path_template + " " + response.key();
  // `documented` is already set here although the checks below may still find problems, so it
  // counts only when the returned list is empty.
  auto content = response->find("content");
  if (content == response->end()) {
    if (method != "HEAD" && !body.empty()) return {"the answer has a body, none is documented"};
    return {};
  }
  std::string type = media_type(headers);
  // The description must spell the type as media_type() returns it, in lower case and without
  // parameters. A missing header gives an empty type, which normally ends here as undocumented.
  auto media = content->find(type);
  if (media == content->end()) {
    return {"content type `" + type + "` is not documented for status " + std::to_string(status)};
  }
  // Other types are checked by name alone; the frames of an event stream go through
  // check_api_stream_frame().
  if (method == "HEAD" || type != "application/json") return {};
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return {"the body is not JSON"};
  return contract.validate((*media)["schema"], value);
}

}  // namespace

std::optional<std::string> api_path_template(const std::string& url) {
  return Contract::get().match(url_path(url));
}

std::vector<std::string> api_answer_problems(const std::string& method, const std::string& url,
                                             long status,
                                             const std::map<std::string, std::string>& headers,
                                             const std::string& body) {
  std::string documented;
  // The matched operation is dropped, so this call leaves no record.
  return answer_problems(method, url, status, headers, body, &documented);
}

void check_api_answer(const std::string& method, const std::string& url, long status,
                      const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string documented;
  std::vector<std::string> problems =
      answer_problems(method, url, status, headers, body, &documented);
  // `documented` is still empty when there was no status or when an unknown route was refused as
  // expected; such answers pass but leave no record.
  if (problems.empty()) {
    // A HEAD answer's body is not checked: it does not count as seen.
    if (!documented.empty() && method != "HEAD") append_api_record("answer\t" + documented);
    return;
  }
  std::string joined;
  for (const std::string& p : problems) joined += "\n  " + p;
  ADD_FAILURE() << "the answer to " << method << " " << url_path(url) << " (" << status
                << ") does not match docs/openapi.json:" << joined
                << "\nbody: " << body.substr(0, 2000);
}

void check_api_stream_frame(const std::string& method, const std::string& url,
                            const std::string& data) {
  Contract& contract = Contract::get();
  if (!contract.load_error().empty()) {
    ADD_FAILURE() << contract.load_error();
    return;
  }
  std::optional<std::string> path_template = contract.match(url_path(url));
  const Json* op = path_template ? operation(contract, method, *path_template) : nullptr;
  if (op == nullptr) return;  // the answer's own check reports it
  // Frames are looked up under the 200 response alone. The fallbacks turn a missing level into an
  // empty object or null, so a route without a documented stream ends at the check below instead
  // of throwing.
  const Json& ok = (*op)["responses"].value("200", Json::object());
  const Json stream = ok.value("content", Json::object()).value("text/event-stream", Json());
  if (!stream.is_object() || !stream.contains("x-korvend-events")) return;
  // The extension holds the bare name of a schema among the components, which is also the name the
  // record carries.
  Json schema = {{"$ref", "#/components/schemas/" + stream["x-korvend-events"].get<std::string>()}};
  Json value = Json::parse(data, nullptr, false);
  std::vector<std::string> problems = value.is_discarded()
                                          ? std::vector<std::string>{"the frame's data is not JSON"}
                                          : contract.validate(schema, value);
  if (problems.empty()) {
    // A conforming frame without a string `type` passes but is not recorded, as there is no event
    // kind to name.
    auto type = value.find("type");
    if (type != value.end() && type->is_string()) {
      append_api_record("frame\t" + stream["x-korvend-events"].get<std::string>() + "\t" +
                        type->get<std::string>());
    }
    return;
  }
  std::string joined;
  for (const std::string& p : problems) joined += "\n  " + p;
  ADD_FAILURE() << "a frame of " << method << " " << url_path(url)
                << " does not match docs/openapi.json:" << joined << "\ndata: " << data;
}

}  // namespace korvend::testing
