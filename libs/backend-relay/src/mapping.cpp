#include "backend_relay/mapping.hpp"

#include <array>
#include <span>

#include "checks.hpp"
#include "json.hpp"

namespace backend_relay {
namespace {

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
  for (const Route& row : routes) {
    if (row.name == name) {
      return row.function;
    }
  }
  return fallback;
}

// The members both payload JSONs open with: the kind, the name, then the context's request, trace,
// deployment, project, workspace and tenant. `opening` is the text up to the name's value.
template <class Sink>
[[gnu::always_inline]] inline void render_head(Sink& sink, std::string_view opening, const BridgeContext& context,
                                               std::string_view name) {
  sink.raw(opening);
  sink.text(name);
  sink.raw(R"(,"request_id":)");
  sink.text(context.request_id);
  sink.raw(R"(,"trace_id":)");
  sink.text(context.trace_id);
  sink.raw(R"(,"deployment_id":)");
  sink.optional(context.deployment_id);
  sink.raw(R"(,"project_id":)");
  sink.optional(context.project_id);
  sink.raw(R"(,"workspace_id":)");
  sink.optional(context.workspace_id);
  sink.raw(R"(,"tenant_id":)");
  sink.optional(context.tenant_id);
}

// The member both payload JSONs close with, the "source" object, and the closing brace.
template <class Sink>
[[gnu::always_inline]] inline void render_source_and_close(Sink& sink, const BridgeContext& context) {
  sink.raw(R"(,"source":{"channel":)");
  sink.text(context.source_channel);
  sink.raw(R"(,"client":)");
  sink.text(context.source_client);
  sink.raw("}}");
}

// The command payload JSON: the head, the idempotency key, the actor, the source.
template <class Sink>
[[gnu::always_inline]] inline void render_command_payload(Sink& sink, const BridgeContext& context,
                                                          std::string_view command_name) {
  render_head(sink, R"({"kind":"command","name":)", context, command_name);
  sink.raw(R"(,"idempotency_key":)");
  sink.optional(context.idempotency_key);
  sink.raw(R"(,"actor":{"type":)");
  sink.text(context.actor_type);
  sink.raw(R"(,"id":)");
  sink.text(context.actor_id);
  sink.raw(R"(,"session_id":)");
  sink.optional(context.session_id);
  sink.raw("}");
  render_source_and_close(sink, context);
}

// The query payload JSON: the head, the actor, the source.
template <class Sink>
[[gnu::always_inline]] inline void render_query_payload(Sink& sink, const BridgeContext& context,
                                                        std::string_view query_name) {
  render_head(sink, R"({"kind":"query","name":)", context, query_name);
  sink.raw(R"(,"actor_id":)");
  sink.text(context.actor_id);
  render_source_and_close(sink, context);
}

}  // namespace

std::string_view map_command_name_to_convex(std::string_view command_name) noexcept {
  return route(command_name, kCommandRoutes, kUnknownCommandFunction);
}

std::string_view map_query_name_to_convex(std::string_view query_name) noexcept {
  return route(query_name, kQueryRoutes, kUnknownQueryFunction);
}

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

RenderedJson checked_payload_for_command(const BridgeContext& context, std::string_view command_name) {
  return render_json_checked([&](auto& sink) { render_command_payload(sink, context, command_name); });
}

RenderedJson checked_payload_for_query(const BridgeContext& context, std::string_view query_name) {
  return render_json_checked([&](auto& sink) { render_query_payload(sink, context, query_name); });
}

}  // namespace detail

}  // namespace backend_relay
