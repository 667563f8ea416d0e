// The tool-result envelopes of runtime tool calls. Objects are built with
// their keys in byte order, as every object this side assembles.

#include "runtime/tool_envelopes.h"
#include "common/process_util.h"
#include "common/text.h"

namespace tool_envelopes {
namespace {

// The most characters of a tool's own text that go into a failure message; longer text goes
// through head_tail_chars.
constexpr std::size_t kMessageChars = 2000;
constexpr std::string_view kRpcHint = "Check the tool name and arguments against tools/list before retrying.";
constexpr std::string_view kNoEnvelopeHint =
    "Read the current After Effects state before retrying; Corvi could not confirm the outcome.";

// Whole milliseconds on the steady clock, so a change of the wall clock cannot distort them. A
// start that lies ahead of now counts as 0, because a negative count cast to unsigned would become
// a huge duration; 1.9 ms gives 1.
std::uint64_t elapsed_ms(Instant started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// An object with a boolean "ok": what the runtime writes as its envelope.
bool is_envelope(const Json& value) {
  if (!value.is_object()) return false;
  const auto ok = value.find("ok");
  // Only the type of "ok" counts: {"ok": false} is an envelope, {"ok": 1} and {"ok": "true"} are
  // not.
  return ok != value.end() && ok->is_boolean();
}

}  // namespace

// The message is written twice, as error.message and as the summary. The request id is null here,
// and the duration runs from the given start to this call.
Json desktop_error_envelope(std::string_view tool_name, std::string_view code, std::string_view message,
                            std::string_view hint, std::string_view classification, std::string_view outcome,
                            Instant started, std::optional<Json> details) {
  Json error{{"classification", classification}, {"code", code}};
  // Inserted between "code" and "hint" to keep the keys in byte order. Without details the key is
  // left out, not set to null.
  if (details) error["details"] = std::move(*details);
  error["hint"] = hint;
  error["message"] = message;
  return {{"error", std::move(error)},
          {"execution", {{"durationMs", elapsed_ms(started)}, {"outcome", outcome}, {"requestId", nullptr}}},
          {"ok", false},
          {"summary", message},
          {"toolName", tool_name}};
}

Json rpc_error_envelope(std::string_view tool_name, std::int64_t code, std::string_view message,
                        const std::optional<Json>& data, Instant started) {
  // The lowered copy serves the matching only; the envelope quotes the message in its own case.
  const std::string lowered = text::ascii_lower(message);
  std::string_view envelope_code = "RUNTIME_RPC_ERROR", classification = "unknown_outcome",
                   outcome = "unknown";
  // In JSON-RPC, -32601 means the method does not exist, so no tool was started and the same call
  // cannot succeed later.
  if (code == -32601) {
    envelope_code = "RUNTIME_PROTOCOL_ERROR", classification = "fatal", outcome = "not_started";
  } else if (code == -32602 && (lowered.contains("unknown tool") || lowered.contains("not found"))) {
    // JSON-RPC's -32602 (invalid params) is used for a wrong tool name as well as for wrong
    // arguments, so the message text decides: "Unknown tool: x" lands here, "missing field y" in
    // the branch below. This test must stay ahead of the plain -32602 one.
    envelope_code = "UNKNOWN_TOOL", classification = "fatal", outcome = "not_started";
  } else if (code == -32602) {
    envelope_code = "INVALID_TOOL_ARGUMENTS", classification = "recoverable", outcome = "not_started";
  }
  // "rpcData" becomes null when the error carried no data, so the details have both keys in either
  // case.
  return desktop_error_envelope(
      tool_name, envelope_code, fmt::format("Corvi Runtime rejected the call: {}", message), kRpcHint,
      classification, outcome, started, Json{{"rpcCode", code}, {"rpcData", data.value_or(Json())}});
}

Json runtime_unavailable_envelope(std::string_view tool_name, std::string_view reason,
                                  std::string_view outcome, Instant started) {
  // Only the exact text "not_started" gives the hint that nothing was sent and the class
  // "recoverable". Any other outcome is treated as a stop in flight, where a blind retry could
  // repeat a change.
  const bool not_started = outcome == "not_started";
  return desktop_error_envelope(
      tool_name, "RUNTIME_UNAVAILABLE", fmt::format("Corvi Runtime is unavailable: {}", reason),
      not_started
          ? "Corvi Runtime is not running. Nothing was sent to After Effects; retry after the runtime "
            "restarts."
          : "Corvi Runtime stopped while the request was in flight. Read the current After Effects state "
            "before retrying.",
      not_started ? "recoverable" : "unknown_outcome", outcome, started);
}

std::optional<std::string> first_text_content(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return std::nullopt;
  // Items that are not objects, have another type or lack a string "text" are passed over, not
  // treated as errors: an image followed by the texts "a" and "b" gives "a". An empty text still
  // counts as found.
  for (const Json& item : *content) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    const auto text = item.find("text");
    if (type != item.end() && *type == "text" && text != item.end() && text->is_string())
      return text->get<std::string>();
  }
  return std::nullopt;
}

Json envelope_from_tool_result(std::string_view tool_name, const Json& result, Instant started) {
  std::optional<Json> envelope;
  // For a result that is not an object, end() only gives the expression a value; is_object() is
  // tested again before the iterator is compared or read.
  const auto structured = result.is_object() ? result.find("structuredContent") : result.end();
  const std::optional<std::string> text = first_text_content(result);
  // Structured content wins over text. When it is present but no envelope, the text is still
  // tried.
  if (result.is_object() && structured != result.end() && is_envelope(*structured)) {
    envelope = *structured;
  } else if (text) {
    // Text that is not JSON, or is JSON without a boolean "ok", leaves the envelope unset and
    // serves as the failure message below.
    if (Result<Json> parsed = json_policy::parse(*text); parsed && is_envelope(*parsed))
      envelope = std::move(*parsed);
  }

  if (!envelope) {
    const auto is_error = result.is_object() ? result.find("isError") : result.end();
    const bool tool_failed = result.is_object() && is_error != result.end() && *is_error == true;
    const std::string_view trimmed = text ? text::trim(*text) : std::string_view();
    const std::string message = trimmed.empty()
                                    ? std::string("Corvi Runtime returned a result without an envelope.")
                                    : process_util::head_tail_chars(trimmed, kMessageChars);
    // Both codes report an unknown outcome: the runtime answered, but nothing in the answer says
    // in a readable form what the tool did.
    return desktop_error_envelope(tool_name, tool_failed ? "TOOL_INTERNAL_ERROR" : "INVALID_RUNTIME_RESULT",
                                  message, kNoEnvelopeHint, "unknown_outcome", "unknown", started);
  }
  // A non-empty name written by the runtime is kept; a missing, empty or non-string one is
  // replaced by the name the caller used.
  const auto name = envelope->find("toolName");
  if (name == envelope->end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    (*envelope)["toolName"] = tool_name;
  return std::move(*envelope);
}

}  // namespace tool_envelopes
