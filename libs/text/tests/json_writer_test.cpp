// White-box tests of the JSON writer: whatever mix of pieces it is given, on either side of each of its
// budgets, it must write the pieces joined, each escaped piece as the scalar escaper writes it; and the
// object helper must write each kind of member as JSON, through the bound and through the scratch buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varnel_text/json_escape.hpp"
#include "varnel_text/json_writer.hpp"

namespace varnel::text {
namespace {

// What the scalar escaper writes for `text`, and whether it was well-formed UTF-8.
RenderedJson reference_of(std::string_view text) {
  std::string out(kMaxEscapedGrowth * text.size(), '\0');
  const EscapedWrite written = escape_json_scalar(out.data(), text);
  out.resize(static_cast<std::size_t>(written.end - out.data()));
  return {.text = std::move(out), .well_formed = written.well_formed};
}

// One piece of a rendered text: raw, or escaped.
struct Piece {
  bool escaped = false;
  std::string text;
};

// Renders the pieces with render_json and render_json_checked and compares them with the pieces joined
// by hand, each escaped piece by the byte-wise escaper.
void expect_rendered_as_joined(const std::vector<Piece>& pieces) {
  std::string expected;
  bool well_formed = true;
  for (const Piece& piece : pieces) {
    if (piece.escaped) {
      const RenderedJson escaped = reference_of(piece.text);
      expected += escaped.text;
      well_formed = well_formed && escaped.well_formed;
    } else {
      expected += piece.text;
    }
  }
  const auto render = [&](auto& sink) {
    for (const Piece& piece : pieces) {
      if (piece.escaped) {
        sink.escaped(piece.text);
      } else {
        sink.raw(piece.text);
      }
    }
  };
  EXPECT_EQ(render_json(render), expected);
  const RenderedJson checked = render_json_checked(render);
  EXPECT_EQ(checked.text, expected);
  EXPECT_EQ(checked.well_formed, well_formed);
}

std::vector<Piece> repeated(std::size_t count, const Piece& piece) { return std::vector<Piece>(count, piece); }

std::vector<Piece> joined(std::initializer_list<std::vector<Piece>> parts) {
  std::vector<Piece> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The renderer writes into a scratch buffer on the stack while the text fits its budgets, and measures
// and writes straight into the string otherwise; every mix of pieces, on either side of each budget and
// past all of them, must give the same text.
TEST(RendererTest, AnyMixOfPiecesGivesTheJoinedText) {
  const Piece key{.escaped = false, .text = R"(,"key":")"};
  const Piece quote{.escaped = false, .text = "\""};
  const Piece short_plain{.escaped = true, .text = "user_1"};
  const Piece slot_sized{.escaped = true, .text = std::string(16, 'p')};
  const Piece just_longer{.escaped = true, .text = std::string(17, 'p')};
  const Piece short_escaped{.escaped = true, .text = "a\"b\\c\n"};
  const Piece chinese{.escaped = true, .text = "\xE7\xAC\xAC\xE4\xB8\x80\xE9\xA1\xB5"};
  const Piece ill_formed{.escaped = true, .text = "x\xC3"};
  const Piece long_raw{.escaped = false, .text = std::string(700, 'r')};
  const struct {
    const char* name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"nothing", {}},
      {"one empty text", {Piece{.escaped = true, .text = ""}}},
      {"a typical member list", joined({repeated(13, short_plain), repeated(13, key)})},
      {"every text slot taken", repeated(32, slot_sized)},
      {"more short texts than slots", repeated(100, short_plain)},
      {"far more than fit", repeated(2000, slot_sized)},
      {"texts just past a slot", repeated(40, just_longer)},
      {"escaped texts", repeated(50, short_escaped)},
      {"escaped texts past the spare room", repeated(400, short_escaped)},
      {"non-ASCII texts", repeated(60, chinese)},
      {"an ill-formed text among many", joined({repeated(40, short_plain), {ill_formed}, repeated(40, chinese)})},
      {"an ill-formed text past the room", joined({repeated(3, long_raw), {ill_formed}})},
      {"raw text up to its room", repeated(1, Piece{.escaped = false, .text = std::string(1024, 'r')})},
      {"raw text past its room", repeated(2, long_raw)},
      {"raw text past all room", repeated(6, long_raw)},
      {"one long plain text", {Piece{.escaped = true, .text = std::string(3000, 'p')}}},
      {"one long text to escape", {Piece{.escaped = true, .text = std::string(3000, '"')}}},
      {"a long text to escape after many",
       joined({repeated(30, short_plain), {Piece{.escaped = true, .text = std::string(300, '\n')}}})},
      {"quoted members", joined({repeated(20, quote), repeated(20, short_escaped), repeated(20, quote)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_rendered_as_joined(c.pieces);
  }
}

// ---- objects -----------------------------------------------------------------------------------------

// One member of an object, by the kind of value JsonObject writes.
struct Member {
  std::string name;
  std::variant<std::string, std::optional<std::string>, bool, std::optional<bool>, std::int64_t, std::uint64_t,
               std::optional<std::uint32_t>, std::vector<std::string>>
      value;
};

template <class... Visit>
struct Overloaded : Visit... {
  using Visit::operator()...;
};

// Writes the members as one object through JsonObject.
template <class Sink>
void write_members(Sink& sink, const std::vector<Member>& members) {
  JsonObject object(sink);
  for (const Member& member : members) {
    std::visit(Overloaded{
                   [&](const std::string& text) { object.str(member.name, text); },
                   [&](const std::optional<std::string>& text) { object.opt(member.name, text); },
                   [&](bool flag) { object.flag(member.name, flag); },
                   [&](std::optional<bool> flag) { object.opt_flag(member.name, flag); },
                   [&](std::int64_t number) { object.num(member.name, number); },
                   [&](std::uint64_t number) { object.unsigned_num(member.name, number); },
                   [&](std::optional<std::uint32_t> number) { object.opt_num(member.name, number); },
                   [&](const std::vector<std::string>& texts) { object.texts(member.name, texts); },
               },
               member.value);
  }
  object.end();
}

// Bounded, then written into a block of exactly the bound's size (so that a sanitizer build sees a
// write past it), as an encoder writes a record.
std::string bounded_then_written(const std::vector<Member>& members) {
  JsonBound bound;
  write_members(bound, members);
  const auto block = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(bound.size(), 1));
  JsonDirectWriter writer(block.get());
  write_members(writer, members);
  const auto written = static_cast<std::size_t>(writer.end() - block.get());
  EXPECT_LE(written, bound.size());
  return {block.get(), written};
}

// Every kind of member, integers at their widest, and enough of them to run past the scratch buffer's
// spare room, written both ways.
TEST(JsonObjectTest, WritesEveryKindOfMember) {
  std::vector<Member> many;
  std::string many_json = "{";
  for (std::size_t i = 0; i < 200; ++i) {
    many.push_back({.name = "n", .value = std::int64_t{INT64_MIN}});
    many_json += i == 0 ? R"("n":-9223372036854775808)" : R"(,"n":-9223372036854775808)";
  }
  many_json += "}";
  const struct {
    const char* name;
    std::vector<Member> members;
    std::string json;
  } cases[] = {
      {"no member", {}, "{}"},
      {"texts", {{"a", std::string("x")}, {"b", std::string("say \"hi\"\n")}}, R"({"a":"x","b":"say \"hi\"\n"})"},
      {"optional texts",
       {{"o", std::optional<std::string>()},
        {"e", std::optional<std::string>("")},
        {"p", std::optional<std::string>("v")}},
       R"({"o":null,"e":"","p":"v"})"},
      {"flags",
       {{"t", true}, {"f", false}, {"n", std::optional<bool>()}, {"y", std::optional<bool>(true)}},
       R"({"t":true,"f":false,"n":null,"y":true})"},
      {"integers at their widest",
       {{"min", std::int64_t{INT64_MIN}},
        {"max", std::uint64_t{UINT64_MAX}},
        {"zero", std::int64_t{0}},
        {"none", std::optional<std::uint32_t>()},
        {"u32", std::optional<std::uint32_t>(UINT32_MAX)}},
       R"({"min":-9223372036854775808,"max":18446744073709551615,"zero":0,"none":null,"u32":4294967295})"},
      {"a list of texts",
       {{"l", std::vector<std::string>{"a", "b\"", ""}}, {"z", std::vector<std::string>{}}},
       R"({"l":["a","b\"",""],"z":[]})"},
      {"an ill-formed text", {{"x", std::string("a\xC3")}}, "{\"x\":\"a\xEF\xBF\xBD\"}"},
      {"integers past the spare room", many, many_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounded_then_written(c.members), c.json);
    const auto render = [&](auto& sink) { write_members(sink, c.members); };
    EXPECT_EQ(render_json(render), c.json);
    EXPECT_EQ(render_json_checked(render).text, c.json);
  }
}

}  // namespace
}  // namespace varnel::text
