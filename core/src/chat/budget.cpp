/*
 * Keeps a run's usage counters and turns them into a verdict of ok, warn or halt. Planner calls
 * are folded into RunUsage, which is then compared with RunBudget; the timed variant refreshes the
 * elapsed seconds first. Tool calls are counted apart, in ToolCallBudget, where one call both
 * checks and charges. Nothing here locks, so threads sharing a counter struct must serialise their
 * calls.
 */
#include "core/src/chat/budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/src/arithmetic.hpp"

namespace korvend::chat {

namespace {

constexpr double kWarnRatio = 0.8;

}  // namespace

BudgetStatus check_run_budget(const RunBudget& budget, const RunUsage& usage) {
  auto halt = [&](HaltKind kind) {
    return budget_status::Halt{kind, budget_halt_message(kind, usage, budget)};
  };
  // The first limit exceeded names the halt, so the order of these tests matters. Only the token
  // limit treats zero as unlimited: a zero cost limit halts on any positive cost.
  if (budget.max_tokens != 0 && usage.tokens > budget.max_tokens) return halt(HaltKind::kTokens);
  if (usage.elapsed_secs > budget.max_wall_secs) return halt(HaltKind::kWall);
  if (usage.cost_usd > budget.max_cost_usd) return halt(HaltKind::kCost);
  // The non-zero tests guard the divisions, and the cast keeps 801/1000 at 0.801 instead of an
  // integer 0. Elapsed time never causes a warning.
  bool warn = (budget.max_tokens != 0 &&
               static_cast<double>(usage.tokens) / budget.max_tokens > kWarnRatio) ||
              (budget.max_cost_usd > 0 && usage.cost_usd / budget.max_cost_usd > kWarnRatio);
  if (!warn) return budget_status::Ok{};
  return budget_status::Warn{fmt::format("tokens={}/{} cost=${:.4f}/${:.2f}", usage.tokens,
                                         budget.max_tokens, usage.cost_usd, budget.max_cost_usd)};
}

BudgetStatus check_run_budget_since(const RunBudget& budget, RunUsage& usage,
                                    std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The cast truncates, so 120.9 seconds count as 120 and a limit of 120 halts only from 121.
  usage.elapsed_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  return check_run_budget(budget, usage);
}

std::string budget_halt_message(HaltKind kind, const RunUsage& usage, const RunBudget& budget) {
  switch (kind) {
    case HaltKind::kTokens:
      return fmt::format("budget halt: tokens {}/{} exceeded", usage.tokens, budget.max_tokens);
    case HaltKind::kWall:
      return fmt::format("budget halt: wall {}s/{}s exceeded", usage.elapsed_secs,
                         budget.max_wall_secs);
    case HaltKind::kCost:
      return fmt::format("budget halt: cost ${:.4f}/${:.2f} exceeded", usage.cost_usd,
                         budget.max_cost_usd);
  }
  return {};
}

std::uint64_t planner_call_tokens(const records::TokenUsage& call) {
  if (call.total_tokens) return *call.total_tokens;
  if (call.input_tokens && call.output_tokens) {
    return saturating_add(*call.input_tokens, *call.output_tokens);
  }
  // At most one of the two counts is present here, so the nested fallback picks it, or 0.
  return call.input_tokens.value_or(call.output_tokens.value_or(0));
}

void account_planner_usage(RunUsage& usage, const records::TokenUsage& call,
                           double price_per_output_token) {
  std::uint64_t tokens = planner_call_tokens(call);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Both operands fit in 32 bits, so the 64-bit sum cannot wrap before it is clamped: 4294967294 +
  // 5 becomes 4294967295.
  usage.tokens = static_cast<std::uint32_t>(std::min(kMax, usage.tokens + std::min(tokens, kMax)));
  if (price_per_output_token > 0) {
    usage.cost_usd += price_per_output_token * static_cast<double>(call.output_tokens.value_or(0));
  }
}

std::optional<std::string> check_tool_call_budget(ToolCallBudget& budget, std::uint64_t requested,
                                                  std::uint64_t requested_frontend) {
  if (saturating_add(budget.used, requested) > budget.max_tool_calls) {
    return fmt::format("tool call budget exceeded: used={}, requested={}, limit={}", budget.used,
                       requested, budget.max_tool_calls);
  }
  if (saturating_add(budget.frontend_used, requested_frontend) > budget.max_frontend_local_calls) {
    return fmt::format("frontend local tool call budget exceeded: used={}, requested={}, limit={}",
                       budget.frontend_used, requested_frontend, budget.max_frontend_local_calls);
  }
  // Both limits have passed by now, so a refusal leaves both counters untouched. Frontend calls
  // are part of `requested` and count against both limits.
  budget.used += requested;
  budget.frontend_used += requested_frontend;
  return std::nullopt;
}

}  // namespace korvend::chat
