#include "harness/delta_coalescer.h"

#include <utility>

namespace delta_coalescer {
namespace {

using json_policy::member_or_null;

// The piece's text when the event is an answer piece.
const std::string* piece(const Json& event) {
  if (!json_policy::text_equals(member_or_null(event, "type"), "assistant.delta")) return nullptr;
  return json_policy::text(member_or_null(member_or_null(event, "payload"), "delta"));
}

// Everything of a piece but its text and the sidecar's own count: two pieces
// with the same key are of one message and join.
std::string key(const Json& event) {
  Json rest = event;
  rest.erase("sequence");
  rest["payload"].erase("delta");
  return json_policy::canonical(rest);
}

}  // namespace

std::vector<Json> DeltaCoalescer::take(Json event, Instant now) {
  std::vector<Json> out;
  const std::string* text = piece(event);
  if (text == nullptr) {
    if (auto held = release(now)) out.push_back(std::move(*held));
    last_key_.reset();
    out.push_back(std::move(event));
    return out;
  }
  std::string event_key = key(event);
  if (held_ && event_key == *last_key_) {
    Json& joined = (*held_)["payload"]["delta"];
    joined.get_ref<std::string&>() += *text;
    held_bytes_ += text->size();
    if (now >= held_until_ || held_bytes_ >= config_.max_bytes) out.push_back(*release(now));
    return out;
  }
  if (auto held = release(now)) out.push_back(std::move(*held));
  if (last_key_ == event_key && now < last_sent_ + config_.interval) {
    held_bytes_ = text->size();
    held_ = std::move(event);
    held_until_ = last_sent_ + config_.interval;
    return out;
  }
  last_key_ = std::move(event_key);
  last_sent_ = now;
  out.push_back(std::move(event));
  return out;
}

std::optional<Instant> DeltaCoalescer::deadline() const {
  if (!held_) return std::nullopt;
  return held_until_;
}

std::optional<Json> DeltaCoalescer::release(Instant now) {
  if (!held_) return std::nullopt;
  std::optional<Json> out = std::move(held_);
  held_.reset();
  held_bytes_ = 0;
  last_sent_ = now;
  return out;
}

}  // namespace delta_coalescer
