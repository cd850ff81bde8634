/*
 * Joins command bodies into the text of one batch request, sizing and writing it from the same two
 * frame strings so that both agree.
 */
#include "dispatch/batch.hpp"

namespace dispatch {
namespace {

// The text around the bodies: {"path":"batch:run","args":{"commands":[ ... ]},"format":"json"}.
constexpr std::string_view kHead = R"({"path":"batch:run","args":{"commands":[)";
constexpr std::string_view kTail = R"(]},"format":"json"})";
static_assert(kHead.find(kBatchFunction) != std::string_view::npos);

}  // namespace

std::size_t batch_frame_bytes(std::size_t bodies) noexcept {
  // Three bodies take two commas; without the test, zero bodies would wrap around.
  return kHead.size() + kTail.size() + (bodies > 0 ? bodies - 1 : 0);
}

// Bodies go in verbatim, unescaped, so each must already be JSON; what `out` holds stays in front.
void append_batch_body(std::string& out, std::span<const std::string_view> bodies) {
  std::size_t size = out.size() + batch_frame_bytes(bodies.size());
  for (const std::string_view body : bodies) {
    size += body.size();
  }
  out.reserve(size);
  out.append(kHead);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out.append(bodies[i]);
  }
  out.append(kTail);
}

}  // namespace dispatch
