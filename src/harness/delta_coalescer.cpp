/*
 * Decides for each sidecar event whether it goes on now or waits. `take` classifies the event and
 * then joins it to a held one, holds it, or returns it behind what is held; `held_` is the one
 * ordered buffer for pieces and reports alike. No timer runs here: the caller has to watch
 * `deadline` and call `release` when it passes.
 */
#include "harness/delta_coalescer.h"

#include <algorithm>
#include <utility>

namespace delta_coalescer {
namespace {

using json_policy::member_or_null;

enum class Kind { Piece, Report, Other };

// Everything of a piece but its text and the sidecar's own count: two pieces
// with the same key are of one message and join.
std::string message_key(const Json& event) {
  Json rest = event;
  rest.erase("sequence");
  // Reached only after `classify` found a text delta, so the payload is an object.
  rest["payload"].erase("delta");
  return json_policy::canonical(rest);
}

// What the event is, and the key it is held by.
std::pair<Kind, std::string> classify(const Json& event) {
  const std::string* type = json_policy::text(member_or_null(event, "type"));
  if (type == nullptr) return {Kind::Other, {}};
  if (*type == "assistant.delta" &&
      json_policy::text(member_or_null(member_or_null(event, "payload"), "delta")))
    return {Kind::Piece, message_key(event)};
  if (auto key = report_of(event)) return {Kind::Report, std::move(*key)};
  return {Kind::Other, {}};
}

}  // namespace

std::optional<std::string> report_of(const Json& event) {
  const Json& type = member_or_null(event, "type");
  const Json& payload = member_or_null(event, "payload");
  // The `Json()` branch makes the whole expression a temporary, which the reference keeps alive.
  const Json& id = json_policy::text_equals(type, "client_tool.progress")
                       ? member_or_null(payload, "requestId")
                   : json_policy::text_equals(type, "subagent.progress") ? member_or_null(payload, "id")
                                                                         : Json();
  // Without a text ID there is nothing to fold by, so `classify` treats the event as an ordinary
  // one.
  if (!id.is_string()) return std::nullopt;
  return json_policy::canonical(Json{{"type", type},
                                     {"sessionId", member_or_null(event, "sessionId")},
                                     {"runId", member_or_null(event, "runId")},
                                     {"generation", member_or_null(event, "generation")},
                                     {"id", id}});
}

std::vector<Json> DeltaCoalescer::take(Json event, Instant now) {
  auto [kind, key] = classify(event);
  if (kind == Kind::Other) {
    std::vector<Json> out = release(now);
    last_message_.reset();
    // Ends the interval that `release` may just have opened, so the next piece or report goes on
    // at once.
    interval_end_ = now;
    out.push_back(std::move(event));
    return out;
  }
  if (kind == Kind::Piece) {
    // With a 50 ms interval, a piece at 0 goes on, those at 20 and 40 are joined, and one at 55 is
    // appended and releases the whole text.
    if (pieces_ && held_[*pieces_].key == key) {
      const std::string& text = event["payload"]["delta"].get_ref<const std::string&>();
      held_[*pieces_].event["payload"]["delta"].get_ref<std::string&>() += text;
      piece_bytes_ += text.size();
      if (now >= interval_end_ || piece_bytes_ >= config_.max_bytes) return release(now);
      return {};
    }
    // Another message's piece goes on at once, after what is held.
    if (pieces_ || last_message_ != key || now >= interval_end_) {
      last_message_ = std::move(key);
      return hand_on(std::move(event), now);
    }
    piece_bytes_ = event["payload"]["delta"].get_ref<const std::string&>().size();
    // An index, since a pointer would break when `held_` grows.
    pieces_ = held_.size();
    held_.push_back({std::move(key), std::move(event)});
    return {};
  }
  const auto earlier = std::ranges::find(held_, key, &Held::key);
  if (earlier != held_.end()) {
    // Replaced in place: the report keeps its position and is not counted again.
    earlier->event = std::move(event);
    if (now >= interval_end_) return release(now);
    return {};
  }
  if (now >= interval_end_) return hand_on(std::move(event), now);
  held_.push_back({std::move(key), std::move(event)});
  if (++reports_ >= config_.max_reports) return release(now);
  return {};
}

std::vector<Json> DeltaCoalescer::hand_on(Json event, Instant now) {
  std::vector<Json> out = release(now);
  out.push_back(std::move(event));
  // Needed although `release` sets it too, because `release` returns early when nothing is held.
  interval_end_ = now + config_.interval;
  return out;
}

std::optional<Instant> DeltaCoalescer::deadline() const {
  if (held_.empty()) return std::nullopt;
  return interval_end_;
}

std::vector<Json> DeltaCoalescer::release(Instant now) {
  std::vector<Json> out;
  // An empty release leaves the interval untouched.
  if (held_.empty()) return out;
  out.reserve(held_.size());
  for (Held& held : held_)
    out.push_back(std::move(held.event));
  held_.clear();
  // The index must go together with the buffer it points into. `last_message_` stays, so further
  // pieces of that message are held in the new interval.
  pieces_.reset();
  piece_bytes_ = 0;
  reports_ = 0;
  interval_end_ = now + config_.interval;
  return out;
}

}  // namespace delta_coalescer
