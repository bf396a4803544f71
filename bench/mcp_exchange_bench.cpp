// The exchange the capability catalog makes with an MCP server over HTTP for
// each plugin connector (initialize, the initialized notification, then
// "tools/list"), beside the same three POSTs sent by a plain libcurl loop in
// the same run; and, when a daemon is given, GET /api/manifest of that
// daemon, which has one plugin whose server is the same one.
//
//   mcp_exchange_bench URL [ROUNDS [DAEMON_URL TOKEN]]   (default 300 rounds)
//
// URL is a running Streamable HTTP server (scripts/bench-mcp starts the
// reference server and a daemon with the plugin). Prints for each side the
// rounds per second and the median and 99th-percentile time of one round,
// and the goal line of each ratio of the medians to the reference's: at most
// 1.1 (inferred: the round is the server's answers, which both sides wait
// for alike, so the client should add nothing beyond the noise; no figure
// was set).
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "bench/goal_line.hpp"
#include "bench/manifest_fetch.hpp"
#include "bench/round_stats.hpp"
#include "mcp/src/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoalRatio = 1.1;  // inferred, see above

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_exchange_bench: %s\n", what.c_str());
  std::exit(1);
}

using korvend::bench::RoundStats;
using korvend::bench::summarize_rounds;

// One warm-up round (connections and server paths), then `rounds` timed ones.
template <class Round>
RoundStats time_rounds(int rounds, Round round) {
  round(-1);
  std::vector<double> rounds_us;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    round(i);
    rounds_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  return summarize_rounds(std::move(rounds_us), total);
}

// ---- the reference: one libcurl easy handle, kept alive between POSTs

struct Answer {
  long status = 0;
  std::string session_id;
  std::string body;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Answer*>(user)->body.append(data, size * count);
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  constexpr char kName[] = "mcp-session-id:";
  if (line.size() > sizeof(kName) && strncasecmp(line.c_str(), kName, sizeof(kName) - 1) == 0) {
    std::string value = line.substr(sizeof(kName) - 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    static_cast<Answer*>(user)->session_id = value;
  }
  return size * count;
}

Answer post(CURL* easy, const std::string& url, const std::string& body,
            const std::string& session_id) {
  Answer answer;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  if (!session_id.empty()) {
    headers = curl_slist_append(headers, ("Mcp-Session-Id: " + session_id).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
  CURLcode code = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) die(std::string("libcurl: ") + curl_easy_strerror(code));
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

void reference_round(CURL* easy, const std::string& url, int round) {
  std::string id = std::to_string(round);
  Answer init = post(easy, url,
                     R"({"id":"i)" + id +
                         R"(","jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                         R"("clientInfo":{"name":"qz","version":"0.1.0"},)"
                         R"("protocolVersion":"2025-11-25"}})",
                     "");
  if (init.status != 200 || init.session_id.empty()) die("reference initialize failed");
  Answer note =
      post(easy, url, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", init.session_id);
  if (note.status / 100 != 2) die("reference notification failed");
  Answer list = post(easy, url, R"({"id":"l)" + id + R"(","jsonrpc":"2.0","method":"tools/list"})",
                     init.session_id);
  if (list.status != 200 || list.body.find("\"tools\"") == std::string::npos) {
    die("reference tools/list failed");
  }
}

RoundStats run_reference(const std::string& url, int rounds) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  RoundStats stats = time_rounds(rounds, [&](int i) { reference_round(easy, url, i); });
  curl_easy_cleanup(easy);
  return stats;
}

// ---- the MCP client: a fresh client per round, as the catalog makes one.
// Every MCP client sends through one process-wide HTTP client whose
// connections stay open between requests, so this side too makes one
// connection for the whole run, like the reference's easy handle.

RoundStats run_client(const std::string& url, int rounds) {
  korvend::Runtime runtime;
  return time_rounds(rounds, [&](int) {
    korvend::mcp::McpClient client =
        korvend::mcp::mcp_client("bench / everything", korvend::mcp::McpHttpServer{url, {}});
    auto tools = runtime.block_on(korvend::mcp::mcp_list_tools(client));
    if (!tools) die("client listing failed: " + tools.error().report());
  });
}

// ---- GET /api/manifest: the whole catalog, one plugin connector listed

RoundStats run_manifest(const std::string& daemon_url, const std::string& token, int rounds) {
  korvend::bench::ManifestFetcher manifest(daemon_url, token);
  return time_rounds(rounds, [&](int) {
    if (std::string failed = manifest.fetch(); !failed.empty()) die(failed);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc == 4) die("usage: mcp_exchange_bench URL [ROUNDS [DAEMON_URL TOKEN]]");
  std::string url = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  if (rounds <= 0) die("ROUNDS must be positive");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  RoundStats reference = run_reference(url, rounds);
  RoundStats client = run_client(url, rounds);
  korvend::bench::print_rounds("plain libcurl (3 POSTs)", reference);
  korvend::bench::print_rounds("MCP client (initialize + list)", client);
  const korvend::bench::GoalText goal{
      .unit = "x", .reference = "the plain libcurl exchange's", .inferred = true};
  korvend::bench::goal_at_most("MCP client listing over HTTP, median round,",
                               client.median_us / reference.median_us, kGoalRatio, goal);
  if (argc > 4) {
    RoundStats manifest = run_manifest(argv[3], argv[4], rounds);
    korvend::bench::print_rounds("GET /api/manifest (1 plugin)", manifest);
    korvend::bench::goal_at_most("GET /api/manifest with 1 HTTP plugin, median round,",
                                 manifest.median_us / reference.median_us, kGoalRatio, goal);
  }
  return 0;
}
