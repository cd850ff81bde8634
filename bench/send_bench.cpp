// Sends the commands of a JSON lines file (bench/send/make_lines.py) to a deployment through the library's
// engine, dispatch::Pipeline, with the audit store on disk, as a service that links varnel::dispatch
// would, each body in arguments form 1 as varnel-relay sends it: the sending benchmark (bench/send/run.sh)
// runs it beside varnel-relay --send.
//
//   varnel_send_bench URL LINES.jsonl AUDIT.db PARALLEL
//
// Exit status 0 when every command succeeded; 1 when any failed; 2 on bad arguments or input.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "dispatch/audit_store.hpp"
#include "dispatch/curl_transport.hpp"
#include "dispatch/pipeline.hpp"
#include "dispatch/prepare.hpp"
#include "wire_json/decode.hpp"

int main(int argc, char** argv) {
  unsigned parallel = 0;
  if (argc != 5 ||
      std::from_chars(argv[4], argv[4] + std::char_traits<char>::length(argv[4]), parallel).ec != std::errc{}) {
    std::fputs("usage: varnel_send_bench URL LINES.jsonl AUDIT.db PARALLEL\n", stderr);
    return 2;
  }
  const dispatch::CurlOptions curl{.deployment_url = argv[1]};
  auto store = dispatch::AuditStore::open(argv[3]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 2;
  }
  auto pipeline = dispatch::Pipeline::start(*store, dispatch::CurlTransport::factory(curl), {.parallel = parallel});
  if (!pipeline) {
    std::fprintf(stderr, "%s\n", pipeline.error().message.c_str());
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  wire_json::Decoder decoder;
  std::uint64_t failed = 0;  // the completing thread's until close()
  std::uint64_t succeeded = 0;
  for (std::string line; std::getline(in, line);) {
    auto request = decoder.decode_request(line);
    const auto* command = request ? std::get_if<wire_json::CommandRequest>(&*request) : nullptr;
    if (command == nullptr) {
      std::fprintf(stderr, "not a command: %s\n", line.c_str());
      return 2;
    }
    auto prepared = dispatch::prepare_command(*command);
    if (!prepared) {
      std::fprintf(stderr, "refused: %s\n", prepared.error().message.c_str());
      return 2;
    }
    std::string key = prepared->written.mutation.workspace_id.value_or("");
    (*pipeline)->submit(std::move(key), command->context, *std::move(prepared), [&](dispatch::Completion done) {
      ++(done.outcome && done.outcome->answer ? succeeded : failed);
    });
  }
  if (auto closed = (*pipeline)->close(); !closed) {
    std::fprintf(stderr, "%s\n", closed.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "varnel_send_bench: %llu succeeded, %llu failed\n", static_cast<unsigned long long>(succeeded),
               static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}
