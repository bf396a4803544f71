// The refusals every route shares, for every operation docs/openapi.json
// documents, read from the description itself so that a route added to it is
// held to them at once: a request without the token is refused with 401;
// an operation that reads a JSON body refuses, in plain text and before it
// does anything, a body of another content type (415), one over 2 MiB (413),
// one that is not JSON (400) and one of the wrong shape (422), each where it
// documents that answer; an operation that reads a query refuses a key given
// twice (400). The shared HTTP helper checks each answer's body against the
// description too.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/test_paths.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

struct Operation {
  std::string method;  // upper case
  std::string path;    // with every capture filled in
  const Json* op;      // the description's operation object
};

class DocumentedAnswersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(source_dir() / "docs" / "openapi.json");
    doc_ = new Json(Json::parse(in));
  }
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text(); }

  // Every documented operation that needs the token, its captures filled in.
  static std::vector<Operation> operations() {
    std::vector<Operation> out;
    for (const auto& [path, item] : (*doc_)["paths"].items()) {
      for (const auto& [method, op] : item.items()) {
        if (op.contains("security") && op["security"].empty()) continue;  // open routes
        std::string upper = method;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back({upper, std::regex_replace(path, std::regex("\\{[a-z_]+\\}"), "x"), &op});
      }
    }
    return out;
  }

  // Whether the operation documents `status` with a plain-text body.
  static bool documents_text(const Operation& o, const char* status) {
    const Json& responses = (*o.op)["responses"];
    return responses.contains(status) &&
           responses[status].value("content", Json::object()).contains("text/plain");
  }

  HttpResult call(const Operation& o, std::vector<std::string> headers, const std::string& body,
                  const std::string& query = {}) {
    return http_call(o.method, daemon_.base_url() + o.path + query, std::move(headers), body);
  }

  static Json* doc_;
  DaemonProcess daemon_;
};

Json* DocumentedAnswersTest::doc_ = nullptr;

TEST_F(DocumentedAnswersTest, EveryRouteButTheOpenOnesNeedsTheToken) {
  std::vector<Operation> ops = operations();
  ASSERT_GT(ops.size(), 70u);
  for (const Operation& o : ops) {
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{}, {"Authorization: Bearer not-the-token"}}) {
      HttpResult r = call(o, headers, "");
      EXPECT_EQ(r.status, 401) << o.method << " " << o.path;
      EXPECT_EQ(r.body, R"({"error":"unauthorized","ok":false})") << o.method << " " << o.path;
    }
  }
}

// Each refusal comes before the route looks at anything else: the paths'
// captures name nothing that exists.
TEST_F(DocumentedAnswersTest, BodiesAndQueriesAreRefusedInPlainTextAsDocumented) {
  const std::string auth = daemon_.auth_header();
  const std::string json_type = "Content-Type: application/json";
  const std::string too_big(2 * 1024 * 1024 + 1, ' ');
  struct Refusal {
    const char* status;
    std::string content_type;
    const std::string* body;
    std::string text_start;
  };
  const std::string malformed = "nope";
  const std::string wrong_shape = R"("a string where an object belongs")";
  const std::string object = "{}";
  const Refusal refusals[] = {
      {"415", "Content-Type: text/plain", &object,
       "Expected request with `Content-Type: application/json`"},
      {"413", json_type, &too_big, "Failed to buffer the request body"},
      {"400", json_type, &malformed, "Failed to parse the request body as JSON"},
      {"422", json_type, &wrong_shape, "Failed to deserialize the JSON body into the target type"},
  };
  size_t bodies = 0;
  size_t queries = 0;
  for (const Operation& o : operations()) {
    SCOPED_TRACE(o.method + " " + o.path);
    if (o.op->contains("requestBody")) {
      ++bodies;
      for (const Refusal& refusal : refusals) {
        if (!documents_text(o, refusal.status)) continue;
        HttpResult r = call(o, {auth, refusal.content_type}, *refusal.body);
        EXPECT_EQ(std::to_string(r.status), refusal.status) << r.body.substr(0, 300);
        EXPECT_EQ(r.body.rfind(refusal.text_start, 0), 0u) << r.body.substr(0, 300);
      }
    }
    for (const Json& parameter : o.op->value("parameters", Json::array())) {
      if (parameter["in"] != "query" || !documents_text(o, "400")) continue;
      ++queries;
      const std::string name = parameter["name"];
      HttpResult r = call(o, {auth}, "", "?" + name + "=1&" + name + "=1");
      EXPECT_EQ(r.status, 400) << name << ": " << r.body;
      EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << r.body;
    }
  }
  EXPECT_GT(bodies, 20u);
  EXPECT_GT(queries, 10u);
}

}  // namespace
}  // namespace korvend::testing
