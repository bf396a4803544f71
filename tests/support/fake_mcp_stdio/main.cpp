// A scripted MCP server over standard streams for tests, misbehaving on
// request. It reads one JSON-RPC message per line and answers as a stdio
// server does:
//   "initialize"   {"protocolVersion":"2025-11-25","serverInfo":{...},...}
//   "tools/list"   {"tools":[echo]}
//   "tools/call"   "echo" gives {"content":[{"type":"text","text":"Echo: <message>"}]}
//   notifications  nothing
//   anything else  the JSON-RPC error -32601 "Method not found"
//
//   fake_mcp_stdio_server [--log FILE] [--pid-file FILE] [--stderr TEXT]
//                         [--exit-at-start N] [--noise] [--on METHOD=ACTION]...
//
//   --log FILE        appends the method of each message received, one a line
//   --pid-file FILE   writes the process id at start
//   --stderr TEXT     writes TEXT and a newline to standard error at start
//   --exit-at-start N exits with status N once the flags are read, before
//                     reading anything
//   --noise           before every answer: a blank line, a line that is not
//                     JSON, a request of its own reusing the id being
//                     answered and a progress notification for a token no
//                     request sent; answers end in "\r\n"
//   --on METHOD=ACTION  when METHOD arrives, instead of answering it:
//     exit            exits at once (status 0)
//     close-stdin     closes standard input and stays, silent
//     close-stdout    closes standard output and stays, silent
//     numeric-id      answers with the id 7
//     list-changed    sends "notifications/tools/list_changed", then answers
//     progress        when the request carries params._meta.progressToken,
//                     sends "notifications/progress" 1 of 2 and 2 of 2 with
//                     that token (as real servers do, nothing without a
//                     token), then answers
//     endless-line    writes a line that never ends until killed
//     invalid-utf8    writes a line holding a byte that is not UTF-8
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

void emit(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(1);
    done += static_cast<size_t>(n);
  }
}

json echo_tool() {
  return json::parse(R"({"name":"echo","description":"Echoes back the input string",
    "inputSchema":{"type":"object","properties":{"message":{"type":"string"}},
    "required":["message"]}})");
}

json answer_for(const json& request) {
  const std::string method = request.value("method", "");
  json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
  if (method == "initialize") {
    answer["result"] = {{"protocolVersion", "2025-11-25"},
                        {"capabilities", {{"tools", {{"listChanged", true}}}}},
                        {"serverInfo", {{"name", "fake-stdio"}, {"version", "1.0.0"}}}};
  } else if (method == "tools/list") {
    answer["result"] = {{"tools", json::array({echo_tool()})}};
  } else if (method == "tools/call" && request["params"].value("name", "") == "echo") {
    std::string message = request["params"]["arguments"].value("message", "");
    answer["result"] = {
        {"content", json::array({{{"type", "text"}, {"text", "Echo: " + message}}})}};
  } else {
    answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_path;
  bool noise = false;
  std::map<std::string, std::string> actions;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--noise") {
      noise = true;
      continue;
    }
    if (i + 1 >= argc) break;
    std::string value = argv[++i];
    if (flag == "--log") {
      log_path = value;
    } else if (flag == "--pid-file") {
      std::ofstream(value) << ::getpid() << "\n";
    } else if (flag == "--stderr") {
      std::cerr << value << std::endl;
    } else if (flag == "--exit-at-start") {
      return std::stoi(value);
    } else if (flag == "--on") {
      size_t eq = value.find('=');
      actions[value.substr(0, eq)] = value.substr(eq + 1);
    }
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) continue;
    const std::string method = request.value("method", "");
    if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << method << "\n";
    if (!request.contains("id")) continue;  // a notification

    auto action = actions.find(method);
    std::string what = action == actions.end() ? "" : action->second;
    if (what == "exit") return 0;
    if (what == "close-stdin" || what == "close-stdout") {
      ::close(what == "close-stdin" ? STDIN_FILENO : STDOUT_FILENO);
      while (true) ::pause();
    }
    if (what == "endless-line") {
      std::string chunk(1 << 16, 'x');
      while (true) emit(chunk);
    }
    if (what == "invalid-utf8") {
      emit("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":\"\xff\"}\n");
      continue;
    }
    if (what == "list-changed") {
      emit(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
           "\n");
    }
    const json token = request.value("/params/_meta/progressToken"_json_pointer, json());
    if (what == "progress" && !token.is_null()) {
      for (int step = 1; step <= 2; ++step) {
        json note = {{"jsonrpc", "2.0"},
                     {"method", "notifications/progress"},
                     {"params", {{"progress", step}, {"total", 2}, {"progressToken", token}}}};
        emit(note.dump() + "\n");
      }
    }
    json answer = answer_for(request);
    if (what == "numeric-id") answer["id"] = 7;
    std::string end = "\n";
    if (noise) {
      json own_request = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"method", "ping"}};
      json stray = {{"jsonrpc", "2.0"},
                    {"method", "notifications/progress"},
                    {"params", {{"progress", 9}, {"progressToken", "never-sent"}}}};
      emit(
          "\n"
          "not json\n" +
          own_request.dump() + "\n" + stray.dump() + "\n");
      end = "\r\n";
    }
    emit(answer.dump() + end);
  }
  return 0;
}
