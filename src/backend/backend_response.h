#pragma once
// Reading Corvi-Server's answers: a successful body becomes a JSON value,
// parsed as JSON or, for an event stream, folded from its events into one
// response record; an unsuccessful one becomes the backend command error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "common/json_policy.h"
#include "common/result.h"

namespace backend_response {

// The "Content-Type" of a response, when it is tab and visible ASCII only.
std::optional<std::string> content_type(const http::Response& response);
// Whether a content type names the event stream (in any letter case).
bool is_event_stream(std::string_view content_type);

// A received response to a plain request: the HTTP error of an unsuccessful
// status, or the body (lossily decoded as UTF-8) as JSON; an event stream is
// an invalid response here.
Result<Json> backend_response_value(const http::Response& response);

// A successful body: JSON null when blank, the folded events of an event
// stream, or the parsed JSON.
Result<Json> backend_response_value_from_text(std::string_view text,
                                              const std::optional<std::string>& content_type);

// One block's event; none for a block without one (blank data, "[DONE]").
Result<std::optional<Json>> backend_event_from_sse_block(std::string_view block);

// The events of one response folded into {id, responseId, runId,
// conversationId, sequence, status, events}, all read from the last event.
Json backend_response_value_from_events(std::vector<Json> events);

}  // namespace backend_response
