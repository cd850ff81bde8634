#include "dispatch/redact.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "varnel_text/json_escape.hpp"
#include "varnel_text/utf8.hpp"

namespace dispatch {
namespace {

// A part of the text: [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Appends the UTF-8 encoding of `code_point`, a scalar value.
void append_utf8(std::string& out, char32_t code_point) {
  std::array<char, varnel::text::kMaxUtf8Length> bytes{};
  out.append(bytes.data(), varnel::text::encode_utf8(code_point, bytes));
}

bool is_ascii(std::string_view text) noexcept {
  return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80U; });
}

// The forms of `secret` a reply may hold once its JSON escapes are read (redact.hpp, holds_secret): its
// bytes, and for a secret with bytes 0x80-0xFF their ISO-8859-1 reading in UTF-8 and, when it is not
// UTF-8, its UTF-8 reading with U+FFFD for each ill-formed sequence; none for an empty secret.
std::vector<std::string> secret_forms(std::string_view secret) {
  if (secret.empty()) {
    return {};
  }
  std::vector<std::string> forms = {std::string(secret)};
  if (is_ascii(secret)) {
    return forms;
  }
  std::string latin1;
  for (const char c : secret) {
    append_utf8(latin1, static_cast<unsigned char>(c));
  }
  forms.push_back(std::move(latin1));
  if (!varnel::text::is_valid_utf8(secret)) {
    std::string replaced;
    for (std::string_view rest = secret; !rest.empty();) {
      const varnel::text::Utf8Step step = varnel::text::decode_utf8(rest);
      if (step.valid) {
        replaced.append(rest.substr(0, step.length));
      } else {
        append_utf8(replaced, step.code_point);  // U+FFFD
      }
      rest.remove_prefix(step.length);
    }
    forms.push_back(std::move(replaced));
  }
  return forms;
}

}  // namespace

namespace detail {

bool holds_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) {
    return false;
  }
  if (is_ascii(secret)) {
    return text.find(secret) != std::string_view::npos;
  }
  return std::ranges::any_of(secret_forms(secret),
                             [&](const std::string& form) { return text.find(form) != std::string_view::npos; });
}

}  // namespace detail

namespace {

// The byte each short escape letter stands for (0: none), the inverse of the escaper's table; "\/" is
// read as "/" as well, though no escaper of the project writes it.
constexpr std::array<char, 128> kShortEscapes = [] {
  std::array<char, 128> table{};
  for (std::size_t byte = 0; byte < 0x80; ++byte) {
    if (const char letter = varnel::text::short_escape_letter(static_cast<unsigned char>(byte)); letter != 0) {
      table[static_cast<unsigned char>(letter)] = static_cast<char>(byte);
    }
  }
  table['/'] = '/';
  return table;
}();

// The value of four hexadecimal digits, or nothing.
std::optional<std::uint32_t> hex4(std::string_view digits) {
  if (digits.size() < 4) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : digits.substr(0, 4)) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = (value << 4U) | digit;
  }
  return value;
}

// One JSON escape: the UTF-8 bytes it stands for and how many bytes of text it takes.
struct Escape {
  std::string bytes;
  std::size_t length = 0;
};

// The escape at the start of `rest` (which starts with a reverse solidus), or nothing when it is none
// (a lone surrogate is none: it stands for no character).
std::optional<Escape> escape_at(std::string_view rest) {
  if (rest.size() < 2) {
    return std::nullopt;
  }
  const auto letter = static_cast<unsigned char>(rest[1]);
  if (letter != 'u') {
    if (letter < kShortEscapes.size() && kShortEscapes[letter] != 0) {
      return Escape{.bytes = std::string(1, kShortEscapes[letter]), .length = 2};
    }
    return std::nullopt;
  }
  const auto unit = hex4(rest.substr(2));
  if (!unit || (*unit >= 0xDC00U && *unit <= 0xDFFFU)) {
    return std::nullopt;
  }
  Escape escape{.bytes = {}, .length = 6};
  std::uint32_t code_point = *unit;
  if (*unit >= 0xD800U && *unit <= 0xDBFFU) {
    const auto low = rest.size() >= 12 && rest[6] == '\\' && rest[7] == 'u' ? hex4(rest.substr(8)) : std::nullopt;
    if (!low || *low < 0xDC00U || *low > 0xDFFFU) {
      return std::nullopt;
    }
    code_point = 0x10000U + ((*unit - 0xD800U) << 10U) + (*low - 0xDC00U);
    escape.length = 12;
  }
  append_utf8(escape.bytes, static_cast<char32_t>(code_point));
  return escape;
}

