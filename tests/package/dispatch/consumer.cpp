// Stores a command's audit records Pending, reads them back, and checks what the sending side refuses,
// all without the network: the transport is only opened, never used.
#include <filesystem>
#include <iostream>
#include <string>

#include "backend_relay/write_path.hpp"
#include "dispatch/dispatch.hpp"

namespace {

// Returns the exit code, so main can report and stop in one statement: the first failed check ends
// the program.
int fail(const std::string& what) {
  std::cerr << what << '\n';
  return 1;
}

}  // namespace

int main() {
  const backend_relay::BridgeContext context{.workspace_id = "ws_1",
                                             .request_id = "req_1",
                                             .trace_id = "trace_1",
                                             .actor_type = "human",
                                             .actor_id = "user_1",
                                             .source_channel = "cli",
                                             .source_client = "consumer",
                                             .idempotency_key = "idem_consumer"};
  const wire_contract::CommandEnvelope<wire_contract::CreatePage> command{.name = "create_page", .command_id = "cmd_1"};
  const auto written = backend_relay::build_write_pipeline(context, command);
  if (!written) {
    return fail("the pipeline refused the command: " + written.error().message);
  }
  if (!dispatch::check_request(written->mutation)) {
    return fail("the bridge's own request was refused");
  }

  // An earlier run in the same directory may have left this database, and its record could then be
  // mistaken for the one stored below. SQLite keeps its write-ahead log and shared memory in files
  // with the "-wal" and "-shm" suffixes, so they go too. Removing a file that does not exist is
  // not an error.
  const std::filesystem::path file = std::filesystem::current_path() / "consumer-audit.db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(file.string() + suffix);
  }
  {
    // This store is destroyed at the end of the block, before the file is opened again, so the
    // later lookup goes through a new store and not the one that wrote the record.
    auto store = dispatch::AuditStore::open(file);
    if (!store) {
      return fail("cannot open the store: " + store.error().message);
    }
    if (auto stored = store->insert_pending(written->command_log, written->domain_event, dispatch::utc_now());
        !stored) {
      return fail("cannot store: " + stored.error().message);
    }
  }
  auto reopened = dispatch::AuditStore::open(file);
  if (!reopened) {
    return fail("cannot reopen the store: " + reopened.error().message);
  }
  const auto found = reopened->find(written->command_log.command_log_id);
  // The order matters: first that the lookup worked, then that it found a record, and only then
  // the record's status, since each step dereferences the one before.
  if (!found || !found->has_value() || (*found)->command_log.status != event_log::CommandLogStatus::Pending) {
    return fail("the stored command is not Pending");
  }

  if (dispatch::CurlTransport::open({.deployment_url = "http://example.invalid"})) {
    return fail("plain http:// to a host that is not loopback was accepted");
  }
  if (!dispatch::CurlTransport::open({.deployment_url = "http://127.0.0.1:9"})) {
    return fail("plain http:// to loopback was refused");
  }
  std::cout << "client " << dispatch::client_name() << "\nvarnel consumer: ok\n";
  return 0;
}
