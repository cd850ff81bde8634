#include "dispatch/redact.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

using dispatch::redact_text;

struct Row {
  const char* reason;
  std::string secret;
  std::string text;
  std::string redacted;
};

TEST(RedactText, FindsTheSecretInEveryFormAReplyCanCarryIt) {
  const std::string quoted = "tok\"se\\cret";
  const std::vector<Row> rows = {
      {"as it is", "tok-1", "bad token tok-1.", "bad token [redacted]."},
      {"every copy", "tok-1", "tok-1 tok-1tok-1", "[redacted] [redacted][redacted]"},
      {"copies that overlap become one", "aba", "xababax", "x[redacted]x"},
      {"JSON-escaped", quoted, R"({"t":"Bearer tok\"se\\cret"})", R"({"t":"Bearer [redacted]"})"},
      {"as it is, with its quotation mark and reverse solidus", quoted, "Bearer tok\"se\\cret!", "Bearer [redacted]!"},
      {"\\u escapes in either case", "tok-1", R"(\u0074\u006F\u006b\u002d\u0031)", "[redacted]"},
      {"escapes and plain characters mixed", quoted, R"(tok\u0022se\u005Ccret)", "[redacted]"},
      {"a solidus escaped", "a/b", R"(a\/b)", "[redacted]"},
      {"a control character escaped", "a\tb", R"("a\tb" "a\u0009b")", "\"[redacted]\" \"[redacted]\""},
      {"non-ASCII escaped", "\xE9\xA1\xB5-1", R"(\u9875-1)", "[redacted]"},
      {"beyond U+FFFF as a surrogate pair", "x\xF0\x9F\x98\x80", R"(x\ud83d\uDE00!)", "[redacted]!"},
      {"a lone surrogate stands for nothing", "x\\ud83dy", R"(x\ud83dy)", "[redacted]"},
      {"bytes 0x80-0xFF read as ISO-8859-1", "tok\xE9\xFF", "tok\xC3\xA9\xC3\xBF and tok\\u00e9\\u00ff",
       "[redacted] and [redacted]"},
      {"the same bytes as they are", "tok\xE9\xFF", "[tok\xE9\xFF]", "[[redacted]]"},
      {"a secret that is not UTF-8, read as UTF-8", "tok\xE9z", "tok\xEF\xBF\xBDz", "[redacted]"},
      {"a reverse solidus that is not an escape", "a\\qb", "a\\qb", "[redacted]"},
      {"an escaped form next to a raw one", "a\\b", R"(a\\b a\b)", "[redacted] [redacted]"},
      {"text without the secret is left alone", "tok-1", R"(tok-2 \u0074ok-2 tok\)", R"(tok-2 \u0074ok-2 tok\)"},
      {"a prefix only is left alone", "tok-1", "tok-", "tok-"},
      {"an empty secret changes nothing", "", "anything", "anything"},
      {"an empty text stays empty", "tok", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    std::string text = row.text;
    redact_text(text, row.secret);
    EXPECT_EQ(text, row.redacted);
  }
}

TEST(RedactText, NoFormOfARandomSecretSurvivesInRandomText) {
  // Secrets drawn from pieces that escaping treats differently, put into filler text as they are, as JSON
  // writes them, and as JSON writes them in ASCII only (\u escapes). The filler holds no reverse solidus,
  // so that every escape in the text belongs to a copy.
  const std::vector<std::string> filler = {
      "a", "Z", "9", "-", "\"", "/", "\n", "\t", "\x01", "\xC3\xA9", "\xE9\xA1\xB5", "\xF0\x9F\x98\x80", " ", "u"};
  std::vector<std::string> pieces = filler;
  pieces.emplace_back("\\");
  std::mt19937 random(20261217);
  const auto draw = [&](const std::vector<std::string>& from, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    }
    return text;
  };
  for (int round = 0; round < 1000; ++round) {
    const std::string secret = draw(pieces, std::uniform_int_distribution<std::size_t>(1, 12)(random));
    const std::string escaped = nlohmann::json(secret).dump();
    const std::string ascii = nlohmann::json(secret).dump(-1, ' ', true);
    const std::vector<std::string> forms = {secret, escaped.substr(1, escaped.size() - 2),
                                            ascii.substr(1, ascii.size() - 2)};
    std::string text = draw(filler, 20);
    for (int copy = 0; copy < 3; ++copy) {
      text += forms[std::uniform_int_distribution<std::size_t>(0, forms.size() - 1)(random)] + draw(filler, 5);
    }
    std::string redacted = text;
    redact_text(redacted, secret);
    // The placeholders, which may hold the letters of a short secret, stand apart.
    std::string rest;
    for (std::size_t at = 0; at < redacted.size();) {
      const bool placeholder = redacted.compare(at, dispatch::kRedacted.size(), dispatch::kRedacted) == 0;
      rest += placeholder ? '#' : redacted[at];
      at += placeholder ? dispatch::kRedacted.size() : 1;
    }
    SCOPED_TRACE(nlohmann::json(secret).dump() + " in " + nlohmann::json(text).dump());
    for (const std::string& form : forms) {
      EXPECT_EQ(rest.find(form), std::string::npos) << nlohmann::json(redacted).dump();
    }
  }
}

TEST(RedactText, FindsACopyBehindALongNearMiss) {
  // Each byte starts a near copy of the secret, which the search must fall back from without losing the
  // copy at the end.
  const std::string secret = std::string(1000, 'a') + "b";
  std::string text(std::size_t{1} << 16U, 'a');
  text += "b";
  redact_text(text, secret);
  EXPECT_EQ(text, std::string((std::size_t{1} << 16U) - 1000, 'a') + "[redacted]");
}

}  // namespace