// Finds copies of a pattern in a stream of bytes fed one at a time (Knuth-Morris-Pratt: each byte is
// looked at a bounded number of times on average, whatever the text).
class Finder {
 public:
  explicit Finder(std::string_view pattern) : pattern_(pattern), fallback_(pattern.size(), 0) {
    for (std::size_t i = 1, matched = 0; i < pattern_.size(); ++i) {
      while (matched > 0 && pattern_[i] != pattern_[matched]) {
        matched = fallback_[matched - 1];
      }
      if (pattern_[i] == pattern_[matched]) {
        ++matched;
      }
      fallback_[i] = matched;
    }
  }

  // Whether a copy of the pattern ends with `byte`.
  bool feed(char byte) noexcept {
    while (matched_ > 0 && pattern_[matched_] != byte) {
      matched_ = fallback_[matched_ - 1];
    }
    if (pattern_[matched_] == byte) {
      ++matched_;
    }
    if (matched_ == pattern_.size()) {
      matched_ = fallback_[matched_ - 1];
      return true;
    }
    return false;
  }

 private:
  std::string_view pattern_;
  std::vector<std::size_t> fallback_;
  std::size_t matched_ = 0;
};

// Adds the spans of `text` that hold a copy of `form`, read with JSON escapes decoded when `decode`, to
// `spans`, merging those that overlap. REQUIRES: !form.empty()
void find_copies(std::string_view text, std::string_view form, bool decode, std::vector<Span>& spans) {
  Finder finder(form);
  // Where the text of each of the last form.size() decoded bytes begins.
  std::vector<std::size_t> starts(form.size(), 0);
  std::size_t fed = 0;
  std::string single(1, '\0');
  const std::size_t first = spans.size();
  for (std::size_t at = 0; at < text.size();) {
    std::optional<Escape> escape = decode && text[at] == '\\' ? escape_at(text.substr(at)) : std::nullopt;
    if (!escape) {
      single[0] = text[at];
    }
    const std::string& bytes = escape ? escape->bytes : single;
    const std::size_t end = at + (escape ? escape->length : 1);
    for (const char byte : bytes) {
      starts[fed % starts.size()] = at;
      ++fed;
      if (finder.feed(byte)) {
        const Span found{.begin = starts[(fed - form.size()) % starts.size()], .end = end};
        if (spans.size() > first && found.begin < spans.back().end) {
          spans.back().end = std::max(spans.back().end, found.end);
        } else {
          spans.push_back(found);
        }
      }
    }
    at = end;
  }
}

}  // namespace

void redact_text(std::string& text, std::string_view secret) {
  if (secret.empty() || text.empty()) {
    return;
  }
  const bool escaped = text.find('\\') != std::string::npos;
  std::vector<Span> spans;
  for (const std::string& form : secret_forms(secret)) {
    find_copies(text, form, false, spans);
    if (escaped) {
      find_copies(text, form, true, spans);
    }
  }
  if (spans.empty()) {
    return;
  }
  std::ranges::sort(spans, {}, &Span::begin);
  std::string redacted;
  redacted.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    Span merged = spans[i];
    for (++i; i < spans.size() && spans[i].begin < merged.end; ++i) {
      merged.end = std::max(merged.end, spans[i].end);
    }
    redacted.append(text, copied, merged.begin - copied).append(kRedacted);
    copied = merged.end;
  }
  redacted.append(text, copied);
  text = std::move(redacted);
}

}  // namespace dispatch
