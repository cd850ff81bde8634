#include "backend_relay/convex_http.hpp"

#include "json.hpp"

namespace backend_relay {
namespace {

// The payload JSON is already JSON: it becomes the argument as it is.
template <class Request>
std::string body_of(const Request& request) {
  return detail::render_json([&](auto& sink) {
    sink.raw(R"({"path":)");
    sink.text(request.function_name);
    sink.raw(R"(,"args":)");
    sink.raw(request.payload_json);
    sink.raw(R"(,"format":"json"})");
  });
}

}  // namespace

std::string convex_http_body(const ConvexMutationRequest& request) { return body_of(request); }
std::string convex_http_body(const ConvexQueryRequest& request) { return body_of(request); }

}  // namespace backend_relay
