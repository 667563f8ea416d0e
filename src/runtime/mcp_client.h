#pragma once
// The Corvi Runtime child spoken to as a JSON-RPC 2.0 server over its standard
// streams: one JSON object per line on stdin and stdout, free text on stderr.
// Requests are matched to answers by id; the connection closes once, with a
// reason that every waiter receives.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/channels.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "common/supervised_child.h"
#include "common/unique_fd.h"

namespace mcp_client {

// One child process to start.
using LaunchSpec = supervised_child::Launch;

// The failure of one exchange with the child.
struct RpcError {
  enum class Kind {
    Server,       // the answer carried an "error" member
    Unavailable,  // closed, never running, dropped, or not answered in time
    Transport,    // the message could not be encoded or written
  };

  Kind kind = Kind::Unavailable;
  std::int64_t code = 0;     // Server only
  std::string text;          // the server's message, or the whole text
  std::optional<Json> data;  // Server only

  static RpcError server(std::int64_t code, std::string message, std::optional<Json> data);
  static RpcError unavailable(std::string text);
  static RpcError transport(std::string text);

  // The text for people: the text itself, or for a server error
  // "Corvi Runtime returned JSON-RPC error {code}: {message}".
  std::string message() const;
};

using RpcResult = std::expected<Json, RpcError>;
// The answer slot of one request.
using Reply = oneshot::Receiver<RpcResult>;
// Takes the answer of one started request: called once, on the thread that
// ends it (the stdout reader on the answer, or the one that closes the
// connection), with no lock of the connection held; never called for a
// request that was forgotten.
using AnswerHandler = std::move_only_function<void(RpcResult)>;
// The runtime's tools as it listed them; shared, never changed.
using ToolList = std::shared_ptr<const std::vector<Json>>;

// One line of the child's stdout, read: what it is and what it asks of us.
struct InboundLine {
  enum class Kind {
    Ignored,       // blank, not an object, or nothing we act on
    NotJson,       // not one JSON value; `log` says so
    Request,       // a request of the child; `reply` answers it
    Notification,  // a "notifications/message"; `log` carries it
    Answer,        // the answer to our request `id`
  };
  Kind kind = Kind::Ignored;
  std::string log;      // NotJson, Notification: the line for standard error
  Json reply;           // Request
  std::int64_t id = 0;  // Answer
  RpcResult answer;     // Answer
};

// Reads one stdout line (its line feed may be there), ASCII white space
// around it ignored.
InboundLine read_inbound_line(std::string_view line);

struct ConnectionConfig {
  // After a kill request, how long the child may take to exit before SIGKILL.
  std::chrono::milliseconds kill_grace{1500};
  // One line on stdout or stderr, line feed included.
  std::size_t max_line_bytes = std::size_t{64} << 20;
  // The part of one stderr line that is read and echoed; the rest is skipped
  // unread, so a runaway line costs neither memory nor the log.
  std::size_t max_echo_bytes = std::size_t{16} << 10;
  // How long a message that is not a request may wait for the child to take it.
  std::chrono::milliseconds write_timeout{10000};
  // Answers to the child's own requests waiting to be written; a child that
  // asks more than this without reading its answers is cut off.
  std::size_t max_queued_replies = 1024;
  // Where the lines for the application's standard error go.
  std::function<void(std::string_view line)> log;
};

class McpConnection : public std::enable_shared_from_this<McpConnection> {
 public:
  // Starts the child with piped standard streams, the connection's threads
  // that read its stdout and stderr, and one that watches its exit. The child
  // stays in our process group.
  static Result<std::shared_ptr<McpConnection>> spawn(const LaunchSpec& spec, ConnectionConfig config = {});

  // Dropping the last reference requests the kill and stops the readers.
  ~McpConnection();
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;

  std::optional<std::uint32_t> pid() const noexcept { return pid_; }
  std::chrono::steady_clock::time_point started_at() const noexcept { return started_at_; }

