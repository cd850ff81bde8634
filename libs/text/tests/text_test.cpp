// Tests of the text module. The scalar escaper is checked against the rules written out byte by byte
// here, every other kernel against the scalar escaper: same bytes, same well-formedness, nothing read
// outside the text and nothing written past the padding. Kernels this machine lacks are reported as
// skipped, by name. Every text is placed in a heap block of its own exact size, so that a sanitizer
// build sees any read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "varnel_text/escape_kernels.hpp"
#include "varnel_text/json_escape.hpp"
#include "varnel_text/utf8.hpp"

namespace varnel::text {
namespace {

// Makes raw bytes readable in trace and failure messages: 0x20 to 0x7E are kept and the rest
// become two upper-case hex digits, so 0xC3 shows as \xC3. A backslash in the text is kept as it
// is, so the result is for reading and not for parsing back.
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

// A copy of `text` in a heap block of exactly its size.
class Exact {
 public:
  explicit Exact(std::string_view text)
      : bytes_(std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(text.size(), 1))), size_(text.size()) {
    std::copy(text.begin(), text.end(), bytes_.get());
  }
  // The view points into the block this object owns, so the Exact must be a named local that
  // outlives the call under test.
  [[nodiscard]] std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// ---- UTF-8 -------------------------------------------------------------------------------------------

TEST(Utf8Test, DecodesEachSequenceOrItsMaximalIllFormedPrefix) {
  // An ill-formed case expects U+FFFD and the length of the prefix to skip. E4 B8 could still have
  // become a character, so both bytes count; in ED A0 80 the second byte is already out of range
  // after ED, so only the lead byte does.
  const struct {
    const char* reason;
    // A text that holds NUL needs an explicit length, because a string_view built from a plain
    // literal stops at the first NUL.
    std::string_view text;
    char32_t code_point;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"ASCII", "A", U'A', 1, true},
      {"NUL is a character", std::string_view("\0", 1), 0, 1, true},
      {"first two-byte", "\xC2\x80", 0x80, 2, true},
      {"last two-byte", "\xDF\xBF", 0x7FF, 2, true},
      {"first three-byte", "\xE0\xA0\x80", 0x800, 3, true},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
      {"first after the surrogates", "\xEE\x80\x80", 0xE000, 3, true},
      {"first four-byte", "\xF0\x90\x80\x80", 0x10000, 4, true},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"continuation byte alone", "\x80", 0xFFFD, 1, false},
      {"overlong two-byte", "\xC0\xAF", 0xFFFD, 1, false},
      {"C1 never occurs", "\xC1\xBF", 0xFFFD, 1, false},
      {"overlong three-byte", "\xE0\x9F\xBF", 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"F5 never occurs", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"three-byte cut by the end", "\xE4\xB8", 0xFFFD, 2, false},
      {"four-byte cut by ASCII",
       "\xF0\x9F\x98"
       "A",
       0xFFFD, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Exact exact(c.text);
    const Utf8Step step = decode_utf8(exact.view());
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
  }
}

TEST(Utf8Test, FindsTheFirstIllFormedSequenceAtAnyOffset) {
  const std::string filler(40, 'a');
  for (const std::string_view bad : {"\x80", "\xC2", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8"}) {
    // The search skips ASCII eight bytes at a time, so 41 offsets put the sequence at each
    // position within a word several times. At offset 40 the text ends with it, which leaves a
    // lone C2 cut by the end instead of by an 'a'.
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      SCOPED_TRACE(testing::Message() << printable(bad) << " at " << at);
      std::string text = filler;
      text.insert(at, "\xE4\xB8\x80");  // a well-formed character before it does not hide it
      text.insert(at + 3, bad);
      const Exact exact(text);
      // The three-byte character inserted at `at` is well-formed, so the search has to step over
      // it and report the offset just behind it.
      EXPECT_EQ(find_invalid_utf8(exact.view()), at + 3);
      EXPECT_FALSE(is_valid_utf8(exact.view()));
    }
  }
  // The opposite check: a well-formed four-byte character ending texts of 4 to 44 bytes must not
  // be reported, wherever it falls across a word boundary.
  for (std::size_t size = 0; size <= 40; ++size) {
    const Exact exact(filler.substr(0, size) + "\xF0\x9F\x98\x80");
    EXPECT_EQ(find_invalid_utf8(exact.view()), std::string_view::npos) << size;
  }
}

// Each length's first and last code point, the surrogates on either side and the first code point past
// the last: the shortest form, read back by the decoder, and nothing written for what has no encoding.
TEST(Utf8Test, EncodesEachScalarValueInItsShortestForm) {
  using namespace std::string_view_literals;
  const struct {
    char32_t code_point;
    std::string_view bytes;  // empty: refused
  } cases[] = {
      {0x00, "\x00"sv},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, ""},
      {0xDBFF, ""},
      {0xDC00, ""},
      {0xDFFF, ""},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, ""},
      {0xFFFFFFFF, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.code_point));
    std::array<char, kMaxUtf8Length> out{};
    // The fill makes each byte the encoder leaves alone recognisable afterwards.
    out.fill('x');
    const std::size_t length = encode_utf8(c.code_point, out);
    EXPECT_EQ(printable({out.data(), length}), printable(c.bytes));
    // The predicate and the encoder must refuse the same values: the surrogates D800 to DFFF and
    // whatever lies above 10FFFF.
    EXPECT_EQ(is_scalar_value(c.code_point), !c.bytes.empty());
    if (c.bytes.empty()) {
      // A refused value must leave the whole buffer untouched, besides giving the length 0 checked
      // above.
      EXPECT_EQ(std::string_view(out.data(), out.size()), "xxxx");
      continue;
    }
    // Bytes behind the encoding must keep the fill: U+0080 takes two bytes, so the last two of the
    // four are still "xx".
    EXPECT_EQ(std::string_view(out.data() + length, out.size() - length), std::string(out.size() - length, 'x'));
    const Utf8Step back = decode_utf8({out.data(), length});
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.code_point, c.code_point);
    EXPECT_EQ(back.length, length);
  }
}

