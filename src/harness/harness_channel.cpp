// Commands on their way to the sidecar: the admitted line types, the one
// writer of the child's input and the cancel of a turn.

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/json_policy.h"
#include "common/run_registry.h"
#include "common/safe_id.h"
#include "common/text.h"
#include "harness/harness_sidecar.h"
#include "harness/harness_sidecar_internal.h"
#include "harness/harness_texts.h"

namespace harness_sidecar {
namespace {

using json_policy::member_or_null;
using json_policy::text;

// The size must match the list: a spare slot would be an empty view and admit an empty type name.
constexpr std::array<std::string_view, 11> kLineTypes = {
    "session.start", "session.prepare", "session.select", "session.close", "session.state.ack",   "turn.send",
    "turn.inject",   "turn.cancel",     "tool.result",    "answer",        "host.control.result",
};

// The session a line belongs to: of its configuration for a start.
const Json& line_session_id(const Json& line) {
  return json_policy::text_equals(member_or_null(line, "type"), "session.start")
             ? member_or_null(member_or_null(line, "config"), "sessionId")
             : member_or_null(line, "sessionId");
}

bool valid_id(const Json& value) {
  const std::string* id = text(value);
  return id != nullptr && safe_id::valid(*id);
}

bool non_blank(const Json& value) {
  const std::string* found = text(value);
  return found != nullptr && !text::trim(*found).empty();
}

}  // namespace

// Checks the form of a line only; whether the session exists and its generation is current is for
// the host to say in `send`.
Status validate(const Json& line) {
  if (!valid_id(line_session_id(line))) return fail("Invalid harness session ID");
  const Json& type = member_or_null(line, "type");
  const std::string* name = text(type);
  if (name == nullptr || std::ranges::find(kLineTypes, *name) == kLineTypes.end())
    return fail("Unknown harness command");
  // The token may be absent, but one that is present must be non-blank text.
  if (*name == "session.prepare" && line.contains("sessionToken") && !non_blank(line["sessionToken"]))
    return fail("Invalid harness session token");
  if (*name == "turn.send" || *name == "turn.inject") {
    if (!valid_id(member_or_null(line, "runId")) || !non_blank(member_or_null(line, "prompt")))
      return fail("Invalid harness turn");
    if (*name == "turn.inject" && !valid_id(member_or_null(line, "messageId")))
      return fail("Invalid injected message ID");
  }
  return {};
}

Status HarnessManager::send(Json line) {
  CORVI_TRY_STATUS(validate(line));
  // The token lies at the top of the line or, for a tool result, may lie inside its output. The
  // log gets it before the line is written.
  const std::string* token = text(member_or_null(line, "sessionToken"));
  if (token == nullptr) token = text(member_or_null(member_or_null(line, "output"), "sessionToken"));
  {
    const std::lock_guard lock(log_->mutex);
    log_->log.remember_token(token != nullptr ? std::optional<std::string_view>(*token) : std::nullopt);
  }

  // The trace rows of the command are written once it has gone out, with the
  // process lock let go.
  const TraceFlush flush{*this};
  // Locked after `flush` is made and so released before `flush` is destroyed; swapping the two
  // would write the trace under the lock. Held to the end, it keeps lines from interleaving and
  // the host's `before_send` and `after_send` in the order of the writes.
  const std::lock_guard lock(process_mutex_);
  // The generation is checked on the line as `rebase_background` leaves it, so the order matters.
  CORVI_TRY_STATUS(with_host_unwritten([&](harness_host::HarnessHost& host) {
    host.rebase_background(line);
    return host.validate_generation(line);
  }));
  const std::string session_id = *text(line_session_id(line));
  const std::string type = *text(member_or_null(line, "type"));

  // Comes before the check of the child, so closing a session ends its runs even when the sidecar
  // is down.
  if (type == "session.close") {
    with_host_unwritten([&](harness_host::HarnessHost& host) { cancel_runs(host.cancel(session_id, true)); });
    forget_turn(session_id);
  }
  if (!child_alive()) {
    // With no sidecar, a session nobody started is the cause worth naming.
    const bool known =
        type == "session.start" || with_host_unwritten([&](const harness_host::HarnessHost& host) {
          return host.session(session_id) != nullptr;
        });
    if (!known) return fail(interface_locale::say(harness::kUnknownSession, session_id));
    return fail("Harness sidecar is unavailable");
  }

  CORVI_TRY(decision,
            with_host_unwritten([&](harness_host::HarnessHost& host) { return host.before_send(line); }));
  // The host wants nothing sent; that counts as success.
  if (!decision) return {};
  // Recorded before the write, which may block: `forget_turn` needs just this small lock, so a
  // cancel can reach the run meanwhile. An injected message belongs to a turn already recorded.
  if (type == "turn.send") {
    const std::lock_guard turns(active_turns_mutex_);
    active_turns_.insert_or_assign(session_id, *text(member_or_null(line, "runId")));
  }

  std::string serialized;
  serialized.reserve(128);
  json_policy::append_canonical(serialized, line);
  // The limit applies to the text without its newline, so a line of exactly `max_line_bytes` still
  // goes out.
  Status written =
      serialized.size() > config_.max_line_bytes ? fail("Harness command exceeds line limit") : Status{};
  if (written) {
    serialized.push_back('\n');
    written = write_line(serialized);
  }
  // Called after a failed write too, so the host learns how the line it prepared in `before_send`
  // ended.
  with_host_unwritten([&](harness_host::HarnessHost& host) { host.after_send(line, written.has_value()); });
  return written;
}

// The caller holds the process lock and has seen the child alive. The wait ends at the timeout, on
// shutdown or through `stop_writers_`.
Status HarnessManager::write_line(std::string_view line) {
  const auto written =
      process_->child->write_line(line, deadline_after(config_.write_timeout), stop_writers_.get(),
                                  [&] { return shutting_down_.load(); });
  if (written) return {};
  using Kind = supervised_child::WriteFailure::Kind;
  switch (written.error().kind) {
    case Kind::GaveUp:
    case Kind::Woken:
      return fail("Harness sidecar is stopped");
    case Kind::System:
      // An error code of zero would read as success, so it is reported as a general I/O error.
      return fail(std::system_category().message(written.error().error == 0 ? EIO : written.error().error));
    case Kind::TimedOut:
      break;
  }
  // If nothing was written before the timeout, the child stays up and the next line starts
  // cleanly.
  if (written.error().partial) {
    // Half a line would run into the next one: the child cannot go on.
    const std::lock_guard child_lock(process_->child->process_mutex());
    [[maybe_unused]] const Status killed = process_->child->process().kill();
  }
  return failf("Harness sidecar did not read its input within {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(config_.write_timeout).count());
}

// Cancels the session's run in the registry and drops the entry. Does nothing when no turn is
// recorded, so repeated calls do no harm.
void HarnessManager::forget_turn(std::string_view session_id) {
  const std::lock_guard lock(active_turns_mutex_);
  if (const auto found = active_turns_.find(session_id); found != active_turns_.end()) {
    run_registry::RUN_REGISTRY().cancel(found->second);
    active_turns_.erase(found);
  }
}

// Stops the local work first, so a turn's runs end even if the sidecar is gone. The returned
// status is that of the cancel line alone.
Status HarnessManager::cancel(std::string_view session_id) {
  with_host([&](harness_host::HarnessHost& host) { cancel_runs(host.cancel(session_id, false)); });
  forget_turn(session_id);
  return send(Json{{"sessionId", session_id}, {"type", "turn.cancel"}});
}

}  // namespace harness_sidecar
