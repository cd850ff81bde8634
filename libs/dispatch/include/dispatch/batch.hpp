// Batches: several keyed commands of one workspace in one request, run by the deployment in order.
//
//   std::string body;
//   dispatch::append_batch_body(body, {first.body, second.body});
//   // {"path":"batch:run","args":{"commands":[<first.body>,<second.body>]},"format":"json"}
//   auto answers = dispatch::read_batch_answer(reply, 2, token);   // one Answer per command, in order
//
// The deployment's mutation batch:run takes the bodies the commands would be sent with alone, unchanged,
// and runs each in order as its own sub-transaction: a command refused rolls back its own writes only,
// and the commands after it still run. Each command is deduplicated by its own idempotency key and
// writes its own trail, so a batch whose reply is lost is resent whole and applies each command once; a
// command without a key is never put in a batch (a lost reply could not be resent). The value of its
// answer is an array with one outcome per command, each in the form of the answer to that call alone
// ({"status":"success","value":...} or {"status":"error","errorMessage":...,"errorData":...}).
//
// The bounds keep one batch inside the backend's limits for one transaction (documents and bytes read
// and written, time): at most kMaxBatchCommands commands, each within the functions' own argument
// limits, and at most kMaxBatchBytes bytes of bodies. `varnel-relay --commands --json` lists all three
// facts, and the deployment's tests hold its functions to them.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/answer.hpp"

namespace dispatch {

// The deployment's batch mutation.
inline constexpr std::string_view kBatchFunction = "batch:run";

// The most commands in one batch. Each command writes a few documents (its object, its two trail
// records and its key), so a full batch writes a few hundred of the backend's 16,000 per transaction.
inline constexpr std::size_t kMaxBatchCommands = 100;

// The most bytes of bodies in one batch (4 MiB), a quarter of the bytes one transaction may write; a
// command whose body alone is larger is sent alone.
inline constexpr std::size_t kMaxBatchBytes = std::size_t{4} << 20U;

// The bytes a batch of `bodies` adds to them: its path, its arguments' frame and the commas.
[[nodiscard]] std::size_t batch_frame_bytes(std::size_t bodies) noexcept;

// Appends to `out` the request body of a batch of `bodies`, each the body of one command as it is sent
// alone (a JSON object), in order. Allocates once.
void append_batch_body(std::string& out, std::span<const std::string_view> bodies);

// The answer to each command of a batch of `count`, in order, read from the batch's `reply`: each as
// read_answer reads the reply to that call alone (a refusal's kind from its errorData, every copy of
// `secret` redacted), as a reply of the batch's status. The failure of the whole batch as read_answer gives
// it, or, for a success whose value is not an array of `count` objects of that form, Transport (the
// batch may have been applied; its keys make a resend safe).
[[nodiscard]] std::expected<std::vector<Answer>, Failure> read_batch_answer(const HttpReply& reply, std::size_t count,
                                                                            std::string_view secret = {});

}  // namespace dispatch