// ---- the byte table and the plain check ---------------------------------------------------------------

TEST(JsonBytesTest, TableFollowsTheEscapingRules) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    // The order of the conditions matters: \b, \t, \n, \f and \r are also below 0x20, so the short
    // escapes have to be tested before the general control range. 0x0B falls through to
    // UnicodeEscape, and 0x7F to Plain.
    const JsonByte expected =
        byte >= 0x80 ? JsonByte::NonAscii
        : byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t'
            ? JsonByte::ShortEscape
        : byte < 0x20 ? JsonByte::UnicodeEscape
                      : JsonByte::Plain;
    EXPECT_EQ(kJsonBytes[byte], expected);
  }
}

// is_plain_json, a word at a time, must agree with the table for every byte at every offset and length.
TEST(JsonBytesTest, PlainCheckAgreesWithTheTable) {
  // With all other bytes a plain 'p', the answer hangs on the one byte under test. Lengths up to
  // 24 cover three full words as well as the shorter tails between them.
  for (std::size_t size = 1; size <= 24; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        std::string text(size, 'p');
        text[at] = static_cast<char>(byte);
        const Exact exact(text);
        ASSERT_EQ(is_plain_json(exact.view()), kJsonBytes[byte] == JsonByte::Plain)
            << "byte " << byte << " at " << at << " of " << size;
      }
    }
  }
  // The loops start at length 1, so the empty text is checked on its own; it counts as plain.
  EXPECT_TRUE(is_plain_json(""));
}

// ---- the scalar escaper against the rules ---------------------------------------------------------------

// The rules applied one sequence at a time, with nothing else: the oracle of the scalar escaper.
std::string escaped_by_the_rules(std::string_view text, bool& well_formed) {
  std::string out;
  // Reset here, so the value the caller passes in does not matter.
  well_formed = true;
  // The loop header does not advance `i`; each case must move it past what it consumed, or the
  // loop would not end.
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The classes come from the same table the scalar escaper uses, so this oracle relies on
    // TableFollowsTheEscapingRules to have checked that table against rules spelled out
    // separately.
    switch (kJsonBytes[byte]) {
      case JsonByte::Plain: out += text[i++]; break;
      case JsonByte::ShortEscape:
        out += '\\';
        out += short_escape_letter(byte);
        ++i;
        break;
      case JsonByte::UnicodeEscape:
        out += "\\u00";
        out += "0123456789abcdef"[byte >> 4U];
        out += "0123456789abcdef"[byte & 0xFU];
        ++i;
        break;
      case JsonByte::NonAscii: {
        const Utf8Step step = decode_utf8(text.substr(i));
        // One replacement stands for the whole ill-formed prefix, and reading goes on right behind
        // it: F0 9F 98 followed by 'b' gives one U+FFFD and then the 'b'.
        out += step.valid ? text.substr(i, step.length) : "\xEF\xBF\xBD";
        // Once a sequence has been ill-formed the flag stays false, even if the rest of the text
        // is fine.
        well_formed = well_formed && step.valid;
        i += step.length;
        break;
      }
    }
  }
  return out;
}

