/*
 * Translates command and query names into backend function names and renders the JSON payloads
 * that go with them. The two jobs are independent: the lookups scan constant tables, while the
 * renderers pass the name on unmapped and never check it against a table. Each payload has one
 * template body, which both the plain and the checked entry point run with their own sink. Nothing
 * here keeps mutable state, so calls need no particular order.
 */
#include "backend_relay/mapping.hpp"

#include <array>
#include <span>

#include "backend_relay/detail/payload_json.hpp"
#include "checks.hpp"
#include "json.hpp"

namespace backend_relay {
namespace {

// Names use both underscore and dotted forms and must be spelled as callers send them:
// "documents.save" gives "documents:updateContent", whereas "save_document" matches no row. The
// array size is explicit, so a new row without a higher count does not compile.
constexpr std::array<Route, 10> kCommandRoutes = {{
    {"create_workspace", "workspaces:create", "CreateWorkspace"},
    {"create_page", "pages:create", "CreatePage"},
    {"documents.save", "documents:updateContent", "SavePageContent"},
    {"documents.title.update", "documents:updateTitle", "UpdatePageTitle"},
    {"documents.stats.update", "documents:updateStats", "UpdatePageStats"},
    {"documents.options.update", "documents:updateOptions", "UpdatePageOptions"},
    {"insert_block", "blocks:insert", "InsertBlock"},
    {"update_block", "blocks:update", "UpdateBlock"},
    {"move_block", "blocks:move", "MoveBlock"},
    {"delete_block", "blocks:delete", "DeleteBlock"},
}};

constexpr std::array<Route, 6> kQueryRoutes = {{
    {"documents.meta.get", "documents:getMeta", "GetPageMeta"},
    {"documents.content.get", "documents:getContent", "GetPageContent"},
    {"get_page", "pages:get", "GetPage"},
    {"list_page_blocks", "blocks:list_by_page", "ListPageBlocks"},
    {"search_pages", "search:pages", "SearchPages"},
    {"search_blocks", "search:blocks", "SearchBlocks"},
}};

// The function of the first row whose name equals `name` exactly, else `fallback`.
constexpr std::string_view route(std::string_view name, std::span<const Route> routes,
                                 std::string_view fallback) noexcept {
  // A linear scan where the first match wins, so a later row repeating a name would never be
  // reached.
  for (const Route& row : routes) {
    if (row.name == name) {
      return row.function;
    }
  }
  // An unmatched name, including an empty one, is not an error here; the caller just receives the
  // fallback.
  return fallback;
}

// The command payload JSON: its head (detail/payload_json.hpp) and the closing brace.
template <class Sink>
[[gnu::always_inline]] inline void render_command_payload(Sink& sink, const BridgeContext& context,
                                                          std::string_view command_name) {
  // The head leaves the object open, so the brace must come last and any extra field belongs
  // between these two calls.
  detail::render_command_payload_head(sink, context, command_name);
  sink.raw("}");
}

// The query payload JSON: its head and the closing brace.
template <class Sink>
[[gnu::always_inline]] inline void render_query_payload(Sink& sink, const BridgeContext& context,
                                                        std::string_view query_name) {
  detail::render_query_payload_head(sink, context, query_name);
  sink.raw("}");
}

}  // namespace

std::string_view map_command_name_to_convex(std::string_view command_name) noexcept {
  return route(command_name, kCommandRoutes, kUnknownCommandFunction);
}

std::string_view map_query_name_to_convex(std::string_view query_name) noexcept {
  return route(query_name, kQueryRoutes, kUnknownQueryFunction);
}

// The span refers to a table with static storage, so it stays valid for the whole program.
std::span<const Route> command_routes() noexcept { return kCommandRoutes; }

std::span<const Route> query_routes() noexcept { return kQueryRoutes; }

std::string json_opt(const std::optional<std::string>& value) {
  return detail::render_json([&](auto& sink) { sink.optional(value); });
}

std::string payload_json_for_command(const BridgeContext& context, std::string_view command_name) {
  return detail::render_json([&](auto& sink) { render_command_payload(sink, context, command_name); });
}

std::string payload_json_for_query(const BridgeContext& context, std::string_view query_name) {
  return detail::render_json([&](auto& sink) { render_query_payload(sink, context, query_name); });
}

namespace detail {

// Shares its body with payload_json_for_command, so a field change reaches both.
RenderedJson checked_payload_for_command(const BridgeContext& context, std::string_view command_name) {
  return render_json_checked([&](auto& sink) { render_command_payload(sink, context, command_name); });
}

RenderedJson checked_payload_for_query(const BridgeContext& context, std::string_view query_name) {
  return render_json_checked([&](auto& sink) { render_query_payload(sink, context, query_name); });
}

}  // namespace detail

}  // namespace backend_relay
