// Taking a secret out of text that came back from the backend, before it is shown or stored.
//
//   std::string message = R"(bad token "tok\"se\\cret")";   // the token tok"se\cret, echoed inside JSON
//   dispatch::redact_text(message, "tok\"se\\cret");
//   message;                                                 // bad token "[redacted]"
//
// A reply can carry a secret in more forms than the one that was sent: a server that echoes it inside JSON
// text escapes its quotation marks and reverse solidi and may write any character as a \uXXXX escape; one
// that reads a header's bytes as ISO-8859-1 writes its bytes 0x80-0xFF back as two-byte UTF-8; one that
// reads them as UTF-8 writes U+FFFD for what is not. redact_text finds the secret in each of these forms.
// A reply read as JSON is redacted value by value instead (read_answer), so that it stays JSON.
#pragma once

#include <string>
#include <string_view>

namespace dispatch {

// What stands where a secret was.
inline constexpr std::string_view kRedacted = "[redacted]";

// Replaces every copy of `secret` in `text` with kRedacted (copies that overlap become one). A copy is
// found as it is and as JSON escaping may write it: each character as itself, as a short escape (the
// reverse solidus and one of " \ / b f n r t) or as \uXXXX (either case, a surrogate pair beyond U+FFFF),
// in any mix. When the
// secret holds bytes 0x80-0xFF, also its ISO-8859-1 reading written as UTF-8, and, when it is not UTF-8,
// its UTF-8 reading with U+FFFD for each ill-formed sequence, in the same forms. Time and memory are
// linear in the sizes of `text` and `secret`. An empty secret changes nothing. One level of escaping is
// read: a copy inside JSON text that is itself inside a JSON string is found in a JSON reply, whose strings
// read_answer redacts once parsed, not in a plain-text body.
void redact_text(std::string& text, std::string_view secret);

namespace detail {

// Whether `text`, read as it is (no JSON escape decoded), holds the secret in any form redact_text finds
// once escapes are read: its bytes and, for a secret with bytes 0x80-0xFF, their ISO-8859-1 reading in
// UTF-8 and, when it is not UTF-8, its UTF-8 reading with U+FFFD for each ill-formed sequence. A text
// with no JSON escape for which it is false is left as it is by redact_text. False for an empty secret;
// allocates nothing for a secret of ASCII bytes only, whose one form is itself.
[[nodiscard]] bool holds_secret(std::string_view text, std::string_view secret);

}  // namespace detail

}  // namespace dispatch