TEST(ScalarEscaperTest, WritesWhatTheRulesSay) {
  // The expected bytes are written out by hand, so they check the escaper and the oracle
  // independently. ED A0 80 gives three replacements, since A0 may not follow ED and the two bytes
  // left over are continuation bytes without a lead.
  const struct {
    const char* reason;
    std::string_view text;
    std::string_view expected;
    bool well_formed;
  } cases[] = {
      {"empty", "", "", true},
      {"plain", "page_1", "page_1", true},
      {"short escapes", "\"\\\b\f\n\r\t", R"(\"\\\b\f\n\r\t)", true},
      {"other control characters", std::string_view("\x00\x01\x1F\x0B", 4), R"(\u0000\u0001\u001f\u000b)", true},
      {"DEL and solidus stay", "\x7F/", "\x7F/", true},
      {"non-ASCII stays", "\xE7\xAC\xAC\xE4\xB8\x80\xF0\x9F\x98\x80", "\xE7\xAC\xAC\xE4\xB8\x80\xF0\x9F\x98\x80", true},
      {"one U+FFFD per maximal ill-formed subsequence",
       "a\xF0\x9F\x98"
       "b\xC0\xAF",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD",
       false},
      {"surrogate bytes, one each", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Exact exact(c.text);
    // There is room for the largest growth but no kEscapePadding, so the scalar escaper is held to
    // a stricter limit here than the kernels are in KernelTest.
    std::string out(kMaxEscapedGrowth * c.text.size(), '\0');
    const EscapedWrite written = escape_json_scalar(out.data(), exact.view());
    EXPECT_EQ(std::string_view(out.data(), static_cast<std::size_t>(written.end - out.data())), c.expected);
    EXPECT_EQ(written.well_formed, c.well_formed);
    bool rules_well_formed = true;
    // Checks the oracle itself, since the kernel tests below take their expected output from it.
    EXPECT_EQ(escaped_by_the_rules(exact.view(), rules_well_formed), c.expected);
  }
}

// Both functions must append behind what `out` already holds. append_json_string adds the quotes,
// while append_json_escaped writes only the inside; the lone C3 is cut by the end and becomes
// U+FFFD.
TEST(ScalarEscaperTest, AppendsOneStringOrItsInside) {
  std::string out = "{\"a\":";
  append_json_string(out, "x\"y");
  out += ',';
  append_json_escaped(out, "\n\xC3");
  EXPECT_EQ(out, "{\"a\":\"x\\\"y\",\\n\xEF\xBF\xBD");
}

// ---- every kernel ------------------------------------------------------------------------------------

// The random and swept texts below are drawn from these bytes: each matters to some escaper.
constexpr unsigned char kAlphabet[] = {'a',  ' ',  '"',  '\\', '\n', '\t', 0x00, 0x01, 0x1F, 0x7F,
                                       0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                       0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xB8, 0x98, 0xA9};

// Runs each test once per kernel, with the kernel's name as the parameter. The tests hand their
// texts to expect_as_the_rules, directly or through sweep, which compares the kernel with
// escaped_by_the_rules.
class KernelTest : public testing::TestWithParam<std::string_view> {
 protected:
  // A failed assertion or a skip in SetUp keeps googletest from running the test body, so the
  // bodies can use kernel_ without checking it again.
  void SetUp() override {
    kernel_ = find_escape_kernel(GetParam());
    ASSERT_NE(kernel_, nullptr);
    if (!kernel_->supported()) {
      GTEST_SKIP() << "this machine does not run the " << kernel_->name << " kernel";
    }
  }

  // The kernel's output for `text` equals the rules' (the scalar escaper's), and it writes nothing past
  // the padding it is allowed.
  void expect_as_the_rules(std::string_view text) const {
    constexpr char kGuard = 0x5A;
    constexpr std::size_t kGuardSize = 64;
    const Exact exact(text);
    bool well_formed = true;
    const std::string expected = escaped_by_the_rules(exact.view(), well_formed);
    // The most a kernel may touch: the worst-case growth plus the padding. Between the end of its
    // output and this limit it may leave stray bytes, which are not compared.
    const std::size_t room = kMaxEscapedGrowth * text.size() + kEscapePadding;
    std::vector<char> buffer(room + kGuardSize, kGuard);
    const EscapedWrite written = kernel_->escape(buffer.data(), exact.view());
    // These two assertions come first because the view built below would read outside the buffer
    // if the returned end lay outside it.
    ASSERT_GE(written.end, buffer.data());
    ASSERT_LE(written.end, buffer.data() + room);
    EXPECT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(written.end - buffer.data())), expected);
    EXPECT_EQ(written.well_formed, well_formed);
    // The guard bytes begin right behind the permitted room, so a changed one shows a write beyond
    // the padding even in a build without a sanitizer.
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(room), buffer.end(), [](char byte) {
      return byte == kGuard;
    })) << "wrote past the padding";
  }

  // Each piece at every offset of a plain text of 70 bytes and at the end of texts of every length up
  // to 70: across the 16-, 32- and 64-byte boundaries, and cut off by the end of the text.
  void sweep(std::string_view piece) const {
    const std::string filler(70, 'x');
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      SCOPED_TRACE(testing::Message() << printable(piece) << " at " << at);
      std::string text = filler;
      // Here plain text follows the piece, unless `at` is 70; the second text below ends with the
      // piece, so a cut sequence meets the end of the text.
      text.insert(at, piece);
      expect_as_the_rules(text);
      expect_as_the_rules(filler.substr(0, at) + std::string(piece));
    }
  }

  const EscapeKernel* kernel_ = nullptr;
};

