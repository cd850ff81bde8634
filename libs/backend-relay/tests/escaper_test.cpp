// White-box tests of the escapers behind the JSON renderer. The block escaper (any machine) and the
// AVX-512 one (where the machine runs it) must write exactly what the byte-wise escaper writes, report
// well-formedness as it does, read nothing outside the text and write nothing past the padding they are
// allowed. Every text is placed in a heap block of its own exact size, so that a sanitizer build sees
// any read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace backend_relay::detail {
namespace {

struct Escaper {
  const char* name;
  EscapedWrite (*write)(char*, std::string_view) noexcept;
};

std::vector<Escaper> escapers() {
  std::vector<Escaper> all = {{"narrow", &write_escaped_narrow}, {"padded", &write_escaped_padded}};
  if (has_wide_escaper()) {
    all.push_back({"wide", &write_escaped_wide});
  }
  return all;
}

// What the byte-wise escaper writes into a buffer of exactly the measured size.
struct Reference {
  std::string text;
  bool well_formed = true;
};

Reference reference_of(std::string_view text) {
  const EscapedSize measured = measure_escaped(text);
  std::string out(measured.size, '\0');
  const EscapedWrite written = write_escaped_checked(out.data(), text);
  EXPECT_EQ(written.end, out.data() + out.size()) << "the byte-wise escaper wrote other than the measured size";
  EXPECT_EQ(written.well_formed, measured.well_formed);
  return {.text = std::move(out), .well_formed = written.well_formed};
}

constexpr char kGuard = 0x5A;
constexpr std::size_t kGuardSize = 64;

void expect_same_as_bytewise(std::string_view text) {
  // The text alone in a heap block of its size.
  const auto copy = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(text.size(), 1));
  std::copy(text.begin(), text.end(), copy.get());
  const std::string_view exact(copy.get(), text.size());
  const Reference expected = reference_of(exact);
  for (const Escaper& escaper : escapers()) {
    SCOPED_TRACE(escaper.name);
    std::vector<char> buffer(expected.text.size() + kEscapePadding + kGuardSize, kGuard);
    const EscapedWrite written = escaper.write(buffer.data(), exact);
    ASSERT_GE(written.end, buffer.data());
    ASSERT_LE(written.end, buffer.data() + expected.text.size() + kEscapePadding);
    EXPECT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(written.end - buffer.data())), expected.text);
    EXPECT_EQ(written.well_formed, expected.well_formed);
    const auto guard = buffer.begin() + static_cast<std::ptrdiff_t>(expected.text.size() + kEscapePadding);
    EXPECT_TRUE(std::all_of(guard, buffer.end(), [](char byte) { return byte == kGuard; })) << "wrote past the padding";
  }
}

std::string printable(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[byte >> 4U];
      shown += kHex[byte & 0xFU];
    }
  }
  return shown;
}

// Each piece at every offset of a plain text of 70 bytes and at the end of texts of every length up to
// 70: across the boundaries of sixteen- and thirty-two-byte blocks, and cut off by the end of the text.
void sweep(std::string_view piece) {
  const std::string filler(70, 'x');
  for (std::size_t at = 0; at <= filler.size(); ++at) {
    SCOPED_TRACE(testing::Message() << printable(piece) << " at " << at);
    std::string text = filler;
    text.insert(at, piece);
    expect_same_as_bytewise(text);
    expect_same_as_bytewise(filler.substr(0, at) + std::string(piece));
  }
}

TEST(EscaperTest, PlainTextOfEveryLength) {
  for (std::size_t size = 0; size <= 100; ++size) {
    SCOPED_TRACE(size);
    expect_same_as_bytewise(std::string(size, 'q'));
  }
}

TEST(EscaperTest, EveryAsciiByteAnywhere) {
  for (unsigned byte = 0; byte < 0x80; ++byte) {
    sweep(std::string(1, static_cast<char>(byte)));
  }
}

