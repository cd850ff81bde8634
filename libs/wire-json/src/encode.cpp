// SPDX-License-Identifier: MIT
// The encoder of every record, and the HTTP bodies of wire_json/convex_body.hpp, which write their
// payloads with the same pieces.
#include "wire_json/encode.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "backend_relay/convex_http.hpp"
#include "backend_relay/detail/payload_json.hpp"
#include "layouts.hpp"
#include "notebook_model/audit.hpp"
#include "varnel_text/json_writer.hpp"
#include "wire_json/convex_body.hpp"

namespace wire_json {
namespace {

// Every record is written twice through the same code: once into a Bound, which adds up how many bytes
// the output can take, then into a Writer, straight into the string grown once to that size (the text
// module's JSON writer). The HTTP bodies, new strings of a few hundred bytes, go through render_json
// instead (below).
using Bound = varnel::text::JsonBound;
using Writer = varnel::text::JsonDirectWriter;
// One JSON object being written: members in the order given, commas between them.
template <class Sink>
using Object = varnel::text::JsonObject<Sink>;

// An array whose elements `write(sink, element)` writes.
template <class Sink, class List, class Write>
void write_array(Sink& sink, const List& list, Write write) {
  // The comma goes before each element but the first, so an empty list gives [] and no list ends
  // in a comma.
  sink.raw("[");
  bool first = true;
  for (const auto& element : list) {
    if (!first) {
      sink.raw(",");
    }
    first = false;
    write(sink, element);
  }
  sink.raw("]");
}

// ---- the records -------------------------------------------------------------------------------------

// A mutation or query request: the same fields, but a query has no idempotency key.
template <class Sink, class Request>
void write_request(Sink& sink, const Request& request) {
  // Member order in the output is the order of these calls. An absent optional is written as null
  // and not left out, so a reader finds the same members in each request of a kind.
  Object object(sink);
  object.str("function_name", request.function_name)
      .opt("deployment_id", request.deployment_id)
      .opt("project_id", request.project_id)
      .opt("workspace_id", request.workspace_id)
      .str("request_id", request.request_id)
      .str("trace_id", request.trace_id);
  // Decided at compile time by whether the type has the field. A mutation without a key writes
  // null, while a query has no such member at all.
  if constexpr (requires { request.idempotency_key; }) {
    object.opt("idempotency_key", request.idempotency_key);
  }
  // payload_json already is JSON text and goes in as a string, so it is escaped once more: {"a":1}
  // becomes "{\"a\":1}". A reader has to parse it a second time. end() writes the closing brace
  // and must come last.
  object.str("actor_id", request.actor_id).str("payload_json", request.payload_json).end();
}

template <class Sink>
void write_record(Sink& sink, const backend_relay::ConvexMutationRequest& request) {
  write_request(sink, request);
}

template <class Sink>
void write_record(Sink& sink, const backend_relay::ConvexQueryRequest& request) {
  write_request(sink, request);
}

template <class Sink>
void write_record(Sink& sink, const event_log::CommandLogRecord& record) {
  // The object is named here, not a temporary as in most overloads, but the rule is the same: one
  // chain of calls, closed by end().
  Object object(sink);
  object.str("command_log_id", record.command_log_id)
      .str("command_name", record.command_name)
      .str("actor_type", record.actor_type)
      .str("actor_id", record.actor_id)
      .str("source", record.source)
      .str("workspace_id", record.workspace_id.as_str())
      .value("target_objects",
             [&](Sink& out) {
               // Each link becomes an object of one member, with the link's kind as the member
               // name and its text as the value. A reader learns the kind from the name, since
               // there is no separate "type" member.
               write_array(out, record.target_objects, [](Sink& element, const notebook_model::RefLink& link) {
                 Object(element).str(notebook_model::kind_of(link), notebook_model::text_of(link)).end();
               });
             })
      .str("payload_summary", record.payload_summary)
      .str("refs_json", record.refs_json)
      .opt("idempotency_key", record.idempotency_key)
      .str("status", event_log::to_string(record.status))
      .str("created_at", record.created_at.value)
      .value("finished_at",
             [&](Sink& out) {
               // The field is an optional timestamp and not an optional string, so its null is
               // written by hand. The member stays present for a command that has not finished.
               if (record.finished_at) {
                 out.text(record.finished_at->value);
               } else {
                 out.raw("null");
               }
             })
      .str("trace_id", record.trace_id)
      .str("request_id", record.request_id)
      .end();
}

template <class Sink>
void write_record(Sink& sink, const event_log::DomainEventRecord& record) {
  // As in the command log, payload_json is written as a string holding JSON, not as a nested
  // object; event_version is a bare number.
  Object(sink)
      .str("event_id", record.event_id)
      .str("workspace_id", record.workspace_id)
      .str("aggregate_type", record.aggregate_type)
      .str("aggregate_id", record.aggregate_id)
      .str("event_type", record.event_type)
      .unsigned_num("event_version", record.event_version)
      .str("payload_json", record.payload_json)
      .str("command_log_id", record.command_log_id)
      .str("actor_type", record.actor_type)
      .str("created_at", record.created_at.value)
      .str("status", event_log::to_string(record.status))
      .str("trace_id", record.trace_id)
      .str("request_id", record.request_id)
      .str("command_id", record.command_id)
      .end();
}

template <class Sink>
void write_record(Sink& sink, const wire_contract::CommandResult& result) {
  // A missing revision is written as null, and empty event or warning lists as [], so all six
  // members are present for failed results as well.
  Object(sink)
      .flag("ok", result.ok)
      .str("command_id", result.command_id)
      .texts("event_ids", result.event_ids)
      .value(
          "affected_objects",
          [&](Sink& out) {
            write_array(out, result.affected_objects, [](Sink& element, const wire_contract::AffectedObject& affected) {
              Object(element).str("object_type", affected.object_type).str("object_id", affected.object_id).end();
            });
          })
      .opt_num("revision", result.revision)
      .texts("warnings", result.warnings)
      .end();
}

template <class Sink>
void write_record(Sink& sink, const backend_relay::WritePipelineResult& write) {
  // Each part goes through its own overload into the same sink, so the bounding pass counts the
  // nested records too. Those four overloads must be declared above this one: they lie in this
  // unnamed namespace, where argument-dependent lookup on the sink and record types does not
  // reach.
  Object(sink)
      .value("mutation", [&](Sink& out) { write_record(out, write.mutation); })
      .value("command_log", [&](Sink& out) { write_record(out, write.command_log); })
      .value("domain_event", [&](Sink& out) { write_record(out, write.domain_event); })
      .value("result", [&](Sink& out) { write_record(out, write.result); })
      .end();
}

template <class Sink>
void write_record(Sink& sink, const backend_relay::BridgeError& error) {
  Object(sink).str("kind", backend_relay::to_string(error.kind)).str("message", error.message).end();
}

template <class Sink>
void write_record(Sink& sink, const wire_contract::AccessDecision& decision) {
  Object object(sink);
  // Only a denial has a "reason": the outputs are {"decision":"Allow"} and
  // {"decision":"Deny","reason":"..."}. A reader must not expect a null reason beside Allow.
  if (const auto* deny = std::get_if<wire_contract::Deny>(&decision)) {
    object.str("decision", "Deny").str("reason", wire_contract::to_string(deny->reason));
  } else {
    object.str("decision", "Allow");
  }
  object.end();
}

template <class Sink>
void write_record(Sink& sink, const wire_contract::JobTicket& ticket) {
  Object(sink)
      .str("job_id", ticket.job_id)
      .str("job_type", ticket.job_type)
      .str("request_id", ticket.request_id)
      .str("trace_id", ticket.trace_id)
      .str("workspace_id", ticket.workspace_id)
      .str("status", wire_contract::to_string(ticket.status))
      .end();
}

// A Request writes its context through this overload as well, so what is left out here is left out
// there. A new field of the context appears in the JSON only once it is added to this chain.
template <class Sink>
void write_record(Sink& sink, const backend_relay::BridgeContext& context) {
  // auth_token is a credential: never written.
  Object(sink)
      .opt("deployment_id", context.deployment_id)
      .opt("project_id", context.project_id)
      .opt("workspace_id", context.workspace_id)
      .str("request_id", context.request_id)
      .str("trace_id", context.trace_id)
      .str("actor_type", context.actor_type)
      .str("actor_id", context.actor_id)
      .opt("session_id", context.session_id)
      .opt("tenant_id", context.tenant_id)
      .str("source_channel", context.source_channel)
      .str("source_client", context.source_client)
      .opt("idempotency_key", context.idempotency_key)
      .flag("validate_only", context.validate_only)
      .flag("dry_run", context.dry_run)
      .end();
}

// ---- payload records, written through their layouts (layouts.hpp) ---------------------------------

// Writes the member `name` with the value of `field`, as the field's type says.
template <class Sink, class Member>
void write_field(Object<Sink>& object, const Member& field, std::string_view name) {
  // The branch is chosen at compile time from the exact field type. The last one takes whatever
  // the others did not, which is why std::optional<bool> needs its own test before it; a field of
  // a new type needs a branch here unless opt_num accepts it.
  if constexpr (std::is_same_v<Member, std::string>) {
    object.str(name, field);
  } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
    object.opt(name, field);
  } else if constexpr (std::is_same_v<Member, std::int64_t>) {
    object.num(name, field);
  } else if constexpr (std::is_same_v<Member, std::optional<bool>>) {
    object.opt_flag(name, field);
  } else {
    object.opt_num(name, field);  // std::optional<std::uint64_t> or std::optional<std::uint32_t>
  }
}

// {"type":"<record>",<its fields>}, or null for NoPayload.
template <class Sink, class Payload>
void write_payload(Sink& sink, const Payload& payload) {
  // NoPayload is not among the records with a "type", so it has to be split off at compile time,
  // before type_of is instantiated for it.
  if constexpr (std::is_same_v<Payload, NoPayload>) {
    sink.raw("null");
  } else {
    Object object(sink);
    // "type" comes first, because it tells a reader which record the remaining members belong to.
    // A CreatePage with only a title gives
    // {"type":"CreatePage","title":"...","parent_page_id":null,"position":null}.
    object.str("type", detail::type_of<Payload>());
    // Names and order come from the record's layout, so a field added there is written without a
    // change here.
    detail::for_each_field(payload,
                           [&](const auto& field, std::string_view name) { write_field(object, field, name); });
    object.end();
  }
}

// {"workspace_id":...,"page_id":...,"block_id":...}, or null for no target.
template <class Sink>
void write_target(Sink& sink, const std::optional<wire_contract::TargetRef>& target) {
  // No target and an empty target stay distinct: the first is null, the second an object whose
  // three ids are each null.
  if (!target) {
    sink.raw("null");
    return;
  }
  Object(sink)
      .opt("workspace_id", target->workspace_id)
      .opt("page_id", target->page_id)
      .opt("block_id", target->block_id)
      .end();
}

template <class Sink, class Payload>
void write_envelope(Sink& sink, const CommandEnvelope<Payload>& command) {
  // One template serves NoPayload and each payload record; only write_payload depends on the type.
  // Names and nesting here are the JSON form of the envelope, so a renamed member changes the
  // format for its readers.
  Object(sink)
      .str("name", command.name)
      .str("command_id", command.command_id)
      .opt("idempotency_key", command.idempotency_key)
      .value("actor",
             [&](Sink& out) {
               Object(out)
                   .str("actor_type", command.actor.actor_type)
                   .str("actor_id", command.actor.actor_id)
                   .opt("session_id", command.actor.session_id)
                   .end();
             })
      .value("source",
             [&](Sink& out) {
               Object(out).str("channel", command.source.channel).str("client", command.source.client).end();
             })
      .value("target", [&](Sink& out) { write_target(out, command.target); })
      .value("payload", [&](Sink& out) { write_payload(out, command.payload); })
      .opt("reason", command.reason)
      .texts("refs", command.refs)
      .flag("dry_run", command.dry_run)
      .flag("validate_only", command.validate_only)
      .end();
}

template <class Sink, class Payload>
void write_envelope(Sink& sink, const QueryEnvelope<Payload>& query) {
  Object(sink).str("name", query.name).value("payload", [&](Sink& out) { write_payload(out, query.payload); }).end();
}

template <class Sink>
void write_record(Sink& sink, const AnyCommand& command) {
  // The visit turns the alternative held at run time into a static type, so write_envelope is
  // instantiated for eleven payload types: NoPayload and the ten command records.
  std::visit([&](const auto& envelope) { write_envelope(sink, envelope); }, command);
}

template <class Sink>
void write_record(Sink& sink, const AnyQuery& query) {
  std::visit([&](const auto& envelope) { write_envelope(sink, envelope); }, query);
}

template <class Sink>
void write_record(Sink& sink, const Request& request) {
  Object object(sink);
  // The name of the second member, "command" or "query", is what tells a reader which kind of
  // request it has; no other tag is written. With two alternatives, the std::get below cannot
  // miss.
  if (const auto* command = std::get_if<CommandRequest>(&request)) {
    object.value("context", [&](Sink& out) { write_record(out, command->context); }).value("command", [&](Sink& out) {
      write_record(out, command->command);
    });
  } else {
    const auto& query = std::get<QueryRequest>(request);
    object.value("context", [&](Sink& out) { write_record(out, query.context); }).value("query", [&](Sink& out) {
      write_record(out, query.query);
    });
  }
  object.end();
}

// ---- the HTTP body of arguments form 1 ---------------------------------------------------------------

// A command's body: the context and the envelope the request was built from, and the request.
struct CommandCall {
  // The three pointers are borrowed and read without a null test. A CommandCall must not outlive
  // the arguments it was made from, which holds for convex_body because it renders before it
  // returns.
  const backend_relay::BridgeContext* context;
  const backend_relay::ConvexMutationRequest* request;
  const AnyCommand* command;
};

// A query's body.
struct QueryCall {
  const backend_relay::BridgeContext* context;
  const backend_relay::ConvexQueryRequest* request;
  const AnyQuery* query;
};

// Calls `visit` with the alternative `variant` holds, as std::visit does, but without its throw for a
// variant left valueless (which no record is), so that a renderer that the text module's writers run
// inside their noexcept steps holds no throw.
template <class Visit, class... Alternatives>
void visit_held(const std::variant<Alternatives...>& variant, const Visit& visit) {
  (
      [&] {
        // The fold tries each alternative in turn, and at most one get_if gives a pointer, so
        // `visit` runs once, or not at all for a valueless variant. Since get_if looks up by type,
        // the alternatives must all be different types.
        if (const auto* held = std::get_if<Alternatives>(&variant)) {
          visit(*held);
        }
      }(),
      ...);
}

// The members every command envelope has, whatever its payload, read once from the one it holds, so that
// only the payload is written per record.
struct CommandMembers {
  // These are views into the command, valid only while it lives and is not changed. The body
  // writer dereferences the pointers without a test, so a member added here must also be set in
  // members_of.
  std::string_view name;
  const std::string* command_id = nullptr;
  const std::optional<wire_contract::TargetRef>* target = nullptr;
  const std::optional<std::string>* reason = nullptr;
  const std::vector<std::string>* refs = nullptr;
};

CommandMembers members_of(const AnyCommand& command) noexcept {
  CommandMembers members;
  visit_held(command, [&](const auto& envelope) {
    // These members have the same types in every CommandEnvelope whatever its payload, so
    // addresses taken from any alternative fit this one struct.
    members = {.name = envelope.name,
               .command_id = &envelope.command_id,
               .target = &envelope.target,
               .reason = &envelope.reason,
               .refs = &envelope.refs};
  });
  return members;
}

// The name is all a query body needs from outside the payload, so there is no counterpart to
// CommandMembers.
std::string_view name_of(const AnyQuery& query) noexcept {
  std::string_view name;
  visit_held(query, [&](const auto& envelope) { name = envelope.name; });
  return name;
}

// {"path":...,"args":<the payload JSON's head, then "command":{...}>,"format":"json"}: the head written
// by the bridge's own renderer (backend_relay/detail/payload_json.hpp), so that the arguments are the
// payload JSON with one more member, in one pass. convex_body runs it through render_json (one pass into
// the stack, copied at its size; a body too large for that is bounded and then written).
template <class Sink>
void write_record(Sink& sink, const CommandCall& call) {
  // Collected once, so that the alternatives are searched a single time for the common members and
  // once more for the payload.
  const CommandMembers members = members_of(*call.command);
  sink.raw(R"({"path":)");
  sink.text(call.request->function_name);
  sink.raw(R"(,"args":)");
  // The head leaves the arguments object open, without its closing brace. That is why the next
  // piece starts with a comma, and why the last raw text of this function closes one more object
  // than it appears to open.
  backend_relay::detail::render_command_payload_head(sink, *call.context, members.name);
  sink.raw(R"(,"command":)");
  // The idempotency key and the workspace come from the request and not from the envelope, so the
  // body agrees with the request it is sent for. carried_idempotency_key relies on this choice and
  // must follow any change to it.
  Object(sink)
      .str("command_id", *members.command_id)
      .opt("idempotency_key", call.request->idempotency_key)
      .opt("workspace_id", call.request->workspace_id)
      .value("target", [&](Sink& out) { write_target(out, *members.target); })
      .value("payload",
             [&](Sink& out) {
               // visit_held and not std::visit, since this can run inside the writers' noexcept
               // steps, where a throw would end the program.
               visit_held(*call.command, [&](const auto& envelope) { write_payload(out, envelope.payload); });
             })
      .opt("reason", *members.reason)
      .texts("refs", *members.refs)
      .end();
  // The "command" object was closed by end() above. The first brace here closes "args", and the
  // last one closes the body.
  sink.raw(R"(},"format":"json"})");
}

template <class Sink>
void write_record(Sink& sink, const QueryCall& call) {
  sink.raw(R"({"path":)");
  sink.text(call.request->function_name);
  sink.raw(R"(,"args":)");
  // The query's name goes into the head, so the "query" object that follows holds the payload
  // alone. As for commands, the head stays open until the closing text below.
  backend_relay::detail::render_query_payload_head(sink, *call.context, name_of(*call.query));
  sink.raw(R"(,"query":)");
  Object(sink)
      .value("payload",
             [&](Sink& out) {
               visit_held(*call.query, [&](const auto& envelope) { write_payload(out, envelope.payload); });
             })
      .end();
  sink.raw(R"(},"format":"json"})");
}

// Bounds the record's output, reserves it in one step, then writes it.
template <class Record>
void append_record(std::string& out, const Record& record) {
  // The first pass only counts. Both passes must take the same branches, because the second writes
  // into the space that the first one measured; the result is an upper limit, not the exact
  // length.
  Bound bound;
  write_record(bound, record);
  // What the string already holds is kept, and the record is written after these bytes.
  const std::size_t start = out.size();
  // std::visit throws only for a variant left valueless by an exception, which no record holds.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  out.resize_and_overwrite(start + bound.size(), [&](char* data, std::size_t /*size*/) noexcept {
    Writer writer(data + start);
    write_record(writer, record);
    // The length returned counts from the start of the string, old bytes included, and the string
    // is cut to it. With 10 bytes present, a bound of 50 and 42 bytes written, the string is sized
    // for 60 and ends at 52.
    return static_cast<std::size_t>(writer.end() - data);
  });
}

}  // namespace

