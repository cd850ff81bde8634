// Sending through dispatch: a workspace and a page in it created on a deployment, then the page read
// back. The commands go through dispatch::Pipeline, which stores each in the audit store before it is
// sent and its outcome after; the store is a file in a fresh temporary directory, removed at the end.
//
//   $ bash scripts/local-deployment.sh            # prints the port of the local deployment
//   $ VARNEL_AUTH_TOKEN=my-token build/release/examples/send http://127.0.0.1:<port> [RUN]
//   create_workspace -> workspaces:create: ok
//   create_page -> pages:create: ok, page <id>
//   get_page -> pages:get: "第一页" at revision 1
//
// RUN names the workspace and the commands (workspace ws_<RUN>, commands cmd_<RUN>_ws and cmd_<RUN>_page,
// keys idem_<RUN>_...); without it each run makes a name of its own from the clock and the process id, so
// that every run, under any token, creates a workspace of its own. The same RUN and token again are
// deduplicated by the deployment on the keys: the same answers, nothing applied twice.
// The token (VARNEL_AUTH_TOKEN) is the caller's identity; it goes only into the Authorization header.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backend_relay/backend_relay.hpp"
#include "dispatch/dispatch.hpp"
#include "wire_contract/wire_contract.hpp"

namespace {

// A name for this run's workspace and commands: the time in milliseconds and the process id.
std::string unique_run() {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "example_" + std::to_string(now.count()) + "_" + std::to_string(::getpid());
}

// Whether `run` makes ids the bridge takes: letters, digits, "_" and "-" only.
bool is_run_name(std::string_view run) {
  return !run.empty() && run.size() <= 64 && std::ranges::all_of(run, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A command the pipeline can send (dispatch/prepare.hpp): the bridge's records, the HTTP body
// (arguments form 1) and the key the body carries, on which the deployment deduplicates.
template <class Payload>
std::optional<dispatch::PreparedCommand> prepare(const backend_relay::BridgeContext& context,
                                                 const wire_contract::CommandEnvelope<Payload>& envelope) {
  auto prepared = dispatch::prepare_command({.context = context, .command = envelope});
  if (!prepared) {
    std::cerr << envelope.name << ": " << prepared.error() << '\n';
    return std::nullopt;
  }
  return *std::move(prepared);
}

// The backend's value of a completion, or nothing (and why, on stderr).
std::optional<nlohmann::json> value_of(const std::string& what, const dispatch::Completion& done) {
  if (!done.outcome) {
    std::cerr << what << ": " << to_string(done.outcome.error()) << '\n';
    return std::nullopt;
  }
  if (!done.outcome->answer) {
    std::cerr << what << ": " << done.outcome->answer.error().error << '\n';
    return std::nullopt;
  }
  return nlohmann::json::parse(*done.outcome->answer);
}

}  // namespace

int main(int argc, char** argv) {
  const char* token = std::getenv("VARNEL_AUTH_TOKEN");
  if (argc < 2 || argc > 3 || token == nullptr || (argc == 3 && !is_run_name(argv[2]))) {
    std::cerr << "usage: VARNEL_AUTH_TOKEN=<token> send <deployment URL> [RUN]\n"
                 "  RUN (letters, digits, _ and -) names the workspace ws_<RUN> and the commands; by default a\n"
                 "  name of this run's own\n";
    return 2;
  }
  const std::string run = argc == 3 ? std::string(argv[2]) : unique_run();
  const std::string workspace_id = "ws_" + run;
  const backend_relay::BridgeContext context{
      .workspace_id = workspace_id,
      .request_id = "req_" + run,
      .trace_id = "trace_" + run,
      .actor_type = "human",
      .actor_id = "user_1",
      .auth_token = token,
      .source_channel = "cli",
      .source_client = "varnel-example",
  };
  // Each command has a key of its own: sent again, it is applied once.
  const wire_contract::CommandEnvelope<wire_contract::CreateWorkspace> workspace{
      .name = "create_workspace",
      .command_id = "cmd_" + run + "_ws",
      .idempotency_key = "idem_" + run + "_ws",
      .target = wire_contract::TargetRef{.workspace_id = workspace_id},
      .payload = {.name = "示例", .slug = "example"},
  };
  const wire_contract::CommandEnvelope<wire_contract::CreatePage> page{
      .name = "create_page",
      .command_id = "cmd_" + run + "_page",
      .idempotency_key = "idem_" + run + "_page",
      .target = wire_contract::TargetRef{.workspace_id = workspace_id},
      .payload = {.title = "第一页"},
  };
  auto prepared_workspace = prepare(context, workspace);
  auto prepared_page = prepare(context, page);
  if (!prepared_workspace || !prepared_page) {
    return 1;
  }

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("varnel_send_example_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = 1;
  {
    auto store = dispatch::AuditStore::open(dir / "audit.db");
    if (!store) {
      std::cerr << "audit store: " << store.error().message << '\n';
      std::filesystem::remove_all(dir);
      return 1;
    }
    const dispatch::CurlOptions curl{.deployment_url = argv[1]};
    const dispatch::TransportFactory transport = dispatch::CurlTransport::factory(curl);
    auto pipeline = dispatch::Pipeline::start(*store, transport, {});
    if (!pipeline) {
      std::cerr << "pipeline: " << pipeline.error().message << '\n';
      std::filesystem::remove_all(dir);
      return 1;
    }

    // Both commands under the workspace's key: the page is created after the workspace.
    bool ok = true;
    std::string page_id;
    (*pipeline)->submit(workspace_id, context, std::move(*prepared_workspace), [&](const dispatch::Completion& done) {
      ok = value_of("create_workspace", done).has_value() && ok;
      std::cout << "create_workspace -> workspaces:create: " << (ok ? "ok" : "failed") << '\n';
    });
    (*pipeline)->submit(workspace_id, context, std::move(*prepared_page), [&](const dispatch::Completion& done) {
      if (auto value = value_of("create_page", done)) {
        // The deployment names the new page by its own id, among the objects the command affected.
        page_id = value->at("affected_objects").at(0).at("object_id").get<std::string>();
        std::cout << "create_page -> pages:create: ok, page " << page_id << '\n';
      }
    });
    // flush() returns once both outcomes are on disk and their completions have run.
    if (auto flushed = (*pipeline)->flush(); !flushed) {
      std::cerr << "audit store: " << flushed.error().message << '\n';
    } else if (ok && !page_id.empty()) {
      // Read the page back: a query is sent but never stored.
      const wire_contract::QueryEnvelope<wire_contract::GetPage> get{.name = "get_page",
                                                                     .payload = {.page_id = page_id}};
      auto query = dispatch::prepare_query({.context = context, .query = get});
      if (query) {
        (*pipeline)->submit(workspace_id, context, *std::move(query), [&](const dispatch::Completion& done) {
          if (auto value = value_of("get_page", done)) {
            std::cout << "get_page -> pages:get: " << value->at("title").dump() << " at revision "
                      << value->at("revision") << '\n';
            status = 0;
          }
        });
      } else {
        std::cerr << "get_page: " << query.error() << '\n';
      }
    }
    if (auto closed = (*pipeline)->close(); !closed) {
      std::cerr << "audit store: " << closed.error().message << '\n';
      status = 1;
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
