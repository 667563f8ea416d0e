#pragma once
// The session host: the native side's exact record of every harness session.
// Every command written to the sidecar and every event it sends passes through
// here: generations, claims and revisions are checked; the requests the sidecar
// waits for are kept with their deadlines and outcomes; records for the
// interface are numbered and kept in a bounded, redacted replay; and each
// session's trace is written.
//
// The host has no lock, thread or timer of its own. Its owner keeps it behind
// one mutex and holds that mutex for every call; time enters as the wall clock
// read at the start of an operation. The host writes no file itself: its owner
// takes the trace rows it recorded and writes them after letting go.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "harness/harness_trace.h"

namespace harness_host {

// The wall clock in Unix milliseconds; 0 before the epoch.
std::uint64_t now_ms();

// Redacts a value in place: members named "authorizationToken",
// "authorization", "sessionToken" or "refreshToken" become "[redacted]", and
// inline images (texts beginning "data:image/") become "[image omitted]".
void sanitize(Json& value);

enum class RequestStatus : std::uint8_t { Pending, AwaitingAnswer, Claimed, Committing, Done, Cancelled };

std::string_view status_name(RequestStatus status);

// One thing the sidecar waits for: a host or client tool, a question, a plan
// approval or a media job.
struct Request {
  std::string request_id;  // the sidecar's tool call id
  std::optional<std::string> tool_use_id;
  std::string tool_name;
  std::string phase = "execute";
  std::optional<std::string> target;  // "client", "core", "runtime", "server"
  bool native_commit = false;         // the host committed the outcome itself
  std::optional<std::string> job_id;
  Json progress;  // the last media progress record, or null
  std::vector<std::string> attachment_ids;
  Json arguments;  // null when the invocation had none
  std::optional<std::uint64_t> plan_revision;
  RequestStatus status = RequestStatus::Pending;
  std::uint64_t deadline_at = 0;  // Unix ms from which on the request expires
  std::string cancellation_run_id;
  std::optional<std::string> billing_turn_id;
  std::optional<std::string> run_id;
  bool background = false;  // outlives turn ends, turn cancels and restarts
  std::uint64_t claim_epoch = 0;
  std::optional<std::string> client_instance_id;
  Json question;  // null when none
  std::optional<std::string> outcome;

  // Kept in memory only.
  std::optional<Json> committed_result;
  bool completion_seen = false;

  static bool terminal(RequestStatus status) {
    return status == RequestStatus::Done || status == RequestStatus::Cancelled;
  }
  bool terminal() const { return terminal(status); }
  // Moves an open request to `status` with `outcome`; a terminal one stays as it is.
  void settle(RequestStatus status, std::string_view outcome);
  // The 21 keys the interface sees, in their fixed order.
  Json to_json() const;
};

enum class SessionStatus : std::uint8_t { None, Idle, Running, Completed, Failed, Cancelled, Closed };

std::string_view status_name(SessionStatus status);

// A kept, redacted record. The plain queue and the keyed store share one
// when they keep the same record; it is changed only by its one holder.
using KeptRecord = std::shared_ptr<Json>;

// One kept copy of a replay record and its size in bytes of compact JSON.
struct ReplayEntry {
  KeptRecord record;
  std::size_t size = 0;
};

// The latest record under one replacement key.
struct KeyedEntry {
  // For a message folded from streamed pieces, its latest piece's record.
  KeptRecord record;
  std::size_t size = 0;  // of value()
  std::uint64_t sequence = 0;
  // The text of a message folded from pieces, kept beside its piece's record.
  std::optional<std::string> folded;
  // Size of the JSON literal of the folded text when that is well-formed, so
  // the next piece extends it without measuring it again.
  std::optional<std::size_t> text_size;

  // The record as it is replayed: a folded message is its latest piece's
  // record as an "assistant.message" whose payload's "text" is the folded text.
  Json value() const;
};

struct Session {
  harness_trace::Trace trace;
  SessionStatus status = SessionStatus::None;
  std::string tool_execution;  // "host", "webview", or empty before the first start
  std::deque<std::string> seen_controls;
  std::unordered_set<std::string> seen_control_set;
  std::deque<std::string> request_order;
  std::deque<ReplayEntry> replay;
  std::optional<std::string> sdk_session_id;
  std::optional<std::string> last_run_id;
  Json context;  // the stored "session.start" config, null before the first start
  Json state;    // the last accepted "session.state" payload, or null
  std::optional<Json> active_turn;
  std::map<std::string, Json, std::less<>> controls;
  std::unordered_map<std::string, Request> requests;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::map<std::string, KeyedEntry, std::less<>> keyed;
  std::map<std::uint64_t, std::string> keyed_by_sequence;  // the keys, least recently stored first
  std::size_t keyed_bytes = 0;
  std::size_t replay_bytes = 0;
  bool truncated = false;
  // No open request is due before this time (a bound, not always the exact minimum).
  std::uint64_t next_deadline = 0;

  Request* request(std::string_view id);
  // Sets a request's deadline; every deadline goes through here so that expiry
  // can skip its scan until the earliest one is due.
  void set_deadline(Request& request, std::uint64_t deadline_at);

