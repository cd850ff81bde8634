/*
 * Checks both ends of a batched call: commands' request bodies are joined into one batch request,
 * and the single reply is split back into one answer per command. The first test compares the
 * built text byte by byte and checks the size predicted for its frame. The second feeds canned
 * HTTP replies to the reader, so it needs no network, and separates the failure of one command,
 * which stays in that command's slot, from the failure of the batch, which leaves no answers.
 */
#include "dispatch/batch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using backend_relay::BridgeErrorKind;
using dispatch::HttpReply;

TEST(BatchBody, CarriesEachBodyAsItStandsInOrder) {
  const std::vector<std::string_view> bodies = {R"({"path":"pages:create","args":{"a":"\u00e9"},"format":"json"})",
                                                R"({"path":"blocks:insert","args":{},"format":"json"})"};
  // The text already in the buffer must survive, because the body is appended; its five characters
  // are the 5 taken off below.
  std::string out = "kept:";
  dispatch::append_batch_body(out, bodies);
  EXPECT_EQ(
      out,
      R"(kept:{"path":"batch:run","args":{"commands":[{"path":"pages:create","args":{"a":"\u00e9"},"format":"json"},)"
      R"({"path":"blocks:insert","args":{},"format":"json"}]},"format":"json"})");
  // The frame size covers the wrapper and the comma between bodies, so for two commands the bodies
  // plus the frame give the exact length added.
  EXPECT_EQ(out.size() - 5, bodies[0].size() + bodies[1].size() + dispatch::batch_frame_bytes(2));
  const auto parsed = nlohmann::json::parse(out.substr(5));
  EXPECT_EQ(parsed["path"], dispatch::kBatchFunction);
  EXPECT_EQ(parsed["args"]["commands"].size(), 2U);
}

// A batch's reply: one answer per command, each read as the reply to that command alone; the failure of
// the whole when the batch failed, or when its value is not one outcome of that form per command.
TEST(ReadBatchAnswer, EachCommandHasItsOwnAnswerAndABrokenBatchFailsWhole) {
  // Wraps a value in the envelope of a successful call, so the rows below vary only what the batch
  // function returned.
  const auto reply = [](const std::string& value) {
    return HttpReply{.status = 200, .body = R"({"status":"success","value":)" + value + R"(,"logLines":[]})"};
  };
  {
    // The token is passed along so that it can be blanked out of whatever the backend echoes; two
    // of the four outcomes contain it.
    const auto answers = dispatch::read_batch_answer(
        reply(R"([{"status":"success","value":{"id":"p1","b":1,"a":2}},)"
              R"({"status":"error","errorMessage":"x","errorData":{"kind":"Conflict","message":"key used tok-9"}},)"
              R"({"status":"error","errorMessage":"boom tok-9"},{"status":"success"}])"),
        4, "tok-9");
    ASSERT_TRUE(answers.has_value()) << answers.error().error.message;
    ASSERT_EQ(answers->size(), 4U);
    // The value is written out again with its keys sorted: id, b, a comes back as a, b, id.
    EXPECT_EQ((*answers)[0], std::string(R"({"a":2,"b":1,"id":"p1"})"));
    ASSERT_FALSE((*answers)[1].has_value());
    EXPECT_EQ((*answers)[1].error().error.kind, BridgeErrorKind::Conflict);
    EXPECT_EQ((*answers)[1].error().error.message, "key used [redacted]");
    // The token has to vanish from the raw error data as well as from the message, since both are
    // handed on.
    EXPECT_EQ((*answers)[1].error().error_data, R"({"kind":"Conflict","message":"key used [redacted]"})");
    ASSERT_FALSE((*answers)[2].has_value());
    // Without errorData there is no kind to read, so the outcome falls back to Rejected and
    // carries no error data.
    EXPECT_EQ((*answers)[2].error().error.kind, BridgeErrorKind::Rejected);
    EXPECT_EQ((*answers)[2].error().error.message, "boom [redacted]");
    EXPECT_FALSE((*answers)[2].error().error_data.has_value()) << "no function's refusal";
    // A success without a value still counts as an answer and reads as JSON null.
    EXPECT_EQ((*answers)[3], std::string("null"));
  }
  struct Row {
    const char* reason;
    HttpReply reply;
    BridgeErrorKind kind;
    bool retryable;
  };
  // Every row is read as the reply to two commands. The rows about a malformed outcome therefore
  // hold two outcomes, so that the count is right and only the first one's form can cause the
  // failure. Unreadable replies and overload are retryable transport failures; refusals are not
  // retryable.
  const std::vector<Row> rows = {
      {"fewer outcomes than commands", reply(R"([{"status":"success","value":1}])"), BridgeErrorKind::Transport, true},
      {"more outcomes than commands", reply(R"([{"status":"success"},{"status":"success"},{"status":"success"}])"),
       BridgeErrorKind::Transport, true},
      {"a value that is no array", reply(R"({"seq":1})"), BridgeErrorKind::Transport, true},
      {"an outcome that is no object", reply(R"([1,{"status":"success"}])"), BridgeErrorKind::Transport, true},
      {"an outcome without its status", reply(R"([{"value":1},{"status":"success"}])"), BridgeErrorKind::Transport,
       true},
      {"a reply that is not JSON", HttpReply{.status = 200, .body = "<html>"}, BridgeErrorKind::Transport, true},
      {"the batch refused as a whole",
       HttpReply{.status = 560,
                 .body = R"({"status":"error","errorMessage":"m","errorData":{"kind":"Rejected","message":"101"}})"},
       BridgeErrorKind::Rejected, false},
      {"no batch function", HttpReply{.status = 400, .body = "unknown function"}, BridgeErrorKind::Rejected, false},
      {"a token refused", HttpReply{.status = 401, .body = "no"}, BridgeErrorKind::Unauthorized, false},
      {"overloaded", HttpReply{.status = 503, .body = "busy"}, BridgeErrorKind::Transport, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto answers = dispatch::read_batch_answer(row.reply, 2);
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error().error.kind, row.kind) << answers.error().error.message;
    EXPECT_EQ(answers.error().retryable, row.retryable);
  }
}

}  // namespace
