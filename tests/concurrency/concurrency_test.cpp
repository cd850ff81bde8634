// Many threads calling the bridge and the access gate on the same shared inputs get exactly what one
// thread gets. Run under ThreadSanitizer (the `tsan` preset), this also shows that the calls share no
// state.
#include <gtest/gtest.h>

#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "backend_relay/backend_relay.hpp"
#include "varnel_test_support/context.hpp"
#include "wire_contract/governance.hpp"

namespace {

using backend_relay::BridgeContext;
using Command = wire_contract::CommandEnvelope<wire_contract::CreatePage>;
using Query = wire_contract::QueryEnvelope<wire_contract::GetPage>;

constexpr std::size_t kThreads = 8;
constexpr std::size_t kRounds = 200;

// The typical context with the identifiers and workspace given.
BridgeContext context_with(std::string request_id, std::string trace_id, std::optional<std::string> workspace) {
  BridgeContext context = varnel_test_support::typical_context();
  context.request_id = std::move(request_id);
  context.trace_id = std::move(trace_id);
  context.workspace_id = std::move(workspace);
  return context;
}

Command command_with(std::string name, std::string command_id, std::optional<std::string> target_workspace) {
  Command command{.name = std::move(name), .command_id = std::move(command_id)};
  if (target_workspace) {
    command.target = wire_contract::TargetRef{.workspace_id = std::move(target_workspace)};
  }
  return command;
}

// One case of each kind of outcome: plain success, escaping, non-ASCII text, each failure class.
struct Case {
  const char* reason;
  BridgeContext context;
  Command command;
  Query query;
  wire_contract::AccessContext access;
  // Whether the write and the read succeed, and whether access is allowed.
  bool succeeds;
  bool allowed;
};

std::vector<Case> shared_cases() {
  return {
      {"ordinary write and read",
       context_with("req_1", "trace_1", "ws_1"),
       command_with("create_page", "cmd_1", {}),
       Query{.name = "get_page"},
       {.tenant_id = "tenant-1", .workspace_id = "ws-1", .actor_id = "user-1", .actor_type = "human", .source = "cli"},
       true,
       true},
      {"texts that need escaping",
       context_with("req \"quoted\"", "trace\\\n\x01", "ws_1"),
       command_with("documents.save", "cmd\t2", "ws_2"),
       Query{.name = "documents.meta.get"},
       {.tenant_id = "", .workspace_id = "\u3000ws\u3000", .actor_id = "\u200B", .actor_type = "", .source = ""},
       true,
       true},
      {"non-ASCII text",
       context_with("请求_1", "追踪_1", "工作区"),
       command_with("新建页面", "命令_1", ""),
       Query{.name = "查询"},
       {.tenant_id = std::nullopt, .workspace_id = "ws", .actor_id = "user", .actor_type = "human", .source = "cli"},
       true,
       false},
      {"blank request fails",
       context_with(" \t", "trace_1", "ws_1"),
       command_with("create_page", "cmd_1", {}),
       Query{.name = "get_page"},
       {.tenant_id = "t", .workspace_id = "\u2003", .actor_id = "user", .actor_type = "human", .source = "cli"},
       false,
       false},
      {"ill-formed UTF-8 fails",
       context_with("req_\xC0\x80", "trace_1", "ws_1"),
       command_with("create_page", "cmd_\xFF", {}),
       Query{.name = "get_\xED\xA0\x80page"},
       {.tenant_id = "t", .workspace_id = "ws", .actor_id = "\xE3\x80", .actor_type = "human", .source = "cli"},
       false,
       true},
  };
}

// Everything one case yields.
struct Outputs {
  std::expected<backend_relay::WritePipelineResult, backend_relay::BridgeError> written;
  std::expected<backend_relay::ConvexQueryRequest, backend_relay::BridgeError> read;
  wire_contract::AccessDecision decision;

  friend bool operator==(const Outputs&, const Outputs&) = default;
};

Outputs outputs_of(const Case& shared) {
  return {backend_relay::build_write_pipeline(shared.context, shared.command),
          backend_relay::build_query_request(shared.context, shared.query),
          wire_contract::decide_access(shared.access)};
}

TEST(Concurrency, ThreadsOnSharedInputsGetTheSingleThreadedOutputs) {
  const std::vector<Case> cases = shared_cases();
  std::vector<Outputs> expected;
  for (const Case& shared : cases) {
    expected.push_back(outputs_of(shared));
  }

  // mismatches[thread][case]: how often that thread saw another output than the single-threaded one.
  std::vector<std::vector<std::size_t>> mismatches(kThreads, std::vector<std::size_t>(cases.size(), 0));
  std::latch start(static_cast<std::ptrdiff_t>(kThreads));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t round = 0; round < kRounds; ++round) {
        // Threads walk the cases from different starting points, so that different calls overlap.
        for (std::size_t step = 0; step < cases.size(); ++step) {
          const std::size_t index = (step + t) % cases.size();
          if (!(outputs_of(cases[index]) == expected[index])) {
            ++mismatches[t][index];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].reason);
    for (std::size_t t = 0; t < kThreads; ++t) {
      EXPECT_EQ(mismatches[t][index], 0U) << "thread " << t;
    }
  }
}

TEST(Concurrency, SharedCasesHaveTheirExpectedOutcomes) {
  // The shared table is only useful if it exercises both outcomes of each call.
  for (const Case& shared : shared_cases()) {
    SCOPED_TRACE(shared.reason);
    const Outputs outputs = outputs_of(shared);
    EXPECT_EQ(outputs.written.has_value(), shared.succeeds);
    EXPECT_EQ(outputs.read.has_value(), shared.succeeds);
    EXPECT_EQ(std::holds_alternative<wire_contract::Allow>(outputs.decision), shared.allowed);
  }
}

}  // namespace
