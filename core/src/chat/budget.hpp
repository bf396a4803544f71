// The budgets of an agentic run: the limits that halt a run that has lasted
// too long, used too many tokens or cost too much, and the budget on the
// number of tool calls.
//
// Plain values and functions over them; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/src/records/token_usage.hpp"

namespace korvend::chat {

struct RunBudget {
  std::uint64_t max_wall_secs = 120;
  double max_cost_usd = 2.0;
  std::uint32_t max_tokens = 0;  // 0: no token limit and no token warning
  std::uint64_t max_planner_attempts = 2;
};

// What a run has used so far.
struct RunUsage {
  std::uint64_t elapsed_secs = 0;  // whole seconds since the start, taken before each check
  double cost_usd = 0.0;
  std::uint32_t tokens = 0;  // saturating
};

enum class HaltKind { kTokens, kWall, kCost };

namespace budget_status {
struct Ok {};
struct Warn {
  std::string text;
};
struct Halt {
  HaltKind kind;
  std::string text;  // budget_halt_message
};
}  // namespace budget_status
using BudgetStatus = std::variant<budget_status::Ok, budget_status::Warn, budget_status::Halt>;

// In order: tokens above a non-zero max_tokens, elapsed above max_wall_secs,
// cost above max_cost_usd halt; else a token ratio or (with a positive cost
// limit) a cost ratio above 0.8 warns with "tokens={}/{} cost=${:.4}/${:.2}".
// Every comparison is strict.
BudgetStatus check_run_budget(const RunBudget& budget, const RunUsage& usage);

// Sets usage.elapsed_secs to the whole seconds since `start`, then checks
// the budget as check_run_budget does.
BudgetStatus check_run_budget_since(const RunBudget& budget, RunUsage& usage,
                                    std::chrono::steady_clock::time_point start);

// "budget halt: tokens {}/{} exceeded", "budget halt: wall {}s/{}s exceeded"
// or "budget halt: cost ${:.4}/${:.2} exceeded".
std::string budget_halt_message(HaltKind kind, const RunUsage& usage, const RunBudget& budget);

// The tokens of one planner call: its total, else input + output
// (saturating), else the one present, else 0.
std::uint64_t planner_call_tokens(const records::TokenUsage& call);

// Adds one planner call: its total tokens (else input + output, else the
// one present, else 0), saturating; and with a positive price, price times
// its output tokens to the cost.
void account_planner_usage(RunUsage& usage, const records::TokenUsage& call,
                           double price_per_output_token);

// The run's limits on tool calls and what it has used of them.
struct ToolCallBudget {
  std::uint64_t max_tool_calls = 0;
  std::uint64_t max_frontend_local_calls = 0;
  std::uint64_t used = 0;
  std::uint64_t frontend_used = 0;
};

// Charges `requested` calls, `requested_frontend` of them frontend-local,
// or refuses with "tool call budget exceeded: used={}, requested={},
// limit={}" or "frontend local tool call budget exceeded: ..." and charges
// nothing.
std::optional<std::string> check_tool_call_budget(ToolCallBudget& budget, std::uint64_t requested,
                                                  std::uint64_t requested_frontend);

}  // namespace korvend::chat