  // Draws a fresh id, writes the request and waits for its answer. The time
  // limit covers the write and the wait; when it runs out the child is told
  // with "notifications/cancelled".
  RpcResult request(std::string_view method, Json params, std::chrono::steady_clock::duration timeout);
  // The next request id (1 for the first request of a connection).
  std::int64_t next_request_id() noexcept { return next_id_.fetch_add(1); }
  // Registers `id` and writes the request by `deadline` (none: the write
  // timeout); the caller waits on the reply.
  std::expected<Reply, RpcError> send_request(
      std::int64_t id, std::string_view method, Json params,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Registers `id` with `on_answer` and writes the request by `deadline`. On
  // success `on_answer` is called exactly once, unless `id` is forgotten
  // first; a failed write drops it uncalled and gives the failure.
  std::expected<void, RpcError> start_request(std::int64_t id, std::string_view method, Json params,
                                              std::chrono::steady_clock::time_point deadline,
                                              AnswerHandler on_answer);
  // As start_request, but only when the request goes out now: with another
  // writer busy, no room in the pipe or a line longer than the pipe takes in
  // one write, nothing is registered or written and the answer is false.
  std::expected<bool, RpcError> start_request_now(std::int64_t id, std::string_view method, Json params,
                                                  AnswerHandler on_answer);
  // Writes a notification; null params are left out.
  std::expected<void, RpcError> notify(std::string_view method, Json params);
  // Writes one message as one line; lines of concurrent writers never mix. A
  // child that does not take the line by `deadline` (none: the write timeout)
  // fails the write, and closes the connection when part of the line went out.
  std::expected<void, RpcError> write_message(
      const Json& value, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Drops the reply slot of `id`; a later answer is ignored.
  void forget(std::int64_t id);

  // The MCP handshake: "initialize", then "notifications/initialized".
  std::expected<void, RpcError> initialize(std::string_view client_version,
                                           std::chrono::steady_clock::duration timeout);
  // The whole tool list, asked for page by page once per connection; later
  // calls answer from the cache. Concurrent first calls make one listing.
  std::expected<ToolList, RpcError> list_tools(std::chrono::steady_clock::duration page_timeout);
  // The cached tool list, without waiting: none while a listing runs.
  std::optional<ToolList> cached_tools() const;

  bool is_closed() const noexcept;
  // Blocks until the connection is closed.
  void closed() const;
  // True once closed; false when `deadline` passes first.
  bool wait_closed_until(std::chrono::steady_clock::time_point deadline) const;
  std::optional<std::string> close_reason() const;
  // The child's last stderr lines, oldest first.
  std::vector<std::string> recent_stderr() const;
  // The "version" text of the handshake's "serverInfo".
  std::optional<std::string> server_version() const;
  Json server_info() const;
  std::optional<std::string> protocol_version() const;

  // Closes the child's stdin (a write in progress gives up and closes it),
  // then requests the kill; never waits for a writer.
  void shutdown();
  // Closes stdin as shutdown does, waits up to `timeout` for the close,
  // requests the kill, and SIGKILLs a child whose connection is still open,
  // then waits for the connection to close with the child's end (a killed
  // child ends at once; the wait is bounded all the same).
  void shutdown_blocking(std::chrono::steady_clock::duration timeout);
  // The child then has the kill grace to exit before SIGKILL. Only the first
  // call counts.
  void request_kill();
  // How far the child has read its input; none while a writer is at it or
  // once stdin is closed.
  std::optional<supervised_child::InputProgress> input_progress();
  // Closes the connection for `reason`, which every waiting request receives,
  // and kills the child.
  void abandon(const std::string& reason);

  struct Shared;

 private:
  McpConnection(std::shared_ptr<Shared> shared, std::shared_ptr<supervised_child::Child> child);

  // A failed write; `closes` when the connection cannot go on, which the
  // caller does once it holds no lock (a close answers every waiting request);
  // `full` when the deadline passed with nothing of the line written.
  struct WriteFailure {
    RpcError error;
    bool closes = false;
    bool full = false;
  };
  // start_request and start_request_now: no deadline writes only what goes now.
  std::expected<bool, RpcError> start(std::int64_t id, std::string_view method, Json params,
                                      std::optional<std::chrono::steady_clock::time_point> deadline,
                                      AnswerHandler on_answer);
  // Writes one message as write_message does, without closing on a failure.
  std::expected<void, WriteFailure> write_unclosed(const Json& value,
                                                   std::chrono::steady_clock::time_point deadline);
  // Writes one message only when its line goes whole now (false otherwise),
  // without closing on a failure.
  std::expected<bool, WriteFailure> write_now(const Json& value);
  // Writes `line` whole while stdin_mutex_ is held.
  std::expected<void, WriteFailure> write_line(std::string_view line,
                                               std::chrono::steady_clock::time_point deadline);
  // Asks for stdin to close: now when no writer holds it, else by the writer.
  void close_stdin();
  void close_stdin_if_asked();

  friend struct ConnectionThreads;
  // Answers to the child's own requests go out on a pool thread, so the
  // stdout reader never waits for the writer (which may wait for the child).
  void queue_reply(Json reply);
  void write_replies();

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<supervised_child::Child> child_;
  std::optional<std::uint32_t> pid_;
  std::chrono::steady_clock::time_point started_at_;
  std::atomic<std::int64_t> next_id_{1};

  std::mutex stdin_mutex_;  // held from the start of a line's write to its end, and to close stdin
  std::atomic<bool> stdin_close_asked_{false};

  CancelToken kill_requested_;

  mutable std::mutex handshake_mutex_;
  Json server_info_;
  std::optional<std::string> protocol_version_;

  mutable std::mutex tools_mutex_;  // held for a whole listing
  std::optional<ToolList> tools_;

  std::mutex replies_mutex_;
  std::deque<Json> replies_;
  bool replying_ = false;

  // The stdout and stderr readers, woken and joined by the drop.
  supervised_child::Readers readers_;
};

}  // namespace mcp_client
