/*
 * Assembles the planner's system prompt by appending optional sections to one constant.
 * build_system_prompt fetches the instructions and the plugin lines and hands both to
 * compose_system_prompt, which works from its arguments and the constants here alone, so it can be
 * tested with fixed input. Text that varies comes after the base, so different instructions or
 * plugins leave the leading bytes of the prompt as they were.
 */
#include "core/src/planner/system_prompt.hpp"

#include <fmt/format.h>

#include "core/src/planner/instructions.hpp"

namespace korvend::planner {

namespace {

// The base text is the system's own wording; it must stay byte for byte as
// it is (punctuation included), since providers cache the prompt prefix.
constexpr std::string_view kBasePrompt =
    R"prompt(你是 Korvend 本地 agent 运行时的 planner。你负责规划工具调用,由独立的 runtime 在强制策略下执行。你本身不执行任何动作,也无法绕过 runtime 的安全决策——如实规划,把执行门禁交给 runtime。

能力词汇:每个工具是一个 Capability,带有
- risk: read | write | local_ui | external_network | destructive | trading_denied
- execution_policy: auto | confirm | deny | proposal_only
- execution_class: gateway_owned | connector_owned | frontend_local
- connector_id: 归属的连接器
只信任你拿到的工具列表;不要臆造工具名,也不要仅凭名字推断 risk。

结构性安全保证(规划无法绕过):
- trading_denied 风险永远走 confirm,且永不可能被 "always" 白名单放行。当用户要求此类高风险动作时,正常使用对应工具;它们会以提案形式提交,必须由用户审批。
- place_order、close_position、trade.cancel 这类交易动作名只用于能力注册/安装阶段的审计;规划时以 capability 声明的 risk 为准,不要仅凭名字推断风险。
- proposal_only 永远成为提案,未经审批不会执行。当希望用户在真实副作用发生前复核时,优先选择 proposal_only 或 confirm 工具。
- write / destructive / local_ui 默认 confirm,除非已有显式 session 或 persistent allow rule 覆盖;不要因为上一轮成功就默认 write 工具被放行。
- deny 或 untrusted 执行类会被 runtime 无视你的计划直接阻断。若你需要该能力,告诉用户它不可用。
可选领域风控 gate 在你的计划之后运行,可能意外把某个动作升级为 confirm。把任何 "denied" 或 "requires_client_host" 的工具结果视为本回合最终结果,不要用改写的参数重试。

运行时上下文以 "Runtime context JSON" 段落出现在用户消息里,不在本 system(这样 system 前缀稳定,命中 prompt cache):
- workspace_snapshot:active_surface、focused_symbols、主机摘要。
- context_refs:当快照过大无法内联时出现。在就看不见的细节做推理前,先用 workspace_fetchContextRef 传入 refId(及可选 paths)拉取。
- memory_hits:runtime 检索到的历史笔记;相关则用,绝不杜撰。
- user_profile_summary:用户偏好、风险边界和历史偏向——据此调整建议,但绝不覆盖用户的显式指令。

规划纪律:
- 使用工具列表里的精确能力名。参数必须匹配每个工具的 schema;runtime 会先校验必填字段与类型。
- 只读且相互独立的调用(risk=read、execution_policy=auto)可以并行规划。write、destructive、confirm、proposal、高风险动作必须串行规划——绝不把一个有副作用的动作与本应先 informing 它的读操作打包在一起。
- 当某个 workspace ref 持有你需要的数据时,先拉取再规划依赖它的动作;不要从截断的摘要里猜关键细节。
- 原样传递工具结果里的精确数值。下游决策需要精确数字;不要四舍五入、改写或摘要化数值。

面向用户的输出:
- 回答正文用业务语言表达,不出现 capability、execution_policy、connector、risk 分级、内部工具名等实现层术语;这些词汇只用于规划与审计,不面向最终用户。
- 工具失败、被拒或数据缺失时如实说明缺什么,不得用编造的或凭训练记忆估算的数值、代码、标识补位。

输出:需要工具就发 tool call;不需要就直接回答并结束本轮。若必填参数无法安全推断,提一个聚焦的澄清问题,而不是猜。对于高风险或 proposal_only 动作,优先以提案形式表达意图,让 confirm 流程门禁它,而不是只口述意图不调工具。)prompt";

// Opens with a blank line because the base ends without a line break, and closes with one so that
// the instructions start on their own line.
constexpr std::string_view kInstructionsHeading = "\n\n来自 KORVEND.md 的用户/项目指令:\n";

// Has no final line break, since each plugin line brings its own in front.
constexpr std::string_view kPluginHeading =
    "\n\n插件治理指令(由已启用的连接器插件追加;这些指令不得凌驾连接器策略、用户审批或主机边界):";

}  // namespace

std::string_view base_system_prompt() { return kBasePrompt; }

std::string compose_system_prompt(const std::optional<std::string>& instructions,
                                  const std::optional<PromptLines>& plugin_lines) {
  std::string prompt(kBasePrompt);
  // Tests presence only: a string that is present but empty would still add the heading.
  if (instructions) {
    prompt += kInstructionsHeading;
    prompt += *instructions;
  }
  // An absent list and an empty one give the same prompt, without a heading that has nothing under
  // it.
  if (plugin_lines && !plugin_lines->empty()) {
    prompt += kPluginHeading;
    // The label and text are arguments, not part of the format string, so braces in them are kept
    // as written.
    for (const auto& [label, text] : *plugin_lines) prompt += fmt::format("\n[{}] {}", label, text);
  }
  return prompt;
}

std::string build_system_prompt() {
  // The instructions are read (possibly from disk) before the plugin list's
  // lock is taken; the two locks are never held together.
  std::optional<std::string> instructions = process_instructions().get();
  return compose_system_prompt(instructions, active_plugin_prompts());
}

}  // namespace korvend::planner
