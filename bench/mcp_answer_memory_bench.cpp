// The daemon binary's peak resident memory while it reads large answers of a
// plugin's MCP server over HTTP, beside what one copy of each answer costs
// as a parsed document in this program.
//
//   mcp_answer_memory_bench [TOOLS]   (default 200000 tools, about 58 MB)
//
// A daemon is started on a temporary data directory with one plugin whose
// server is the scripted MCP server of tests/support. For each answer below
// the daemon's peak resident size (VmHWM) is reset to its current size,
// GET /api/connectors/{id}/capabilities is sent once, and the answer's
// status, the start of its message and the peak above the size before it
// are printed, with that peak per byte of the server's answer and as a
// multiple of the reference: the heap this program holds for the answer's
// text and its tree parsed with nlohmann (one copy of the document):
//   - a listing of 100 tools;
//   - TOOLS tools of about 290 bytes each;
//   - a listing at the documented limits (tool count and bytes);
//   - 1,000 tools with schemas of nested objects (many values of a few
//     bytes each): 1 MB in all, and just under the byte limit;
//   - an event stream whose one line never ends (64 MB sent; no reference).
// The goal of each answer (inferred: none was set, and the manual bounds a
// listing so that its parsed form stays within about 35 MB whatever its
// shape, and cuts off longer answers and lines): the peak above the size
// before at most 35 MB, a goal line each.
#include <malloc.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_daemon.hpp"
#include "bench/goal_line.hpp"
#include "mcp/src/limits.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace {

using namespace korvend::testing;
using nlohmann::json;

constexpr char kConnector[] = "mcp_bench_files";
constexpr double kGoalPeakMb = 35;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_answer_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// A status field of /proc/<pid>/status in MB.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
  }
  die("no " + field + " for pid " + std::to_string(pid));
}

// Sets the peak resident size of the process to its current size.
void reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  if (!clear.flush()) die("cannot reset the peak resident size");
}

// `count` tools whose descriptions make each about `bytes` long as JSON.
std::vector<json> tools(std::size_t count, std::size_t bytes) {
  std::vector<json> out;
  out.reserve(count);
  json base = FakeMcpServer::echo_tool();
  std::size_t base_size = base.dump().size() + 12;
  std::string padding(bytes > base_size ? bytes - base_size : 0, 'd');
  for (std::size_t i = 0; i < count; ++i) {
    json tool = base;
    tool["name"] = "tool_" + std::to_string(i);
    tool["description"] = padding;
    out.push_back(std::move(tool));
  }
  return out;
}

// `count` tools whose input schemas nest objects with one property each,
// deep and then side by side, until each tool is about `bytes` long as JSON:
// many values of a few bytes each.
std::vector<json> nested_tools(std::size_t count, std::size_t bytes) {
  json level = {{"type", "object"}, {"properties", json::object()}};
  std::size_t level_bytes = level.dump().size() + 8;
  json schema = {{"type", "object"}, {"properties", json::object()}};
  for (std::size_t i = 0; schema.dump().size() + 96 + level_bytes < bytes; ++i) {
    json inner = level;
    inner["properties"]["v"] = {{"type", "integer"}};
    schema["properties"]["p" + std::to_string(i)] = std::move(inner);
  }
  std::vector<json> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({{"name", "nested_" + std::to_string(i)}, {"inputSchema", schema}});
  }
  return out;
}

// An event stream of a "data:" line that never ends: `megabytes` chunks of
// 1 MB without a line end.
FakeAnswer endless_line(std::size_t megabytes) {
  FakeAnswer answer;
  answer.headers = {{"content-type", "text/event-stream"}};
  std::vector<StreamChunk> chunks = {{std::chrono::milliseconds(0), "data: {\"x\":\""}};
  std::string block(1024 * 1024, 'x');
  for (std::size_t i = 0; i < megabytes; ++i) chunks.push_back({{}, block});
  answer.chunks = std::move(chunks);
  return answer;
}

struct Row {
  std::string name;
  std::size_t answer_bytes;
  double reference_mb = 0;  // 0: none
};

