/*
 * Carries a command's one answer from whichever thread produces it to the sink. Copies of a
 * Responder share a single State, and resolve, reject and answer all end in its deliver, which
 * lets one answer through. Raw JSON text travels inside a binary Json value marked by a subtype,
 * which answer_text unwraps before it falls back to dumping.
 */
#include "framework/command.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace framework {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  // The first answer takes the sink; later ones find it spent.
  void deliver(Result<Json> result) {
    // The exchange is the claim: of two racing threads one sees false and goes on, so the sink
    // needs no lock.
    if (answered.exchange(true)) return;
    Sink taken = std::move(sink);
    if (taken) taken(std::move(result));
  }

  // Runs on the thread that drops the last copy, so the sink may be called there.
  ~State() {
    if (!answered.load()) deliver(fail(fmt::format("command `{}` ended without an answer", command)));
  }
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Responder::resolve(Json value) const {
  state_->deliver(std::move(value));
}

void Responder::reject(std::string error) const {
  state_->deliver(fail(std::move(error)));
}

void Responder::answer(Result<Json> result) const {
  state_->deliver(std::move(result));
}

bool Responder::answered() const {
  return state_->answered.load();
}

namespace {

// Marks the binary value that holds a raw answer; byte arrays read from
// arguments carry no subtype.
constexpr std::uint64_t kRawJson = 0x4A534F4E;  // "JSON"

}  // namespace

Json raw_json(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawJson);
}

std::optional<std::string_view> raw_text(const Json& answer) {
  if (!answer.is_binary()) return std::nullopt;
  const Json::binary_t& bytes = answer.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRawJson) return std::nullopt;
  // The view points into `answer` and must not outlive it.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string answer_text(const Json& answer) {
  if (const auto raw = raw_text(answer)) return std::string(*raw);
  // With `replace`, invalid UTF-8 becomes U+FFFD instead of making dump throw.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view cause) {
  return fmt::format("invalid argument `{}` of command `{}`: {}", key, command, cause);
}

}  // namespace framework