// This overload and those below append to `out` and never clear it. `out` must not be a string
// inside the record itself, since it is resized and overwritten while the record is being read.
void append_json(std::string& out, const backend_relay::ConvexMutationRequest& request) { append_record(out, request); }
void append_json(std::string& out, const backend_relay::ConvexQueryRequest& request) { append_record(out, request); }
void append_json(std::string& out, const event_log::CommandLogRecord& record) { append_record(out, record); }
void append_json(std::string& out, const event_log::DomainEventRecord& record) { append_record(out, record); }
void append_json(std::string& out, const wire_contract::CommandResult& result) { append_record(out, result); }
void append_json(std::string& out, const backend_relay::WritePipelineResult& write) { append_record(out, write); }
void append_json(std::string& out, const backend_relay::BridgeError& error) { append_record(out, error); }
void append_json(std::string& out, const wire_contract::AccessDecision& decision) { append_record(out, decision); }
void append_json(std::string& out, const wire_contract::JobTicket& ticket) { append_record(out, ticket); }
void append_json(std::string& out, const backend_relay::BridgeContext& context) { append_record(out, context); }
void append_json(std::string& out, const AnyCommand& command) { append_record(out, command); }
void append_json(std::string& out, const AnyQuery& query) { append_record(out, query); }
void append_json(std::string& out, const Request& request) { append_record(out, request); }