  // Settles overdue requests and drops lapsed controls.
  void expire(std::uint64_t now);
  // Ends the open turn, its requests (all of them when `closing`) and controls;
  // returns the run ids to cancel.
  std::vector<std::string> cancel(bool closing);
  // Stamps a record for the interface with the next host sequence and the
  // generation, keeps redacted copies for the replay, and returns it as stamped.
  Json push(Json event);

  // Remembers an accepted control id, forgetting the oldest beyond the bound.
  void remember_control(const std::string& control_id);
  // Drops the oldest terminal requests while more than the bound are kept.
  void trim_requests();
};

// Bounds of the replay, each structure on its own.
inline constexpr std::size_t kMaxReplayRecords = 500;
inline constexpr std::size_t kMaxReplayBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxRequests = 500;
inline constexpr std::size_t kMaxSeenControls = 500;

class HarnessHost {
 public:
  struct Config {
    std::function<std::uint64_t()> clock = now_ms;
    std::uint64_t request_deadline_ms = 120'000;      // a tool invocation without its own deadline
    std::uint64_t question_deadline_ms = 86'400'000;  // a question to the user
    std::uint64_t refresh_deadline_ms = 15'000;       // an authentication refresh control
  };

  HarnessHost() : HarnessHost(Config{}) {}
  explicit HarnessHost(Config config);

  // ---- sessions and processes
  const Session* session(std::string_view id) const;
  Session* session(std::string_view id);
  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t next_generation() const { return next_generation_; }
  // A new sidecar process: raises the epoch and gives every session a new
  // generation. Returns the new epoch.
  std::uint64_t advance_epoch();
  void set_trace_root(std::optional<std::filesystem::path> root) { trace_root_ = std::move(root); }
  const std::optional<std::filesystem::path>& trace_root() const { return trace_root_; }

  // ---- lifecycle
  std::vector<std::string> cancel(std::string_view session_id, bool closing);
  std::vector<std::string> cancel_all();
  std::optional<std::string> cancel_control(std::string_view session_id, std::string_view control_id);
  std::optional<Json> context(std::string_view session_id) const;
  bool host_mode(std::string_view session_id) const;

  // ---- inbound sidecar events
  // The stamped record for the interface, or nothing when the event is dropped.
  std::optional<Json> event(Json event, std::uint64_t epoch);
  Result<Json> server_event(const Json& event);
  // The turn's end when its sidecar is gone: it exited, or it hung and was stopped.
  std::optional<Json> failure_event(std::string_view session_id, std::string_view run_id, bool hung = false);
  Result<Json> media_update(std::string_view session_id, std::string_view request_id, const Json& update);
  Result<Json> refresh_control(const Json& event, std::string_view control_id);
  Result<Json> rasterize(std::string_view session_id, std::string_view request_id, Json input);

  // ---- outbound commands
  // Sends a command as the sidecar channel does: rebases a background request's
  // generation, checks the generation, cancels a closing session's open work,
  // lets the host decide, and when it decides to send, calls `write` (true when
  // the whole command went out) and settles by its outcome. Gives the decision
  // (false: nothing to write, and that is success) or the refusal.
  Result<bool> send(Json command, const std::function<bool(const Json&)>& write);
  void rebase_background(Json& command) const;
  Status validate_generation(const Json& command) const;
  // Whether to write the command, or a refusal.
  Result<bool> before_send(Json& command);
  void after_send(const Json& command, bool written);

  // ---- client request protocol
  Result<Json> claim(std::string_view session_id, std::uint64_t generation, std::string_view request_id,
                     std::string_view client_instance_id);
  Status committing(std::string_view session_id, std::uint64_t generation, std::string_view request_id,
                    std::uint64_t claim_epoch);
  Result<std::string> dock_commit(std::string_view session_id, std::uint64_t generation,
                                  std::string_view request_id, std::uint64_t claim_epoch);
  Result<Json> progress(std::string_view session_id, std::uint64_t generation, std::string_view request_id,
                        std::uint64_t claim_epoch, const Json& event);
  Result<Json> client_result(std::string_view session_id, std::uint64_t generation,
                             std::string_view request_id, std::uint64_t claim_epoch, std::string_view phase,
                             Json output);
  Status rasterized(std::string_view session_id, std::uint64_t generation, std::string_view request_id,
                    std::uint64_t claim_epoch);
  Result<Json> abandon_client(std::string_view session_id, std::uint64_t generation,
                              std::string_view request_id);
  Status waiting(std::string_view session_id, std::optional<std::uint64_t> generation,
                 std::string_view request_id, Json question);
  Status approval_presentation(std::string_view session_id, std::uint64_t generation,
                               std::string_view request_id, std::uint64_t claim_epoch,
                               const Json& presentation);

  // ---- snapshot and trace export
  std::optional<Json> snapshot(std::string_view session_id);
  Result<Json> export_trace(std::string_view session_id) const;
  // Every session's rows recorded since the last call, in the order they were
  // recorded within each session, for harness_trace::append.
  std::vector<harness_trace::PendingRow> take_trace_rows();

 private:
  std::uint64_t now() const { return config_.clock(); }
  // Creates the session when new, then starts it afresh under a new generation.
  Session& reinitialize(const std::string& session_id);

  Config config_;
  std::optional<std::filesystem::path> trace_root_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::uint64_t next_generation_ = 0;
  std::uint64_t epoch_ = 0;
};

}  // namespace harness_host