TEST_P(KernelTest, PlainTextOfEveryLength) {
  // From the empty text to two full 64-byte chunks and a tail of two bytes, with nothing to
  // escape.
  for (std::size_t size = 0; size <= 130; ++size) {
    SCOPED_TRACE(size);
    expect_as_the_rules(std::string(size, 'q'));
  }
}

TEST_P(KernelTest, EveryAsciiByteAnywhere) {
  for (unsigned byte = 0; byte < 0x80; ++byte) {
    // Building the string from a count and a char keeps the NUL byte, which a C string would lose.
    sweep(std::string(1, static_cast<char>(byte)));
  }
}

TEST_P(KernelTest, EscapesOneAfterAnother) {
  // Neighbouring bytes grow by different amounts: in 01 1F 7F the first two become six bytes each
  // and the third stays one, so an error in where the next output goes would show.
  for (const std::string_view run : {"\"\"\"\"", "\\\\\\\\\\\\", "\n\r\t\b\f", "\x01\x1F\x7F\x00\x1E", "\"\\\n\x02"}) {
    sweep(run);
  }
  // Every byte escaped, on both sides of each chunk size.
  for (const std::size_t size : {15U, 16U, 17U, 31U, 32U, 33U, 63U, 64U, 65U, 300U}) {
    SCOPED_TRACE(size);
    expect_as_the_rules(std::string(size, '"'));
    expect_as_the_rules(std::string(size, '\n'));
    // The six-byte form is the largest growth: 300 such bytes become 1800, against 600 for the
    // quotes and the newlines.
    expect_as_the_rules(std::string(size, '\x01'));
  }
}

TEST_P(KernelTest, WellFormedSequencesAnywhere) {
  // These must come through unchanged. The sweep makes them straddle chunk boundaries: at offset
  // 62 a four-byte character covers bytes 62 to 65, across the 64-byte mark. The last entry puts
  // two escapes right behind three-byte characters.
  for (const std::string_view sequence : {
           "\xC2\x80",
           "\xC3\xA9",
           "\xDF\xBF",
           "\xE0\xA0\x80",
           "\xE4\xB8\x80",
           "\xED\x9F\xBF",
           "\xEE\x80\x80",
           "\xEF\xBF\xBD",
           "\xF0\x90\x80\x80",
           "\xF0\x9F\x98\x80",
           "\xF4\x8F\xBF\xBF",
           "\xE7\xAC\xAC\xE4\xB8\x80\xE9\xA1\xB5\"\\",
       }) {
    sweep(sequence);
  }
}

