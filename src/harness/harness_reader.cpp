// Events from the sidecar: each line checked, passed through the session host
// and routed to the interface, or, in a session whose tools run on the host,
// acknowledged, cancelled or handed to the host executor.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/json_policy.h"
#include "common/log.h"
#include "common/run_registry.h"
#include "common/safe_id.h"
#include "common/text.h"
#include "harness/delta_coalescer.h"
#include "harness/harness_diagnostics.h"
#include "harness/harness_sidecar.h"
#include "harness/harness_sidecar_internal.h"

namespace harness_sidecar {
namespace {

using json_policy::member_or_null;
using json_policy::text;
using json_policy::text_equals;

bool valid_envelope(const Json& event) {
  const std::string* session_id = text(member_or_null(event, "sessionId"));
  const std::string* type = text(member_or_null(event, "type"));
  return event.is_object() && session_id != nullptr && safe_id::valid(*session_id) && type != nullptr &&
         !type->empty() && member_or_null(event, "payload").is_object();
}

// A request the host carries out itself rather than the interface.
bool for_host_executor(const std::string& type, const Json& payload) {
  static constexpr std::array<std::string_view, 3> kTargets = {"core", "server", "runtime"};
  static constexpr std::array<std::string_view, 2> kKinds = {"tool.call", "billing.register"};
  const auto among = [](const Json& value, const auto& names) {
    const std::string* found = text(value);
    return found != nullptr && std::ranges::find(names, *found) != names.end();
  };
  return (type == "tool.invoke" && among(member_or_null(payload, "target"), kTargets)) ||
         (type == "host.control" && among(member_or_null(payload, "kind"), kKinds));
}

// The number a "host.pong" line answers; such a line names no session.
std::optional<std::uint64_t> pong_number(std::string_view line) {
  const auto parsed = json_policy::parse(line);
  if (!parsed || !text_equals(member_or_null(*parsed, "type"), "host.pong")) return std::nullopt;
  const Json& number = member_or_null(member_or_null(*parsed, "payload"), "pingId");
  if (!number.is_number_unsigned()) return std::nullopt;
  return number.get<std::uint64_t>();
}

}  // namespace

std::optional<Json> read_event_line(std::string_view line) {
  auto event = json_policy::parse(line);
  if (!event || !valid_envelope(*event)) return std::nullopt;
  return std::move(*event);
}

Json host_activity(const Json& record) {
  return Json{{"type", "activity"},
              {"sessionId", member_or_null(record, "sessionId")},
              {"generation", member_or_null(record, "generation")},
              {"sequence", member_or_null(record, "sequence")},
              {"runId", member_or_null(record, "runId")},
              {"payload", {{"phase", "host"}}}};
}

namespace {

// The answer of a request that ended without a value: nobody knows what it did.
Json execution_failure(std::string_view code, std::string_view message) {
  return Json{
      {"ok", false},
      {"error", {{"code", code}, {"message", message}, {"hint", "Read back current state before retrying."}}},
      {"execution", {{"outcome", "unknown"}}}};
}

// The reply line of a request, its "output" member left null to be filled.
Json reply_head(const Json& record) {
  const Json& payload = member_or_null(record, "payload");
  if (text_equals(member_or_null(record, "type"), "host.control")) {
    return Json{{"type", "host.control.result"},
                {"sessionId", member_or_null(record, "sessionId")},
                {"generation", member_or_null(record, "generation")},
                {"controlId", member_or_null(payload, "controlId")},
                {"output", nullptr}};
  }
  return Json{{"type", "tool.result"},
              {"sessionId", member_or_null(record, "sessionId")},
              {"generation", member_or_null(record, "generation")},
              {"requestId", member_or_null(payload, "requestId")},
              {"output", nullptr},
              {"hostResult", true},
              {"rebaseBackground", member_or_null(payload, "background")}};
}

Json with_output(Json head, Result<Json> outcome) {
  head["output"] =
      outcome ? std::move(*outcome) : execution_failure("HOST_EXECUTION_FAILED", outcome.error());
  return head;
}

}  // namespace

// Keeps only the reply's own members of the request, not the request.
struct HostReply::State {
  State(std::shared_ptr<HarnessManager> manager, const Json& record)
      : manager(std::move(manager)), head(reply_head(record)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { answer(fail("Host executor gave no answer")); }

  void answer(Result<Json> outcome) {
    if (answered.exchange(true)) return;
    // Not retried or logged when it cannot be written: the sidecar has gone.
    [[maybe_unused]] const Status replied = manager->send(with_output(std::move(head), std::move(outcome)));
  }

  const std::shared_ptr<HarnessManager> manager;
  Json head;  // taken by the one answer that is written
  std::atomic<bool> answered{false};
};

HostReply::HostReply(std::shared_ptr<HarnessManager> manager, const Json& record)
    : state_(std::make_shared<State>(std::move(manager), record)) {}

void HostReply::operator()(Result<Json> outcome) const {
  state_->answer(std::move(outcome));
}

void HostReply::settle(const std::function<Result<Json>()>& work) const {
  try {
    (*this)(work());
  } catch (...) {
    escaped();
  }
}

void HostReply::escaped() const {
  try {
    throw;
  } catch (const std::exception& error) {
    (*this)(execution_failure("TOOL_INTERNAL_ERROR", std::string("background task failed: ") + error.what()));
  } catch (...) {
    (*this)(execution_failure("TOOL_INTERNAL_ERROR", "background task failed: unknown failure"));
  }
}

Json host_reply(const Json& record, Result<Json> outcome) {
  return with_output(reply_head(record), std::move(outcome));
}

bool HarnessManager::drain_stdout(fd_io::LineReader& reader, const ReaderContext& context) {
  delta_coalescer::DeltaCoalescer coalescer(context.coalescing);
  const auto hand_on = [&](Json event) {
    if (!context.alive->load()) return;
    const auto self = context.manager.lock();
    if (!self) return;
    self->handle_event(std::move(event), context);
  };
  const auto hand_on_held = [&] {
    for (Json& held : coalescer.release(std::chrono::steady_clock::now()))
      hand_on(std::move(held));
  };
  // What is still held goes on before the reader ends.
  const auto ending = [&](bool result) {
    hand_on_held();
    return result;
  };
  std::string line;
  for (;;) {
    if (const auto deadline = coalescer.deadline()) {
      // A failed wait is the read's to report.
      if (const auto ready = reader.wait(*deadline); ready && !*ready) {
        hand_on_held();
        continue;
      }
    }
    const auto read = reader.read_line(line, context.max_line_bytes + 1);
    if (!read && read.error() == fd_io::kWoken) return ending(false);
    if (!read) {
      context.log->record("stdout read failed: " +
                          std::string(harness_diagnostics::Failure::os(read.error()).kind()));
      return ending(true);
    }
    if (!*read) return ending(true);
    context.spoken->store(true);
    if (line.size() > context.max_line_bytes) {
      context.log->record("stdout: oversized line omitted");
      if (line.back() != '\n') {
        if (const auto skipped = reader.skip_line(); !skipped)
          return ending(skipped.error() != fd_io::kWoken);
      }
      continue;
    }
    std::optional<Json> event = read_event_line(line);
    if (!event) {
      if (const auto pong = pong_number(line)) {
        context.ping->answered(*pong);
        continue;
      }
      std::string shown = text::decode_lossy(line);
      while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n'))
        shown.pop_back();
      const std::lock_guard lock(context.log->mutex);
      context.log->log.record_preview("stdout: invalid event: " + shown, 200);
      continue;
    }
    for (Json& ready : coalescer.take(std::move(*event), std::chrono::steady_clock::now()))
      hand_on(std::move(ready));
  }
}

void HarnessManager::handle_event(Json event, const ReaderContext& context) {
  // The event's trace rows are written once what it asks for has gone out.
  const TraceFlush flush{*this};
  struct Accepted {
    Json record;
    bool host_mode = false;
    Json host_context;  // of a request for the host executor, or null
  };
  // One pass of the host: the record, and what the routing below reads of its session.
  std::optional<Accepted> accepted =
      with_host_unwritten([&](harness_host::HarnessHost& host) -> std::optional<Accepted> {
        std::optional<Json> record = host.event(std::move(event), context.epoch);
        if (!record) return std::nullopt;
        Accepted taken{.record = std::move(*record)};
        const std::string session_id =
            json_policy::optional_text(member_or_null(taken.record, "sessionId")).value_or("");
        taken.host_mode = host.host_mode(session_id);
        const std::string type =
            json_policy::optional_text(member_or_null(taken.record, "type")).value_or("");
        if (taken.host_mode && for_host_executor(type, member_or_null(taken.record, "payload")))
          taken.host_context = host.context(session_id).value_or(Json());
        return taken;
      });
  if (!accepted) return;
  const Json& record = accepted->record;
  const std::string type = json_policy::optional_text(member_or_null(record, "type")).value_or("");
  const std::string session_id = json_policy::optional_text(member_or_null(record, "sessionId")).value_or("");
  report_start_latency(record);

  if (type == "turn.completed" || type == "error") {
    const std::lock_guard lock(active_turns_mutex_);
    const auto found = active_turns_.find(session_id);
    if (found != active_turns_.end() &&
        (!record.contains("runId") || text_equals(member_or_null(record, "runId"), found->second)))
      active_turns_.erase(found);
  }

  const bool host_mode = accepted->host_mode;
  const Json& payload = member_or_null(record, "payload");
  // A session whose tools run in the interface gets every event.
  if (host_mode && type == "host.control.cancel") {
    const std::string control_id =
        json_policy::optional_text(member_or_null(payload, "controlId")).value_or("");
    with_host([&](harness_host::HarnessHost& host) {
      if (const auto run_id = host.cancel_control(session_id, control_id))
        run_registry::RUN_REGISTRY().cancel(*run_id);
    });
    context.emitter(host_activity(record));
  } else if (host_mode && type == "session.state") {
    // Not answered, retried or logged when it cannot be sent.
    [[maybe_unused]] const Status acknowledged =
        send(Json{{"type", "session.state.ack"},
                  {"sessionId", member_or_null(record, "sessionId")},
                  {"generation", member_or_null(record, "generation")},
                  {"revision", member_or_null(payload, "revision")}});
    context.emitter(host_activity(record));
  } else if (host_mode && for_host_executor(type, payload)) {
    std::optional<HostExecutor> executor;
    {
      const std::lock_guard lock(executor_mutex_);
      executor = executor_;
    }
    // The activity goes first: the request's own events follow it.
    context.emitter(host_activity(record));
    const HostReply reply(shared_from_this(), record);
    if (!executor) return reply(fail("Host executor unavailable"));
    // The executor starts the request here and answers it later, so a long
    // tool call never holds up the next event.
    try {
      (*executor)(record, accepted->host_context, reply);
    } catch (...) {
      reply.escaped();
    }
  } else {
    context.emitter(record);
  }
}

void HarnessManager::report_start_latency(const Json& record) {
  const Json& type = member_or_null(record, "type");
  if (!text_equals(type, "session.ready") && !text_equals(type, "error")) return;
  const std::string session_id = json_policy::optional_text(member_or_null(record, "sessionId")).value_or("");
  const std::lock_guard lock(start_latency_mutex_);
  const auto found = start_latency_.find(session_id);
  if (found == start_latency_.end()) return;
  const auto [started, sent_at_ms] = found->second;
  start_latency_.erase(found);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  const std::uint64_t now = harness_host::now_ms();
  const std::uint64_t since_send = sent_at_ms ? (now > *sent_at_ms ? now - *sent_at_ms : 0) : ms;
  // Keys in byte order: "ms", "phase", "sinceSendMs".
  const std::string line =
      "CORVI_PERF_TURN " +
      json_policy::canonical(
          Json{{"ms", ms},
               {"phase", text_equals(type, "session.ready") ? "host.ready" : "host.start-error"},
               {"sinceSendMs", since_send}});
  logging::line(line);
  log_->record(line);
}

}  // namespace harness_sidecar