// The heap this process holds for `text` and its tree parsed with nlohmann,
// in MB.
double document_mb(const std::string& text) {
  auto held = [] {
    struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
  };
  double before = held();
  std::string copy = text;
  json tree = json::parse(copy);
  return (held() - before) / (1024 * 1024);
}

void measure(const DaemonProcess& daemon, const Row& row) {
  pid_t pid = daemon.pid();
  reset_peak(pid);
  double before = status_mb(pid, "VmRSS");
  auto started = std::chrono::steady_clock::now();
  HttpResult answer =
      daemon.api_call("GET", std::string("/api/connectors/") + kConnector + "/capabilities", {},
                      std::chrono::seconds(180));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double peak = status_mb(pid, "VmHWM");
  std::string message;
  json body = json::parse(answer.body, nullptr, false);
  if (body.is_object() && body.contains("error")) message = body["error"].dump();
  if (body.is_object() && body.contains("count")) message = "count " + body["count"].dump();
  if (message.size() > 110) message = message.substr(0, 110) + "...";
  double above = peak - before;
  double per_byte = above * 1024 * 1024 / static_cast<double>(row.answer_bytes);
  std::printf("%-26s %6.1f MB  status %ld in %5.1f s  peak %6.1f MB, %+6.1f MB = %5.1f B/B",
              row.name.c_str(), static_cast<double>(row.answer_bytes) / 1e6, answer.status, seconds,
              peak, above, per_byte);
  if (row.reference_mb > 0) {
    std::printf("  reference %6.1f MB, ratio %.2f", row.reference_mb, above / row.reference_mb);
  }
  std::printf("\n    %s\n", message.c_str());
  korvend::bench::goal_at_most("daemon peak above its size before, " + row.name + ",", above,
                               kGoalPeakMb, {.unit = " MB", .decimals = 1, .inferred = true});
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t many = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  if (many < 1) die("usage: mcp_answer_memory_bench [TOOLS]");

  FakeMcpServer server;
  DaemonProcess daemon;
  if (!daemon.wait_ready()) die("the daemon did not come up: " + daemon.stderr_text());
  std::filesystem::path dir = daemon.home() / "plugin-source";
  std::filesystem::create_directories(dir);
  json manifest = {
      {"id", "bench"},
      {"name", "bench"},
      {"version", "1"},
      {"description", ""},
      {"mcp_servers", {{{"id", "files"}, {"transport", "http"}, {"url", server.url()}}}}};
  write_file(dir / "plugin.json", manifest.dump());
  HttpResult installed =
      daemon.api_call("POST", "/api/plugins/install", json{{"path", dir.string()}}.dump());
  if (installed.status != 200) die("install answered " + installed.body);

  // Queues the listing and gives its row.
  auto listing = [&](std::string name, std::vector<json> listed) {
    std::string text =
        json{{"jsonrpc", "2.0"}, {"id", "x"}, {"result", {{"tools", listed}}}}.dump();
    Row row{std::move(name), text.size(), document_mb(text)};
    server.enqueue_answer("tools/list", [listed = std::move(listed)](const json& request) {
      return mcp_result_answer(request.value("id", json()), {{"tools", listed}});
    });
    malloc_trim(0);
    return row;
  };

  std::printf("daemon idle: %.1f MB resident\n", status_mb(daemon.pid(), "VmRSS"));
  measure(daemon, listing("100 tools", tools(100, 290)));
  measure(daemon, listing(std::to_string(many) + " tools", tools(many, 320)));
  std::size_t at_limit = korvend::mcp::kMaxListedTools;
  std::size_t per_tool = korvend::mcp::kMaxListingBytes / at_limit - 64;
  measure(daemon, listing("at the limits", tools(at_limit, per_tool)));
  // Nested schemas: a quarter of the bytes (within the value bound), and
  // just under the byte bound (past it).
  measure(daemon, listing("nested, 1 MB", nested_tools(at_limit, per_tool / 4)));
  measure(daemon, listing("nested, at the byte limit", nested_tools(at_limit, per_tool)));
  server.enqueue("tools/list", endless_line(64));
  measure(daemon, {"endless event-stream line", 64u << 20});
  return 0;
}
