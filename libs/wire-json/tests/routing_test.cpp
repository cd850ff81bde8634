/*
 * Checks that strict routing takes a command or query only when its name is in the routing table
 * and its payload, if there is one, is the record listed for that name. The helpers put a name and
 * a payload into a valid request line, and the dumped text goes through decode_request with and
 * without strict_routing; check_routing is also called directly on envelopes built in code. The
 * last test starts from the route tables of backend_relay instead: it fills a payload from
 * payload_members, decodes it, writes it back with to_json and compares the member names. Adding a
 * route or a record member therefore means keeping the tables, the member lists and the codec in
 * step.
 */
#include "wire_json/routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backend_relay/mapping.hpp"
#include "test_support.hpp"
#include "wire_json/decode.hpp"
#include "wire_json/encode.hpp"

namespace wire_json {
namespace {

using testing::command_line;
using testing::json;
using testing::query_line;

// Tests compare the whole error built here, so a change to the wording of a message breaks them
// just as a change of kind does.
DecodeError routing(std::string message) {
  return DecodeError{.kind = DecodeErrorKind::Routing, .message = std::move(message)};
}

// A command line named `name` whose payload is `payload` (null: none).
std::string command_named(std::string_view name, const json& payload) {
  // Only the name and the payload change; the rest stays the valid fixture, so a refusal under
  // strict routing comes from the pairing under test.
  json line = command_line();
  line["command"]["name"] = name;
  line["command"]["payload"] = payload;
  return line.dump();
}

std::string query_named(std::string_view name, const json& payload) {
  json line = query_line();
  line["query"]["name"] = name;
  line["query"]["payload"] = payload;
  return line.dump();
}

// Payloads with enough members to decode, so that a test on routing does not fail earlier on a
// missing one. The save leaves out its revision, which is optional.
const json kCreatePage = {{"type", "CreatePage"}, {"title", "t"}};
const json kSave = {{"type", "SavePageContent"}, {"page_id", "p"}, {"content_json", "{}"}};
const json kGetPage = {{"type", "GetPage"}, {"page_id", "p"}};
const json kGetMeta = {{"type", "GetPageMeta"}, {"page_id", "p"}};
const json kDeleteBlock = {{"type", "DeleteBlock"}, {"block_id", "b"}};
const json kSearchPages = {{"type", "SearchPages"}, {"text", "t"}};

// Names are matched exactly, so another case or a space at the end is enough for a refusal. Rows
// with a null payload have nothing but the name to fail on. Where the name is known, the message
// gives both the record it takes and the one it got.
TEST(StrictRouting, RefusesNamesOutsideTheTablesAndPayloadsOfAnotherRecord) {
  struct Case {
    const char* reason;
    std::string line;
    DecodeError error;
  };
  const std::vector<Case> cases = {
      {"a command name in another case", command_named("Create_Page", kCreatePage),
       routing("command.name: not a command name of the routing table")},
      {"a misspelt command name", command_named("typo_create", nullptr),
       routing("command.name: not a command name of the routing table")},
      {"a table name with a space after it", command_named("create_page ", kCreatePage),
       routing("command.name: not a command name of the routing table")},
      {"a query name used as a command", command_named("get_page", nullptr),
       routing("command.name: not a command name of the routing table")},
      {"a CreatePage under documents.save", command_named("documents.save", kCreatePage),
       routing("command.payload: documents.save takes a SavePageContent payload, not CreatePage")},
      {"a page payload under a block command", command_named("insert_block", kCreatePage),
       routing("command.payload: insert_block takes an InsertBlock payload, not CreatePage")},
      {"one block record under another block command", command_named("move_block", kDeleteBlock),
       routing("command.payload: move_block takes a MoveBlock payload, not DeleteBlock")},
      {"a misspelt query name", query_named("get_pages", kGetPage),
       routing("query.name: not a query name of the routing table")},
      {"a GetPage under documents.meta.get", query_named("documents.meta.get", kGetPage),
       routing("query.payload: documents.meta.get takes a GetPageMeta payload, not GetPage")},
      {"a page record under a search query", query_named("search_pages", kGetMeta),
       routing("query.payload: search_pages takes a SearchPages payload, not GetPageMeta")},
      {"one search record under the other search", query_named("search_blocks", kSearchPages),
       routing("query.payload: search_blocks takes a SearchBlocks payload, not SearchPages")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto strict = decode_request(row.line, DecodeOptions{.strict_routing = true});
    // Ends the test here if the line was accepted, so the error is not read from a success.
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), row.error);
    // Without the check the bridge takes every one of them.
    const auto lenient = decode_request(row.line);
    EXPECT_TRUE(lenient.has_value()) << lenient.error().message;
  }
}

// The counterpart of the refusals above: each name is tried with its own record and with a null
// payload, since a missing payload leaves nothing that could contradict the name.
TEST(StrictRouting, AcceptsEveryTableNameWithItsRecordOrWithoutPayload) {
  struct Case {
    const char* name;
    json payload;
  };
  const std::vector<Case> commands = {
      {"create_workspace", {{"type", "CreateWorkspace"}, {"name", "n"}}},
      {"create_page", kCreatePage},
      {"documents.save", kSave},
      {"documents.title.update", {{"type", "UpdatePageTitle"}, {"page_id", "p"}, {"title", "t"}}},
      {"documents.stats.update",
       {{"type", "UpdatePageStats"},
        {"page_id", "p"},
        {"word_count", 1},
        {"character_count", 1},
        {"block_count", 1},
        {"todo_total", 1},
        {"todo_done", 1}}},
      {"documents.options.update", {{"type", "UpdatePageOptions"}, {"page_id", "p"}}},
      {"insert_block",
       {{"type", "InsertBlock"}, {"page_id", "p"}, {"block_type", "paragraph"}, {"content_json", "{}"}}},
      {"update_block", {{"type", "UpdateBlock"}, {"block_id", "b"}}},
      {"move_block", {{"type", "MoveBlock"}, {"block_id", "b"}}},
      {"delete_block", kDeleteBlock},
  };
  for (const Case& row : commands) {
    SCOPED_TRACE(row.name);
    // The name is one the bridge routes itself, not to its fallback.
    EXPECT_NE(backend_relay::map_command_name_to_convex(row.name), "commands:unknown");
    // The null is wrapped in json because both entries of the list must have one type.
    for (const json& payload : {row.payload, json(nullptr)}) {
      const auto decoded = decode_request(command_named(row.name, payload), DecodeOptions{.strict_routing = true});
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
    }
  }
  const std::vector<Case> queries = {
      {"documents.meta.get", kGetMeta}, {"documents.content.get", {{"type", "GetPageContent"}, {"page_id", "p"}}},
      {"get_page", kGetPage},           {"list_page_blocks", {{"type", "ListPageBlocks"}, {"page_id", "p"}}},
      {"search_pages", kSearchPages},   {"search_blocks", {{"type", "SearchBlocks"}, {"text", "t"}}},
  };
  for (const Case& row : queries) {
    SCOPED_TRACE(row.name);
    // As with the commands, a name that the bridge maps to its fallback would mean that the two
    // tables have drifted apart.
    EXPECT_NE(backend_relay::map_query_name_to_convex(row.name), "queries:unknown");
    for (const json& payload : {row.payload, json(nullptr)}) {
      const auto decoded = decode_request(query_named(row.name, payload), DecodeOptions{.strict_routing = true});
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
    }
  }
}

// The check on its own, and through the envelope decoders, names the member without a prefix.
TEST(StrictRouting, CheckOnADecodedEnvelope) {
  // The envelope is built without any JSON, so the check has only the name to go by.
  const AnyCommand misspelt = CommandEnvelope<NoPayload>{.name = "Create_Page"};
  EXPECT_EQ(check_routing(misspelt).error(), routing("name: not a command name of the routing table"));
  // The payload keeps its default values: the check goes by the record type the envelope holds,
  // not by what is in its members.
  const AnyQuery wrong_record = QueryEnvelope<wire_contract::GetPage>{.name = "documents.content.get"};
  EXPECT_EQ(check_routing(wrong_record).error(),
            routing("payload: documents.content.get takes a GetPageContent payload, not GetPage"));
  EXPECT_TRUE(check_routing(AnyQuery(QueryEnvelope<wire_contract::GetPage>{.name = "get_page"})).has_value());

  // The full command carries a CreatePage payload, so renaming it to documents.save is enough to
  // make name and record disagree.
  json command = testing::full_command();
  command["name"] = "documents.save";
  EXPECT_EQ(decode_command(command.dump(), DecodeOptions{.strict_routing = true}).error(),
            routing("payload: documents.save takes a SavePageContent payload, not CreatePage"));
}

// The record each name is used with, for listings; none for a name outside its table.
TEST(StrictRouting, PayloadRecordOfATableName) {
  // Holding the function in the row lets one loop cover both tables. An empty record stands for a
  // name that is not in the table asked, which includes names of the other table: get_page is no
  // command and create_page is no query.
  const struct {
    std::string_view (*record_of)(std::string_view) noexcept;
    const char* name;
    const char* record;
  } cases[] = {
      {command_payload_record, "create_page", "CreatePage"},
      {command_payload_record, "documents.options.update", "UpdatePageOptions"},
      {command_payload_record, "delete_block", "DeleteBlock"},
      {command_payload_record, "Create_Page", ""},
      {command_payload_record, "get_page", ""},
      {query_payload_record, "documents.meta.get", "GetPageMeta"},
      {query_payload_record, "search_blocks", "SearchBlocks"},
      {query_payload_record, "create_page", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record_of(c.name), c.record);
  }
}

// A payload of `record` with every member given a value of its type: strings "s", whole numbers 7,
// booleans true.
json full_payload(std::string_view record) {
  // A record that payload_members does not know gets no member besides "type". The value 7 fits
  // the signed and unsigned integer members alike, so an UpdatePageStats payload gets a word_count
  // of 7.
  json payload = {{"type", record}};
  for (const PayloadMember& member : payload_members(record)) {
    switch (member.type) {
      case MemberType::String: payload[std::string(member.name)] = "s"; break;
      case MemberType::Integer: payload[std::string(member.name)] = 7; break;
      case MemberType::Boolean: payload[std::string(member.name)] = true; break;
    }
  }
  return payload;
}

// The members a record lists are those the codec reads and writes, in its order, each of the listed type
// and, where it says so, nullable: a payload whose member is null, or of another type, or left out, is
// read as the list says, and the envelope written back has exactly "type" and the listed names.
TEST(PayloadMembers, AreWhatTheCodecReadsAndWritesForEveryRoute) {
  // The flag travels with each table because it decides both how the request line is built and
  // under which key the written payload is found.
  for (const auto& [routes, is_command] :
       {std::pair{backend_relay::command_routes(), true}, std::pair{backend_relay::query_routes(), false}}) {
    for (const backend_relay::Route& route : routes) {
      SCOPED_TRACE(std::string(route.name));
      const auto members = payload_members(route.payload);
      // Without this, a record with no listed members would skip the checks on each member below
      // and pass without testing anything.
      ASSERT_FALSE(members.empty());
      const auto line = [&](const json& payload) {
        return is_command ? command_named(route.name, payload) : query_named(route.name, payload);
      };
      const json payload = full_payload(route.payload);
      const auto decoded = decode_request(line(payload), DecodeOptions{.strict_routing = true});
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      // An ordered_json keeps the members in the order of the text, whereas a plain nlohmann::json
      // sorts them by name and would hide the order in which the codec writes.
      const nlohmann::ordered_json written = nlohmann::ordered_json::parse(to_json(*decoded));
      const nlohmann::ordered_json& written_payload = written[is_command ? "command" : "query"]["payload"];
      std::vector<std::string> names;
      for (const auto& [name, value] : written_payload.items()) {
        names.push_back(name);
      }
      // "type" is not among the listed members, so it is added by hand, in first place, where the
      // codec writes it.
      std::vector<std::string> expected = {"type"};
      for (const PayloadMember& member : members) {
        expected.emplace_back(member.name);
      }
      EXPECT_EQ(names, expected) << "the members, in the order the codec writes them";

      for (const PayloadMember& member : members) {
        SCOPED_TRACE(std::string(member.name));
        // Each variant starts from a fresh copy of the full payload, so exactly one member differs
        // and the result can be put down to that member.
        json with_null = payload;
        with_null[std::string(member.name)] = nullptr;
        // The comparison works both ways: a nullable member must accept null, and one not marked
        // so must refuse it.
        EXPECT_EQ(decode_request(line(with_null)).has_value(), member.nullable) << "null for " << member.type;
        json mistyped = payload;
        // A string member gets the number 1, and integers and booleans get the string "1", so text
        // that looks like a number must not be converted.
        mistyped[std::string(member.name)] = member.type == MemberType::String ? json(1) : json("1");
        EXPECT_FALSE(decode_request(line(mistyped)).has_value()) << "a value of another type than " << member.type;
      }
    }
  }
  // An unknown record gives an empty list rather than an error, so callers have to check for it,
  // as the loop above does.
  EXPECT_TRUE(payload_members("NoSuchRecord").empty());
  EXPECT_EQ(to_string(MemberType::Boolean), "Boolean");
}

}  // namespace
}  // namespace wire_json