TEST(EscaperTest, EscapesOneAfterAnother) {
  for (const std::string_view run : {"\"\"\"\"", "\\\\\\\\\\\\", "\n\r\t\b\f", "\x01\x1F\x7F\x00\x1E", "\"\\\n\x02"}) {
    sweep(run);
  }
  // Every byte of a block or a chunk escaped, up to what fills a scratch-sized output.
  for (std::size_t size : {15U, 16U, 17U, 31U, 32U, 33U, 64U, 65U, 300U}) {
    SCOPED_TRACE(size);
    expect_same_as_bytewise(std::string(size, '"'));
    expect_same_as_bytewise(std::string(size, '\n'));
    expect_same_as_bytewise(std::string(size, '\x01'));
  }
}

TEST(EscaperTest, WellFormedSequencesAnywhere) {
  for (const std::string_view sequence : {
           "\xC2\x80",          // U+0080, the first two-byte character
           "\xC3\xA9",          // é
           "\xDF\xBF",          // U+07FF
           "\xE0\xA0\x80",      // U+0800, the first after E0
           "\xE4\xB8\x80",      // 一
           "\xED\x9F\xBF",      // U+D7FF, the last before the surrogates
           "\xEE\x80\x80",      // U+E000
           "\xEF\xBF\xBD",      // U+FFFD
           "\xF0\x90\x80\x80",  // U+10000
           "\xF0\x9F\x98\x80",  // 😀
           "\xF4\x8F\xBF\xBF",  // U+10FFFF
           "\xE7\xAC\xAC\xE4\xB8\x80\xE9\xA1\xB5\"\\",
       }) {
    sweep(sequence);
  }
}

TEST(EscaperTest, IllFormedSequencesAnywhere) {
  for (const std::string_view sequence : {
           std::string_view("\x80"),              // a continuation byte alone
           std::string_view("\xBF\xBF"),          //
           std::string_view("\xC0\x80"),          // overlong two-byte forms
           std::string_view("\xC1\xBF"),          //
           std::string_view("\xC2"),              // cut short
           std::string_view("\xC2\x41"),          //
           std::string_view("\xE0\x80\x80"),      // overlong three-byte form
           std::string_view("\xE0\x9F\xBF"),      //
           std::string_view("\xED\xA0\x80"),      // surrogates
           std::string_view("\xED\xBF\xBF"),      //
           std::string_view("\xE4\xB8"),          // cut short
           std::string_view("\xE4\x41\x80"),      //
           std::string_view("\xF0\x80\x80\x80"),  // overlong four-byte form
           std::string_view("\xF0\x8F\xBF\xBF"),  //
           std::string_view("\xF4\x90\x80\x80"),  // above U+10FFFF
           std::string_view("\xF5\x80\x80\x80"),  // leads that never occur
           std::string_view("\xFF"),              //
           std::string_view("\xF0\x9F\x98"),      // cut short
           std::string_view("\xE4\xB8\x80\x80"),  // one continuation byte too many
           std::string_view("\"\xC0\n\xE0\x80\\", 6),
       }) {
    sweep(sequence);
  }
}

// Random texts over the bytes that matter to the escapers, each often enough to form sequences, runs and
// boundaries of every kind.
TEST(EscaperTest, RandomTextsOverTheBytesThatMatter) {
  constexpr unsigned char kAlphabet[] = {'a',  ' ',  '"',  '\\', '\n', '\t', 0x00, 0x01, 0x1F, 0x7F,
                                         0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                         0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xB8, 0x98, 0xA9};
  std::mt19937 generator(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 1);
  std::uniform_int_distribution<std::size_t> length(0, 100);
  for (int round = 0; round < 20000; ++round) {
    std::string text(length(generator), '\0');
    for (char& byte : text) {
      byte = static_cast<char>(kAlphabet[pick(generator)]);
    }
    SCOPED_TRACE(printable(text));
    expect_same_as_bytewise(text);
    if (HasFailure()) {
      return;
    }
  }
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
      const Reference escaped = reference_of(piece.text);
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

}  // namespace
}  // namespace backend_relay::detail
