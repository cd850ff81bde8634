/*
 * Builds two fixed sets of benchmark inputs. One starts from the test support's ready-made context
 * and envelopes and then adjusts the command, while the other is written out as a single nested
 * initializer. Each is returned by value, so the caller owns its copy.
 */
#include "inputs.hpp"

#include <utility>

#include "varnel_test_support/context.hpp"
#include "varnel_test_support/envelopes.hpp"

namespace varnel_bench {

Scenario typical_scenario() {
  auto command = varnel_test_support::command_named("create_page", wire_contract::CreatePage{.title = "第一页"});
  command.idempotency_key = "idem_cmd";
  command.actor.session_id = "session_1";
  // Assigning a whole TargetRef replaces any target the helper set; members not named here take
  // their defaults.
  command.target = wire_contract::TargetRef{.workspace_id = "ws_1"};
  return Scenario{
      .label = "typical",
      .context = varnel_test_support::typical_context(),
      .command = std::move(command),
      .query = varnel_test_support::query_named("get_page", wire_contract::GetPage{.page_id = "page_1"}),
  };
}

// Quotation marks, reverse solidi and control characters each grow when rendered as JSON, while
// the Chinese text stays as it is. The deployment id, for example, holds two quotation marks and
// one reverse solidus, so escaping adds three bytes.
Scenario escaped_scenario() {
  return Scenario{
      .label = "escaped",
      .context =
          {
              .deployment_id = "dep_\"生产\"\\1",
              .project_id = "项目 \"笔记\"\nproj_1",
              .workspace_id = "工作区\\ws_1\n",
              .request_id = "req_\"请求\"\\1",
              .trace_id = "trace \"追踪\"\r\n1",
              .actor_type = "human\t人",
              .actor_id = "user_\"张三\"",
              .session_id = "会话\\session\n1",
              .tenant_id = "租户 \"tenant_1\"",
              .auth_token = "tok_\"bench\"_secret",
              .source_channel = "cli\\命令行",
              .source_client = "varnel-cli \"客户端\"\n",
              .idempotency_key = "idem_\"幂等\"\\ctx",
          },
      .command =
          {
              .name = "新建页面 \"草稿\"\n",
              .command_id = "cmd_\"一\"\\1",
              .idempotency_key = "idem_\"命令\"",
              .actor = {.actor_type = "human", .actor_id = "user_1", .session_id = "session_1"},
              .source = {.channel = "cli", .client = "varnel-cli"},
              .target = wire_contract::TargetRef{.workspace_id = "工作区 \"二\"\\ws_2"},
              .payload = {.title = "第一页"},
          },
      .query = {.name = "查询 \"页面\"\\get_page\n", .payload = {.page_id = "page_1"}},
  };
}

}  // namespace varnel_bench
