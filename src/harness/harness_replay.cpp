// The replay buffer: every record handed to the interface is numbered here and
// kept, redacted, in a plain queue of recent records and in a keyed store of
// the latest record per message, tool step, progress, subagent and turn report.

#include <algorithm>
#include <utility>

#include "common/json_policy.h"
#include "common/text.h"
#include "harness/harness_host.h"

namespace harness_host {
namespace {

using json_policy::member_or_null;

// The record's length as the interface receives it, counted without writing
// it out.
std::size_t measure(const Json& record) {
  return json_policy::canonical_size(record);
}

// Bytes of the JSON literal of a text, quotes included, when it is well-formed
// UTF-8 (then the literal of two joined texts is the sum of both less one pair
// of quotes).
std::optional<std::size_t> literal_size(const std::string& value) {
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return json_policy::string_literal_size(value);
}

bool is_inline_image(const std::string& value) {
  return value.size() > 10 && value.starts_with("data:image/");
}

bool is_secret_name(std::string_view name) {
  return name == "authorizationToken" || name == "authorization" || name == "sessionToken" ||
         name == "refreshToken";
}

// The replacement key of a record, or none for records kept in the plain queue only.
std::optional<std::string> replacement_key(const Json& record) {
  const std::string* type = json_policy::text(member_or_null(record, "type"));
  if (type == nullptr) return std::nullopt;
  const Json& payload = member_or_null(record, "payload");
  const auto json_text = [](const Json& value) { return json_policy::canonical(value); };
  if (*type == "assistant.message" || *type == "assistant.delta")
    return "message:" + json_text(member_or_null(payload, "messageId"));
  if (*type == "tool.started" || *type == "tool.arguments" || *type == "tool.completed")
    return "tool:" + json_text(member_or_null(payload, "toolCallId")) + ":" + *type;
  if (type->starts_with("subagent.")) return "subagent:" + json_text(member_or_null(payload, "id"));
  if (*type == "client_tool.progress") return "progress:" + json_text(member_or_null(payload, "requestId"));
  static constexpr std::string_view kTurnReports[] = {"plan.updated", "registry.updated",  "turn.completed",
                                                      "turn.check",   "turn.notification", "usage",
                                                      "error"};
  if (std::ranges::find(kTurnReports, *type) != std::end(kTurnReports))
    return *type + ":" + json_text(member_or_null(record, "runId"));
  return std::nullopt;
}

}  // namespace

void sanitize(Json& value) {
  if (value.is_string()) {
    if (is_inline_image(value.get_ref<const std::string&>())) value = "[image omitted]";
  } else if (value.is_array()) {
    for (Json& element : value)
      sanitize(element);
  } else if (value.is_object()) {
    for (auto& [name, member_value] : value.items()) {
      if (is_secret_name(name))
        member_value = "[redacted]";
      else
        sanitize(member_value);
    }
  }
}

Json KeyedEntry::value() const {
  if (!folded) return *record;
  Json message = *record;
  message["type"] = "assistant.message";
  message["payload"]["text"] = *folded;
  return message;
}

Json Session::push(Json event) {
  ++sequence;
  const auto sidecar_sequence = event.find("sequence");
  event["sidecarSequence"] = sidecar_sequence == event.end() ? Json() : *sidecar_sequence;
  event["sequence"] = sequence;
  event["generation"] = generation;

  // The plain queue's copy: redacted, and a tool invocation without its arguments.
  const auto copy = std::make_shared<Json>(event);
  if (json_policy::text_equals(member_or_null(*copy, "type"), "tool.invoke") &&
      member_or_null(*copy, "payload").is_object())
    (*copy)["payload"].erase("arguments");
  sanitize(*copy);
  const std::size_t size = measure(*copy);

  if (std::optional<std::string> key = replacement_key(event)) {
    KeyedEntry entry{.sequence = sequence};
    const auto stored = keyed.find(*key);
    const Json& event_payload = member_or_null(event, "payload");
    if (json_policy::text_equals(member_or_null(event, "type"), "assistant.delta") &&
        event_payload.is_object()) {
      // Fold the piece onto the stored text: the text is taken over (copied
      // from a whole message the plain queue shares), extended and measured
      // by the piece alone, so a streamed message costs linear time.
      std::string folded;
      std::optional<std::size_t> folded_size = 2;
      if (stored != keyed.end()) {
        KeyedEntry& previous = stored->second;
        const Json& whole = member_or_null(member_or_null(*previous.record, "payload"), "text");
        if (previous.folded) {
          folded = std::move(*previous.folded);
          folded_size = previous.text_size;
        } else if (whole.is_string()) {
          folded = whole.get_ref<const std::string&>();
          // A whole message's text is measured when the first piece extends it.
          folded_size = literal_size(folded);
        }
      }
      // The piece as it came: an image is recognised in the folded text.
      const Json& delta = member_or_null(event_payload, "delta");
      const std::string empty;
      const std::string& piece = delta.is_string() ? delta.get_ref<const std::string&>() : empty;
      const std::optional<std::size_t> piece_size = literal_size(piece);
      folded_size = folded_size && piece_size ? std::optional(*folded_size + *piece_size - 2) : std::nullopt;
      folded += piece;
      if (is_inline_image(folded)) {
        folded = "[image omitted]";
        folded_size = literal_size(folded);
      }
      // The message is the redacted piece record shared with the plain queue:
      // "assistant.delta" becomes "assistant.message" (two bytes more) and the
      // payload gains its "text".
      entry.record = copy;
      entry.folded = std::move(folded);
      entry.text_size = folded_size;
      const Json& payload = member_or_null(*copy, "payload");
      if (folded_size && !payload.contains("text"))
        entry.size = size + 2 + (payload.empty() ? 7 : 8) + *folded_size;  // ,"text":"<folded>"
      else
        entry.size = measure(entry.value());
    } else {
      // A keyed record is never an invocation: it is the plain queue's copy.
      entry.record = copy;
      entry.size = size;
    }

    keyed_bytes += entry.size;
    keyed_by_sequence.emplace(sequence, *key);
    if (stored != keyed.end()) {
      keyed_bytes -= stored->second.size;
      keyed_by_sequence.erase(stored->second.sequence);
      stored->second = std::move(entry);
    } else {
      keyed.emplace(std::move(*key), std::move(entry));
    }
    // Every kept record carries the sequence of the push that stored it, so the
    // key updated least recently goes first.
    while (!keyed.empty() && (keyed.size() > kMaxReplayRecords || keyed_bytes > kMaxReplayBytes)) {
      const auto oldest = keyed.find(keyed_by_sequence.begin()->second);
      keyed_bytes -= oldest->second.size;
      keyed.erase(oldest);
      keyed_by_sequence.erase(keyed_by_sequence.begin());
      truncated = true;
    }
  }

  replay.push_back({copy, size});
  replay_bytes += size;
  while (!replay.empty() && (replay.size() > kMaxReplayRecords || replay_bytes > kMaxReplayBytes)) {
    replay_bytes -= replay.front().size;
    replay.pop_front();
    truncated = true;
  }
  return event;
}

}  // namespace harness_host
