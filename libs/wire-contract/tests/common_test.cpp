/*
 * Tests is_blank from both sides: code points that must count as white space, and texts that must
 * not, including malformed UTF-8. Inputs are code points encoded by a local helper, or raw bytes
 * where the text is deliberately ill-formed. Each case runs under a trace naming it, so a failure
 * inside a loop can be identified.
 */
#include "wire_contract/common.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wire_contract {
namespace {

// UTF-8 of one code point (the test writes its own encoder rather than trusting the library's decoder).
std::string utf8(char32_t c) {
  std::string out;
  const auto byte = [&](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    // Two bytes carry 5 and 6 bits: for U+0085, 0x85 >> 6 is 2, giving C2, and the low six bits
    // are 5, giving 85.
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits, so U+3000 becomes E3 80 80.
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
  return out;
}

// Builds the list once, on the first call, and hands out the same vector afterwards. It holds 14
// code points written out and the 11 from U+2000 to U+200A, 25 in all.
const std::vector<char32_t>& white_space() {
  static const std::vector<char32_t> list = [] {
    std::vector<char32_t> all = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0x2000; c <= 0x200A; ++c) {
      all.push_back(c);
    }
    return all;
  }();
  return list;
}

TEST(IsBlankTest, EveryWhiteSpaceCodePointAloneAndInRunsIsBlank) {
  std::string all;
  for (const char32_t c : white_space()) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_blank(utf8(c)));
    EXPECT_TRUE(is_blank(utf8(c) + utf8(c) + utf8(c)));
    all += utf8(c);
  }
  // The joined text mixes characters of one, two and three bytes, so is_blank must advance by each
  // character's own length to reach the end.
  EXPECT_TRUE(is_blank(all));
  EXPECT_TRUE(is_blank(""));
}

TEST(IsBlankTest, TextWithAnythingElseIsNotBlank) {
  const struct {
    const char* reason;
    // A std::string carries its length, which the NUL cases need: a plain C string would end at
    // the first NUL. The overlong cases spell white space in too many bytes: the payload bits of
    // C0 A0 give 0x20, yet the sequence is invalid and so not blank.
    std::string text;
  } cases[] = {
      {"zero width space is not white space", utf8(0x200B)},
      {"byte order mark is not white space", utf8(0xFEFF)},
      {"runs of zero width spaces", utf8(0x200B) + utf8(0x200B)},
      {"a letter between spaces", "  x  "},
      {"a letter after an ideographic space", utf8(0x3000) + "a"},
      {"a letter before white space", "a\t\n"},
      {"NUL is not white space", std::string(1, '\0')},
      {"NUL among spaces", std::string(" \0 ", 3)},
      {"control character outside the list", "\x1F"},
      {"U+180E lost the property", utf8(0x180E)},
      {"U+200B next to white space", " " + utf8(0x200B) + " "},
      {"Chinese text", "不能为空"},
      {"lone continuation byte 0x85 is not U+0085", "\x85"},
      {"truncated no-break space", "\xC2"},
      {"truncated ideographic space", "\xE3\x80"},
      {"overlong space", "\xC0\xA0"},
      {"overlong ideographic space", "\xF0\x83\x80\x80"},
      {"invalid byte among spaces", " \xFF "},
      {"surrogate", "\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_FALSE(is_blank(c.text));
  }
}

}  // namespace
}  // namespace wire_contract