std::string_view to_string(ArgsForm form) noexcept {
  switch (form) {
    case ArgsForm::Payload: return "Payload";
    case ArgsForm::Form1: return "Form1";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::ostream& operator<<(std::ostream& out, ArgsForm form) { return out << to_string(form); }

std::string convex_body(const backend_relay::BridgeContext& context,
                        const backend_relay::ConvexMutationRequest& request, const AnyCommand& command, ArgsForm form) {
  // In this form the bridge builds the body from the request alone, and neither the context nor
  // the command is read.
  if (form == ArgsForm::Payload) {
    return backend_relay::convex_http_body(request);
  }
  const CommandCall call{.context = &context, .request = &request, .command = &command};
  // The lambda is generic because render_json can run it with more than one kind of sink: a body
  // too large for the single pass is bounded first and then written. It must therefore give the
  // same output on each run.
  return varnel::text::render_json([&](auto& sink) { write_record(sink, call); });
}

std::string convex_body(const backend_relay::BridgeContext& context, const backend_relay::ConvexQueryRequest& request,
                        const AnyQuery& query, ArgsForm form) {
  // The same split as for commands: form Payload uses only the request, and the other form adds
  // the "query" member.
  if (form == ArgsForm::Payload) {
    return backend_relay::convex_http_body(request);
  }
  const QueryCall call{.context = &context, .request = &request, .query = &query};
  return varnel::text::render_json([&](auto& sink) { write_record(sink, call); });
}

const std::optional<std::string>& carried_idempotency_key(const backend_relay::BridgeContext& context,
                                                          const backend_relay::ConvexMutationRequest& request,
                                                          ArgsForm form) noexcept {
  // Form1 answers with the request's key, the same one the command body writes; any other form
  // answers with the context's. The result is a reference into one of the two arguments, so it
  // must not be kept beyond them, and an absent key is an empty optional.
  return form == ArgsForm::Form1 ? request.idempotency_key : context.idempotency_key;
}

}  // namespace wire_json