TEST_P(KernelTest, IllFormedSequencesAnywhere) {
  // The entries differ in how many replacements they need. E4 41 80 gives U+FFFD, 'A', U+FFFD,
  // because 41 ends the sequence and is kept. In the last entry E0 80 gives two, since 80 may not
  // follow E0, and they stand between ordinary escapes.
  for (const std::string_view sequence : {
           std::string_view("\x80"),
           std::string_view("\xBF\xBF"),
           std::string_view("\xC0\x80"),
           std::string_view("\xC1\xBF"),
           std::string_view("\xC2"),
           std::string_view("\xC2\x41"),
           std::string_view("\xE0\x80\x80"),
           std::string_view("\xE0\x9F\xBF"),
           std::string_view("\xED\xA0\x80"),
           std::string_view("\xED\xBF\xBF"),
           std::string_view("\xE4\xB8"),
           std::string_view("\xE4\x41\x80"),
           std::string_view("\xF0\x80\x80\x80"),
           std::string_view("\xF0\x8F\xBF\xBF"),
           std::string_view("\xF4\x90\x80\x80"),
           std::string_view("\xF5\x80\x80\x80"),
           std::string_view("\xFF"),
           std::string_view("\xF0\x9F\x98"),
           std::string_view("\xE4\xB8\x80\x80"),
           std::string_view("\"\xC0\n\xE0\x80\\", 6),
       }) {
    sweep(sequence);
  }
}

TEST_P(KernelTest, RandomTextsOverTheBytesThatMatter) {
  // The fixed seed makes a failing text come up again on the next run with the same standard
  // library.
  std::mt19937 generator(20261216);
  // Both bounds are inclusive, hence the minus one; sizeof counts the entries because they are
  // single bytes.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 1);
  std::uniform_int_distribution<std::size_t> length(0, 140);
  for (int round = 0; round < 20000; ++round) {
    std::string text(length(generator), '\0');
    for (char& byte : text) {
      byte = static_cast<char>(kAlphabet[pick(generator)]);
    }
    SCOPED_TRACE(printable(text));
    expect_as_the_rules(text);
    // An assertion that fails inside expect_as_the_rules only leaves that helper, so the loop has
    // to stop itself; otherwise one defect could be reported for thousands of texts.
    if (HasFailure()) {
      return;
    }
  }
}

// Lists the kernels this machine cannot run as well, so that they appear as skipped instead of
// silently missing. The views point at the names in the static kernel table and so stay valid for
// the whole run.
std::vector<std::string_view> kernel_names() {
  std::vector<std::string_view> names;
  for (const EscapeKernel& kernel : escape_kernels()) {
    names.push_back(kernel.name);
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, testing::ValuesIn(kernel_names()),
                         [](const testing::TestParamInfo<std::string_view>& param) {
                           // The kernel's name becomes the last part of the test name, as in
                           // Kernels/KernelTest.EveryAsciiByteAnywhere/avx512, so a new kernel
                           // needs a unique name of letters, digits or underscores.
                           return std::string(param.param);
                         });

TEST(KernelTableTest, ScalarFirstAndTheActiveOneIsTheBestSupported) {
  const auto kernels = escape_kernels();
  // Stops here if the table is empty, as front() below would then be undefined.
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front().name, "scalar");
  EXPECT_TRUE(kernels.front().supported());
  // Repeats the choice by hand: the first supported entry behind the scalar one, or the scalar one
  // if there is none.
  const EscapeKernel* best = &kernels.front();
  for (const EscapeKernel& kernel : kernels.subspan(1)) {
    if (kernel.supported()) {
      best = &kernel;
      break;
    }
  }
  // Compares addresses, so the active kernel must be the table's own entry and not a copy of it.
  EXPECT_EQ(&active_escape_kernel(), best);
  EXPECT_EQ(find_escape_kernel("no such kernel"), nullptr);
}

}  // namespace
}  // namespace varnel::text
