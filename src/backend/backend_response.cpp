/*
 * Turns what Corvi-Server sends back into one JSON value or one backend command error string. A
 * plain response has its status checked first and its body parsed after that. Text that may be an
 * event stream is cut into blocks, each block gives at most one event, and the events are folded
 * into one record that takes its ids, sequence and status from the last of them. One block that
 * cannot be parsed ends the whole text with an error, so that route returns no partial record.
 */
#include "backend_response.h"

#include <algorithm>

#include "backend/backend_error.h"
#include "backend/sse.h"
#include "common/json_policy.h"
#include "common/text.h"

namespace backend_response {
namespace {

// "event" is tried before "type", so {"event":"a","type":"b"} gives "a". A value that is no string
// is passed over: {"event":1,"type":"b"} gives "b".
std::optional<std::string> type_name(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  for (const char* key : {"event", "type"}) {
    if (const auto found = event.find(key); found != event.end() && found->is_string())
      return found->get<std::string>();
  }
  return std::nullopt;
}

// A status from "data", else from "payload", when either object holds one.
Json nested_status(const Json& event) {
  // "data" settles it as soon as it has a "status" key, even one holding null; "payload" is looked
  // at only when "data" is no object or lacks the key.
  for (const char* key : {"data", "payload"}) {
    const Json holder = json_policy::member_or_null(event, key);
    if (holder.is_object() && holder.contains("status")) return holder["status"];
  }
  return nullptr;
}

// Four event names decide the status outright. Another name, or none, falls through to the nested
// one: {"type":"x","data":{"status":"running"}} gives "running".
Json status_of(const Json& event) {
  const std::optional<std::string> type = type_name(event);
  if (type == "response.failed") return "failed";
  if (type == "tool_call.created") return "waiting_tool_result";
  if (type == "response.completed") return "completed";
  if (type == "response.cancelled") return "cancelled";
  return nested_status(event);
}

// A trimmed body as JSON; null when blank.
Result<Json> json_value(std::string_view trimmed) {
  if (trimmed.empty()) return Json(nullptr);
  auto parsed = json_policy::parse(trimmed);
  if (!parsed) {
    return fail(backend_error::backend_command_error(
        "invalid_response", "Corvi-Server returned an invalid JSON response.", std::nullopt, false));
  }
  return parsed;
}

}  // namespace

std::optional<std::string> content_type(const http::Response& response) {
  const auto value = response.header("content-type");
  if (!value) return std::nullopt;
  const bool visible =
      std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
  return visible ? std::optional<std::string>(*value) : std::nullopt;
}

bool is_event_stream(std::string_view type) {
  return text::ascii_lower(type).find("text/event-stream") != std::string::npos;
}

Result<Json> backend_response_value(const http::Response& response) {
  // Decoded ahead of the status check because the error route reads the same text. `trimmed` below
  // is a view into this string.
  const std::string body = sse::decode_utf8(response.body);
  if (response.status < 200 || response.status > 299)
    return fail(backend_error::backend_http_error(static_cast<std::uint16_t>(response.status), body));
  // Only a streamed request takes an event stream.
  const std::optional<std::string> type = content_type(response);
  const std::string_view trimmed = text::trim(body);
  // A blank body passes even when it is labelled as an event stream, and becomes null.
  if (!trimmed.empty() && type && is_event_stream(*type)) {
    return fail(backend_error::backend_command_error(
        "invalid_response", "Corvi-Server returned an event stream where a JSON response was expected.",
        std::nullopt, false));
  }
  return json_value(trimmed);
}

Result<Json> backend_response_value_from_text(std::string_view text, const std::optional<std::string>& type) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return Json(nullptr);
  // The text can mark a stream by itself when the content type is absent or names something else.
  // Valid JSON cannot begin with either prefix.
  if ((type && is_event_stream(*type)) || trimmed.starts_with("event:") || trimmed.starts_with("data:")) {
    std::vector<Json> events;
    for (const std::string& block : sse::split_blocks(trimmed)) {
      CORVI_TRY(event, backend_event_from_sse_block(block));
      if (event) events.push_back(std::move(*event));
    }
    return backend_response_value_from_events(std::move(events));
  }
  return json_value(trimmed);
}

Result<std::optional<Json>> backend_event_from_sse_block(std::string_view block) {
  sse::SseBlock parsed = sse::parse_block(block);
  const std::string_view data = text::trim(parsed.data);
  if (data.empty() || data == "[DONE]") return std::optional<Json>();
  auto value = json_policy::parse(data);
  if (!value) {
    return fail(backend_error::backend_command_error(
        "invalid_response", "Corvi-Server returned an invalid event-stream response.", std::nullopt, false));
  }
  // Moves the block's event name into the payload, where type_name looks for it, unless the
  // payload brings its own "event".
  if (parsed.event && value->is_object() && !value->contains("event")) (*value)["event"] = *parsed.event;
  return std::optional<Json>(std::move(*value));
}

Json backend_response_value_from_events(std::vector<Json> events) {
  // Copied before `events` is moved into the record. With no events the ids, sequence and status
  // come out null.
  const Json last = events.empty() ? Json::object() : events.back();
  // Keys in byte order, as every object the program builds.
  Json folded = Json::object();
  folded["conversationId"] = json_policy::member_or_null(last, "conversationId");
  folded["events"] = Json(std::move(events));
  folded["id"] = json_policy::member_or_null(last, "responseId");
  folded["responseId"] = folded["id"];
  folded["runId"] = json_policy::member_or_null(last, "runId");
  folded["sequence"] = json_policy::member_or_null(last, "sequence");
  folded["status"] = status_of(last);
  return folded;
}

}  // namespace backend_response
