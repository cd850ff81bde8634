#include "json.hpp"

#include <array>
#include <cstdint>

#include "wire_contract/detail/utf8.hpp"

namespace backend_relay::detail {
namespace {

using wire_contract::detail::decode_utf8;

// What a byte needs inside a JSON string.
enum ByteClass : std::uint8_t {
  kPlain,   // printable ASCII copied as it is
  kEscape,  // quotation mark, reverse solidus or control character
  kLead,    // starts (or continues) a multi-byte sequence: decode to tell well-formed from not
};

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t byte = 0; byte < 0x20; ++byte) {
    table[byte] = kEscape;
  }
  table['"'] = kEscape;
  table['\\'] = kEscape;
  for (std::size_t byte = 0x80; byte < 0x100; ++byte) {
    table[byte] = kLead;
  }
  return table;
}();

// The short escapes; other control characters are written \u00XX.
constexpr char short_escape(unsigned char byte) noexcept {
  switch (byte) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Walks `text` and reports it to `visitor` as runs to copy unchanged (`run`), bytes to escape
// (`escape`) and ill-formed sequences to replace (`invalid`). Runs end only where an escape or a
// replacement starts, so that clean text, multi-byte characters included, is copied in one piece.
// Whole words without a special byte are skipped at once, and a word with one is entered at its first
// special byte. Every read stays inside `text`.
template <class Visitor>
void scan(std::string_view text, Visitor& visitor) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      const std::uint64_t flags = special_bytes(load_u64(data + i));
      if (flags == 0) {
        i += 8;
        continue;
      }
      i += first_flagged(flags);
    }
    const auto byte = static_cast<unsigned char>(data[i]);
    switch (kByteClass[byte]) {
      case kPlain: ++i; break;
      case kLead: {
        const auto step = decode_utf8(text.substr(i));
        if (!step.valid) {
          visitor.run(text.substr(run_start, i - run_start));
          visitor.invalid();
          run_start = i + step.length;
        }
        i += step.length;
        break;
      }
      default:
        visitor.run(text.substr(run_start, i - run_start));
        visitor.escape(byte);
        run_start = ++i;
        break;
    }
  }
  visitor.run(text.substr(run_start));
}

struct Measurer {
  EscapedSize result;
  void run(std::string_view piece) noexcept { result.size += piece.size(); }
  void escape(unsigned char byte) noexcept {
    result.size += short_escape(byte) != 0 ? std::size_t{2} : std::size_t{6};
    result.verbatim = false;
  }
  void invalid() noexcept {
    result.size += kReplacement.size();
    result.verbatim = false;
  }
};

struct Writer {
  char* cursor;
  void run(std::string_view piece) noexcept { cursor = copy_text(cursor, piece); }
  void escape(unsigned char byte) noexcept {
    *cursor++ = '\\';
    if (const char letter = short_escape(byte); letter != 0) {
      *cursor++ = letter;
      return;
    }
    constexpr std::string_view kHex = "0123456789abcdef";
    const char escaped[5] = {'u', '0', '0', kHex[byte >> 4U], kHex[byte & 0xFU]};
    cursor = copy_text(cursor, std::string_view(escaped, sizeof escaped));
  }
  void invalid() noexcept { cursor = copy_text(cursor, kReplacement); }
};

}  // namespace

EscapedSize measure_escaped(std::string_view text) noexcept {
  Measurer measurer;
  scan(text, measurer);
  return measurer.result;
}

char* write_escaped(char* out, std::string_view text) noexcept {
  Writer writer{out};
  scan(text, writer);
  return writer.cursor;
}

}  // namespace backend_relay::detail
