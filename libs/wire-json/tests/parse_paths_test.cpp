// The fast parse and the exact parse give one result for every text: the texts where the two parsers
// themselves differ (integers beyond 64 bits, a zero written "-0", nesting past the fast parser's own
// limit), the checks the fast parser does not make itself (repeated member names, the depth limit), and a
// Decoder kept across texts of every kind.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "exact.hpp"
#include "test_support.hpp"
#include "wire_json/decode.hpp"

namespace wire_json {
namespace {

using testing::json;

// A command line whose payload is `payload` (JSON text).
std::string command_with_payload(std::string_view payload) {
  // Works on the text, not on a JSON value, so that spellings such as "-0" or a 30-digit integer
  // reach the decoder just as given. The placeholder "@" is dumped as a string, and its three
  // characters, quotes included, give way to the payload.
  json line = testing::command_line();
  line["command"]["payload"] = "@";
  std::string text = line.dump();
  text.replace(text.find("\"@\""), 3, payload);
  return text;
}

// The revision goes in as it stands, without quotes, so "-0 " keeps the space after it and a
// number past 64 bits keeps all its digits.
std::string save_with_revision(std::string_view revision) {
  return command_with_payload(R"({"type":"SavePageContent","page_id":"p","content_json":"{}","revision":)" +
                              std::string(revision) + "}");
}

// The other counts stay 0, so word_count is the one member a case can make fail.
std::string stats_with_word_count(std::string_view count) {
  return command_with_payload(R"({"type":"UpdatePageStats","page_id":"p","word_count":)" + std::string(count) +
                              R"(,"character_count":0,"block_count":0,"todo_total":0,"todo_done":0})");
}

// The query line with `member` ("<name>":<value> as JSON text) added to its context.
std::string query_with_context_member(std::string_view member) {
  // The search starts at 1 to step over the brace of the line itself and so finds the first nested
  // object, which has to be the context. The comma added after the new member needs another member
  // behind it, so the context must not be empty.
  std::string text = testing::query_line().dump();
  text.insert(text.find("{", 1) + 1, std::string(member) + ",");
  return text;
}

// `text` with its first `from` replaced by `to`.
std::string with_replaced(std::string text, std::string_view from, std::string_view to) {
  // `from` has to occur in the text: if it does not, find gives npos and replace throws
  // std::out_of_range, so no case goes on with an unchanged text.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A search_pages query line whose limit is `limit` (JSON text).
std::string search_with_limit(std::string_view limit) {
  // Replaces the fixture's whole query, then puts the payload in as text so that the limit keeps
  // its spelling. The search text places multi-byte characters before the limit.
  json line = testing::query_line();
  line["query"] = {{"name", "search_pages"}, {"payload", "@"}};
  return with_replaced(line.dump(), "\"@\"",
                       R"({"type":"SearchPages","text":"周报","limit":)" + std::string(limit) + "}");
}

// An absent revision reads as 18446744073709551615, so a test that expects 0 fails if the member
// got lost on the way. std::get throws if the request is no command or carries another payload
// record.
std::uint64_t revision_of(const Request& request) {
  const auto& command = std::get<CommandRequest>(request).command;
  const auto& save = std::get<wire_contract::CommandEnvelope<wire_contract::SavePageContent>>(command);
  return save.payload.revision.value_or(~std::uint64_t{0});
}

std::int64_t word_count_of(const Request& request) {
  const auto& command = std::get<CommandRequest>(request).command;
  return std::get<wire_contract::CommandEnvelope<wire_contract::UpdatePageStats>>(command).payload.word_count;
}

// One text and what each way of decoding must make of it. `kind` is compared only when there is a
// message, so rows that decode can leave it at its default.
struct Case {
  const char* reason;
  std::string text;
  // The message of the refusal; empty when the text decodes.
  std::string message;
  DecodeErrorKind kind = DecodeErrorKind::Member;
  DecodeOptions options{};
};

// Every case decodes the same from a kept Decoder, from the free function and from the exact parse alone.
void expect_same_on_both_parses(const std::vector<Case>& cases) {
  // One Decoder serves the whole list, so anything a row leaves behind in it is there when the
  // next row is decoded. The order of the rows is therefore part of what is tested.
  Decoder decoder;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto kept = decoder.decode_request(row.text, row.options);
    const auto exact = detail::decode_request_exact(row.text, row.options);
    // Agreement alone would also hold if both parses were wrong in the same way, which is why the
    // row's own expectation is checked after it.
    EXPECT_EQ(kept, exact);
    EXPECT_EQ(decode_request(row.text, row.options), exact);
    if (row.message.empty()) {
      EXPECT_TRUE(kept.has_value()) << kept.error().message;
    } else {
      // A failed ASSERT leaves this helper at once, so error() is not read from a success. The
      // rows after it are then skipped, while the calling test carries on.
      ASSERT_FALSE(kept.has_value());
      EXPECT_EQ(kept.error(), (DecodeError{.kind = row.kind, .message = row.message}));
    }
  }
}

// The refusals here keep the default kind, Member: an integer too large for 64 bits is still valid
// JSON, so the error must name the member and its expected type rather than a syntax error. Each
// limit is tried on both sides, for example 18446744073709551615 (2^64 - 1) is taken as a revision
// and 18446744073709551616 is not.
TEST(ParsePaths, IntegersBeyond64BitsAreNumbersOutOfRangeWhereverThey) {
  const std::string big = "123456789012345678901234567890";
  expect_same_on_both_parses({
      {"as a count", stats_with_word_count(big),
       "command.payload.word_count: out of range or not whole, expected a signed 64-bit integer"},
      {"below the signed range", stats_with_word_count("-9223372036854775809"),
       "command.payload.word_count: out of range or not whole, expected a signed 64-bit integer"},
      {"the least signed value is taken", stats_with_word_count("-9223372036854775808"), ""},
      {"as a revision", save_with_revision("18446744073709551616"),
       "command.payload.revision: out of range or not whole, expected an unsigned 64-bit integer"},
      {"the largest revision is taken", save_with_revision("18446744073709551615"), ""},
      {"as a limit", search_with_limit(big),
       "query.payload.limit: out of range or not whole, expected an unsigned 32-bit integer"},
      {"a limit past 32 bits", search_with_limit("4294967296"),
       "query.payload.limit: out of range or not whole, expected an unsigned 32-bit integer"},
      {"the largest limit is taken", search_with_limit("4294967295"), ""},
      {"where a string belongs", with_replaced(testing::query_line().dump(), R"("req_1")", big),
       "context.request_id: expected a string"},
      {"as an unknown member", query_with_context_member(R"("extra":)" + big), "context.extra: unknown field"},
      {"as a reference", with_replaced(testing::command_line().dump(), R"("ticket:7")", big),
       "command.refs[1]: expected a string"},
  });
}

// The sign matters only where the member is unsigned: "-0" is refused as a revision and as a
// limit, yet read as 0 for the signed word_count. The spelling with a space after it shows that
// the number's end is found before the sign is judged.
TEST(ParsePaths, AZeroWrittenWithAMinusSignIsNoUnsignedInteger) {
  expect_same_on_both_parses({
      {"-0 as a revision", save_with_revision("-0"),
       "command.payload.revision: out of range or not whole, expected an unsigned 64-bit integer"},
      {"-0 before white space", save_with_revision("-0 "),
       "command.payload.revision: out of range or not whole, expected an unsigned 64-bit integer"},
      {"-0.0 as a revision", save_with_revision("-0.0"),
       "command.payload.revision: out of range or not whole, expected an unsigned 64-bit integer"},
      {"0 as a revision", save_with_revision("0"), ""},
      {"-0 as a count is 0", stats_with_word_count("-0"), ""},
      {"-0 as a limit", search_with_limit("-0"),
       "query.payload.limit: out of range or not whole, expected an unsigned 32-bit integer"},
      {"0 as a limit", search_with_limit("0"), ""},
  });
  // A text that holds "-0" only inside a string still takes a zero revision.
  std::string text = save_with_revision("0");
  // Both ids are five characters long, so only the content of the string changes, and the text now
  // holds the characters "-0" outside any number.
  text.replace(text.find("cmd_1"), 5, "cmd-0");
  const auto request = Decoder().decode_request(text);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  // Checks the value too, since a lost revision would also decode but come back from revision_of
  // as the largest 64-bit number.
  EXPECT_EQ(revision_of(*request), 0U);
  const auto negative_zero_count = Decoder().decode_request(stats_with_word_count("-0"));
  ASSERT_TRUE(negative_zero_count.has_value());
  EXPECT_EQ(word_count_of(*negative_zero_count), 0);
}

// The repeat that counts is the one whose second name comes first in the text. In the first case
// the second "w" stands before the second "extra", so the nested path is reported; in the next
// case the second "a" comes before the inner "x" pair and wins. The last row needs names compared
// by full length, as "a" followed by a zero character is not "a".
TEST(ParsePaths, RepeatedNamesAnywhereAreFoundAndTheFirstInTextOrderIsNamed) {
  std::string many_members = "{";
  // Builds m0 to m39, each with a comma after it, so that the repeated m7 can follow as the 41st
  // member, far from its first use.
  for (int i = 0; i < 40; ++i) {
    many_members += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  many_members += R"("m7":0})";
  expect_same_on_both_parses({
      {"in a nested object before a repeat at the top", R"({"extra":{"x":1,"y":{"z":[1,{"w":1,"w":2}]}},"extra":2})",
       "extra.y.z[1].w: given more than once"},
      {"at the top before a nested one", R"({"a":1,"a":{"x":1,"x":2}})", "a: given more than once"},
      {"in an object of many members", R"({"extra":)" + many_members + "}", "extra.m7: given more than once"},
      {"the same name in two objects is no repeat", query_with_context_member(R"("extra":{"request_id":1})"),
       "context.extra: unknown field"},
      {"names that differ only after an escape", query_with_context_member(R"("a\u0000":1,"a":2)"),
       "context.a: unknown field"},
  });
}

TEST(ParsePaths, TheDepthLimitIsTheOptionsWhateverTheFastParsersOwn) {
  const auto nested = [](std::size_t levels) {
    // The object around the arrays is a level of its own, so nested(n) is n + 1 levels deep:
    // nested(1) just fits a limit of 2, and nested(4000) has 4001 levels and exceeds a limit of
    // 4000.
    return R"({"extra":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // A text that parses fails on its shape.
  const std::string parsed = "command, query: missing, expected exactly one of the two";
  expect_same_on_both_parses({
      {"two levels within a limit of two", nested(1), parsed, DecodeErrorKind::Member, DecodeOptions{.max_depth = 2}},
      {"three levels past a limit of two", nested(2), "not valid JSON: nested deeper than 2 levels",
       DecodeErrorKind::Syntax, DecodeOptions{.max_depth = 2}},
      {"a limit of none refuses the object", "{}", "not valid JSON: nested deeper than 0 levels",
       DecodeErrorKind::Syntax, DecodeOptions{.max_depth = 0}},
      {"deeper than the fast parser goes, within a raised limit", nested(3000), parsed, DecodeErrorKind::Member,
       DecodeOptions{.max_depth = 4000}},
      {"past a raised limit", nested(4000), "not valid JSON: nested deeper than 4000 levels", DecodeErrorKind::Syntax,
       DecodeOptions{.max_depth = 4000}},
  });
}

TEST(ParsePaths, ObjectsOfManyMembersAreReadAndTheirUnknownMemberNamed) {
  // The context's own members come after 70 unknown ones, so that each is found past the 64th place.
  std::string members;
  // Counting from 100 gives every name three digits, zz100 to zz169, so the order of the names as
  // strings is also their order in the text.
  for (int i = 0; i < 70; ++i) {
    members += "\"zz" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
  }
  // Drops the last comma, because query_with_context_member adds one itself and two in a row would
  // be a syntax error.
  members.pop_back();
  std::string with_late_error = query_with_context_member(members);
  // The seven characters replaced are the id with its quotes, which leaves the number 7 where a
  // string belongs. That error must win although the unknown members stand earlier in the text.
  with_late_error.replace(with_late_error.find(R"("req_1")"), 7, "7");
  expect_same_on_both_parses({
      {"the least unknown name", query_with_context_member(members), "context.zz100: unknown field"},
      {"a known member past the 64th place fails first", with_late_error, "context.request_id: expected a string"},
  });
}

TEST(ParsePaths, TextsEitherParserRefusesGetTheExactMessage) {
  const std::string valid = testing::query_line().dump();
  // Byte positions count from 1, and an early end is reported one past the last byte: two bytes of
  // white space give byte 3. A bad character is named by its own place, as the 1 after the leading
  // zero at byte 11. A number out of range is named by its last byte: 9 bytes before it and 22 of
  // its own give byte 31.
  expect_same_on_both_parses({
      {"empty", "", "not valid JSON: syntax error at byte 1", DecodeErrorKind::Syntax},
      {"white space only", " \t", "not valid JSON: syntax error at byte 3", DecodeErrorKind::Syntax},
      {"a leading zero", R"({"extra":01})", "not valid JSON: syntax error at byte 11", DecodeErrorKind::Syntax},
      {"a comment", "/* c */" + valid, "not valid JSON: syntax error at byte 1", DecodeErrorKind::Syntax},
      {"a trailing comma", R"({"extra":[1,]})", "not valid JSON: syntax error at byte 13", DecodeErrorKind::Syntax},
      {"a form feed as white space", "\f" + valid, "not valid JSON: syntax error at byte 1", DecodeErrorKind::Syntax},
      {"an unescaped control character", R"({"extra":")" + std::string(1, '\x1f') + R"("})",
       "not valid JSON: syntax error at byte 11", DecodeErrorKind::Syntax},
      {"a largest double", query_with_context_member(R"("extra":1.7976931348623157e308)"),
       "context.extra: unknown field"},
      {"just past the largest double", R"({"extra":1.7976931348623159e308})",
       "not valid JSON: number out of range at byte 31", DecodeErrorKind::Syntax},
      {"a number too small for a double is zero", query_with_context_member(R"("extra":1e-400)"),
       "context.extra: unknown field"},
      {"a second value", valid + " 1", "not valid JSON: syntax error at byte " + std::to_string(valid.size() + 2),
       DecodeErrorKind::Syntax},
      {"the valid line", valid, ""},
  });
}

// One Decoder through texts of every kind, a long one among them, gives what a fresh parse gives each.
TEST(ParsePaths, AKeptDecoderGivesEachTextWhatAFreshParseGives) {
  const std::string command = testing::command_line().dump();
  const std::string query = testing::query_line().dump();
  json long_line = testing::query_line();
  // An id of 3145728 characters makes this line far longer than its neighbours, so the texts after
  // it run on a Decoder that has just handled a large input.
  long_line["context"]["request_id"] = std::string(3 << 20, 'r');
  // The order matters: the cut-off text, the array and the "-0" revision are each followed by
  // another text, so state left over from a refusal or a special case would show up in the next
  // result.
  const std::vector<std::string> texts = {command, long_line.dump(),         query, "{\"context\":",  command,
                                          "[1]",   save_with_revision("-0"), query, long_line.dump(), command};
  Decoder decoder;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoder.decode_request(texts[i]), decode_request(texts[i]));
  }
  const auto request = decoder.decode_request(long_line.dump());
  ASSERT_TRUE(request.has_value());
  // Equality with the free function would miss a cut made by both, so the length of the id is
  // checked as well.
  EXPECT_EQ(std::get<QueryRequest>(*request).context.request_id.size(), std::size_t{3} << 20U);

  // The move comes straight after the long line, so the Decoder is moved with whatever it holds
  // from that decode.
  Decoder moved = std::move(decoder);
  EXPECT_EQ(moved.decode_request(query), decode_request(query));
  // A moved-from Decoder may be used again.
  EXPECT_EQ(decoder.decode_request(command), decode_request(command));  // NOLINT(bugprone-use-after-move)
}

// Every text goes through all three methods, so each also meets envelopes of the other kinds and
// must refuse or accept them just as its free function does.
TEST(ParsePaths, EveryDecoderMethodMatchesItsFreeFunction) {
  Decoder decoder;
  const std::string command = testing::full_command().dump();
  const std::string query = testing::full_query().dump();
  const std::string context = testing::full_context().dump();
  for (const std::string& text : {command, query, context, std::string("{\"name\":1}"), std::string("[]")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decoder.decode_command(text), decode_command(text));
    EXPECT_EQ(decoder.decode_query(text), decode_query(text));
    EXPECT_EQ(decoder.decode_context(text), decode_context(text));
  }
  // The loop would also pass if both sides refused everything, so each full envelope must decode
  // with its own method.
  EXPECT_TRUE(decoder.decode_command(command).has_value());
  EXPECT_TRUE(decoder.decode_query(query).has_value());
  EXPECT_TRUE(decoder.decode_context(context).has_value());
}

}  // namespace
}  // namespace wire_json
