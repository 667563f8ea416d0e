/*
 * Talks JSON-RPC with a child process, one JSON message per line: requests go out on its stdin and
 * answers come back on its stdout. A request is entered in a table under its id before it is
 * written; the stdout reader later takes the entry out and runs its handler. A second thread logs
 * stderr and a third waits for the child's exit. State that must outlive the connection object
 * sits in Shared, and the connection closes once, through Shared::close, which fails every request
 * still waiting. After spawn, initialize has to run before other requests, as the protocol
 * demands.
 */
#include "runtime/mcp_client.h"

#include <limits.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "common/clock.h"
#include "common/fd_io.h"
#include "common/log.h"
#include "common/subprocess.h"
#include "common/text.h"
#include "common/thread_pool.h"

namespace mcp_client {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Together with the next limit this bounds the kept stderr at 40 times 2000, or 80000 characters.
constexpr std::size_t kStderrTailLines = 40;
constexpr std::size_t kStderrLineChars = 2000;
// Ends a tool listing whose server keeps handing out cursors.
constexpr int kMaxToolPages = 50;
constexpr std::string_view kProtocolVersion = "2025-06-18";
// How long a shutdown waits for a child it killed to end.
constexpr std::chrono::seconds kReapWait{5};

// A read of the next line into `line`: false at the end of the stream. A
// line longer than `max` bytes is refused.
Result<bool> checked_line(const std::expected<bool, int>& read, const std::string& line, std::size_t max) {
  // read_stdout sorts out the woken case before calling this, so an error here is a real read
  // failure.
  if (!read) return fail(errno_text(read.error()));
  // A full buffer counts as a whole line only when its last byte is the newline. With a max of 10,
  // nine characters and a newline pass, while ten characters without one are refused.
  if (*read && line.size() == max && line.back() != '\n')
    return fail("Corvi Runtime sent an oversized message");
  return *read;
}

// Without ASCII white space (blank, tab, line feed, form feed, carriage return) at either end.
std::string_view strip(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\n\f\r";
  const std::size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // For two blanks, "{}" and a carriage return, first is 2 and the last kept position is 3, so the
  // length is 3 - 2 + 1 = 2.
  return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
}

// "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" when one was.
std::string status_text(const subprocess::ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  // Gives the short name without its prefix, such as "KILL" for 9, and null for a signal that has
  // none; then just the number is shown.
  const char* name = ::sigabbrev_np(status.signal);
  std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", status.signal, name)
                                     : fmt::format("signal: {}", status.signal);
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

// The JSON library counts unsigned numbers as integers too, so both kinds are told apart before
// reading. 9223372036854775807 still fits; one more, a fraction or a text gives nothing.
std::optional<std::int64_t> as_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t{INT64_MAX})
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

// The answer an answer message carries; its result is moved out.
RpcResult answer_of(Json& message) {
  // An error member decides the outcome, even beside a result. One that is not an object keeps the
  // defaults: -32603, the JSON-RPC code for an internal error, and "unknown error".
  if (const auto error = message.find("error"); error != message.end()) {
    std::int64_t code = -32603;
    std::string text = "unknown error";
    std::optional<Json> data;
    if (error->is_object()) {
      if (const auto c = error->find("code"); c != error->end()) code = as_int64(*c).value_or(-32603);
      if (const auto m = error->find("message"); m != error->end() && m->is_string())
        text = m->get<std::string>();
      if (const auto d = error->find("data"); d != error->end()) data = *d;
    }
    return std::unexpected(RpcError::server(code, std::move(text), std::move(data)));
  }
  const auto result = message.find("result");
  // An answer with neither member counts as a success with a null result.
  return result != message.end() ? std::move(*result) : Json();
}

}  // namespace

// Only sorts the line and prepares what is to be logged, sent or delivered; it touches no
// connection, and read_stdout acts on the outcome. Lines that need no action come back with the
// kind they were created with.
InboundLine read_inbound_line(std::string_view line) {
  InboundLine inbound;
  const std::string_view stripped = strip(line);
  if (stripped.empty()) return inbound;
  Result<Json> parsed = json_policy::parse(stripped);
  if (!parsed) {
    inbound.kind = InboundLine::Kind::NotJson;
    // Logs the size and the parse error in place of the line itself, which may be long.
    inbound.log = json_policy::canonical({{"bytes", stripped.size()},
                                          {"error", parsed.error()},
                                          {"event", "runtime.stdout.non_json"},
                                          {"source", "corvi-desktop"}});
    return inbound;
  }
  Json& message = *parsed;
  if (!message.is_object()) return inbound;
  const auto method_member = message.find("method");
  const std::string* method = method_member != message.end() && method_member->is_string()
                                  ? &method_member->get_ref<const std::string&>()
                                  : nullptr;
  const auto id = message.find("id");
  // An id of null counts as no id, so a message with a method and a null id is taken as a
  // notification.
  const bool has_id = id != message.end() && !id->is_null();

  // The two members decide the kind: method and id make a request, a method alone a notification,
  // an id alone an answer. A message with neither is ignored.
  if (method != nullptr && has_id) {
    // A request from the child: only "ping" is served.
    inbound.kind = InboundLine::Kind::Request;
    // The id goes back exactly as it came, text or number, since the child matches the reply by
    // it. Code -32601 is the JSON-RPC code for an unknown method.
    inbound.reply =
        *method == "ping"
            ? Json{{"id", *id}, {"jsonrpc", "2.0"}, {"result", Json::object()}}
            : Json{
                  {"error",
                   {{"code", -32601}, {"message", fmt::format("Corvi Desktop does not handle {}", *method)}}},
                  {"id", *id},
                  {"jsonrpc", "2.0"}};
  } else if (method != nullptr) {
    // Other notifications are dropped without a log line.
    if (*method != "notifications/message") return inbound;
    const auto params = message.find("params");
    inbound.kind = InboundLine::Kind::Notification;
    inbound.log = json_policy::canonical({{"event", "notification"},
                                          {"params", params != message.end() ? *params : Json()},
                                          {"source", "corvi-runtime"}});
  } else if (has_id) {
    // Requests are sent under 64-bit integer ids, so an answer with a text or fractional id can't
    // belong to one of them.
    const auto number = id->is_number_integer() ? as_int64(*id) : std::nullopt;
    if (!number) return inbound;
    inbound.kind = InboundLine::Kind::Answer;
    inbound.id = *number;
    inbound.answer = answer_of(message);
  }
  return inbound;
}

RpcError RpcError::server(std::int64_t code, std::string message, std::optional<Json> data) {
  return {Kind::Server, code, std::move(message), std::move(data)};
}

// Unavailable and transport errors carry code 0 and no data; only a server error has a code of
// meaning.
RpcError RpcError::unavailable(std::string text) {
  return {Kind::Unavailable, 0, std::move(text), std::nullopt};
}

RpcError RpcError::transport(std::string text) {
  return {Kind::Transport, 0, std::move(text), std::nullopt};
}

// Only a server error is given a prefix, for example "Corvi Runtime returned JSON-RPC error
// -32601: unknown tool". The other kinds already hold a full sentence.
std::string RpcError::message() const {
  if (kind == Kind::Server) return fmt::format("Corvi Runtime returned JSON-RPC error {}: {}", code, text);
  return text;
}

// Held jointly by the connection, its readers and the waiter, so that a thread still running after
// the connection is gone has valid state to work on. It holds no reference back to the connection,
// which would keep both alive.
struct McpConnection::Shared {
  explicit Shared(ConnectionConfig config) : config(std::move(config)) {}

  void log(std::string_view line) const { config.log ? config.log(line) : logging::line(line); }

  // Wakes every writer waiting for the child to take its line, for good: the
  // connection closed or stdin is to close.
  void wake_writers() const {
    // An eventfd takes eight-byte writes and stays readable while its counter is above zero. It is
    // non-blocking, so this call can't hang on a full counter.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
  }

  // The only way the connection closes; the first reason wins and every
  // waiting request receives it.
  void close(const std::string& reason) {
    // The flag goes up before the table is emptied. A start that takes the table's lock afterwards
    // sees it and refuses, and one that came earlier left an entry for the swap below to find.
    if (is_closed.exchange(true)) return;
    {
      // This lock is released before the table's lock is taken. start takes the reason lock while
      // holding the table's, so nesting them the other way here could deadlock.
      std::lock_guard lock(reason_mutex);
      close_reason = reason;
    }
    // The handlers are moved out and run without the lock, because one may call back into the
    // connection and need the same table.
    std::unordered_map<std::int64_t, AnswerHandler> taken;
    {
      std::lock_guard lock(pending_mutex);
      taken.swap(pending);
    }
    for (auto& [id, handler] : taken)
      handler(std::unexpected(RpcError::unavailable(reason)));
    // Raised after the reason is stored and the taken handlers have run, so whoever waits for the
    // close finds both done.
    closed_signal.cancel();
    wake_writers();
  }

  // Hands an answer to the request waiting under `id`, if one is.
  void answer(std::int64_t id, RpcResult result) {
    // The entry is removed under the lock and run outside it. Whichever of answer, close and
    // forget takes it first is the one that has it, so a handler runs at most once; an answer that
    // comes after a timeout finds nothing and is dropped.
    AnswerHandler handler;
    {
      std::lock_guard lock(pending_mutex);
      if (auto entry = pending.find(id); entry != pending.end()) {
        handler = std::move(entry->second);
        pending.erase(entry);
      }
    }
    if (handler) handler(std::move(result));
  }

  const ConnectionConfig config;
  UniqueFd wake;  // an eventfd, readable once writers are to give up

  std::mutex pending_mutex;
  // Keyed by request id. An entry leaves through an answer, the close or forget.
  std::unordered_map<std::int64_t, AnswerHandler> pending;

  // Goes from false to true once and is not reset; a new child needs a new connection.
  std::atomic<bool> is_closed{false};
  mutable std::mutex reason_mutex;
  std::optional<std::string> close_reason;
  CancelToken closed_signal;  // set by the close, waking every waiter

  mutable std::mutex stderr_mutex;
  // Oldest line first, at most kStderrTailLines of them, each shortened.
  std::deque<std::string> stderr_tail;
};

// The three threads of a connection: stdout reader, stderr reader, waiter.
struct ConnectionThreads {
  using Shared = McpConnection::Shared;

  // Holds the connection only weakly, since a strong reference in its own reader would keep it
  // from ever being dropped.
  static void read_stdout(const std::shared_ptr<Shared>& shared, const std::weak_ptr<McpConnection>& self,
                          fd_io::LineReader& reader) {
    std::string line;
    while (true) {
      const auto read = reader.read_line(line, shared->config.max_line_bytes);
      // Woken: the connection is gone, and its waiter reports the child's end.
      if (!read && read.error() == fd_io::kWoken) return;
      const Result<bool> more = checked_line(read, line, shared->config.max_line_bytes);
      // After a failed or oversized read the place in the stream can't be trusted, so the
      // connection closes and the waiting requests fail at once instead of timing out.
      if (!more) return shared->close(fmt::format("Corvi Runtime stdout failed: {}", more.error()));
      if (!*more) return shared->close("Corvi Runtime closed its stdout.");
      InboundLine inbound = read_inbound_line(line);
      switch (inbound.kind) {
        case InboundLine::Kind::Ignored:
          break;
        case InboundLine::Kind::NotJson:
        case InboundLine::Kind::Notification:
          shared->log(inbound.log);
          break;
        case InboundLine::Kind::Request:
          // The lock gives a short strong reference. If the other owners let go meanwhile, the
          // connection is destroyed on this thread. With the connection already gone, the request
          // gets no reply.
          if (const auto connection = self.lock()) connection->queue_reply(std::move(inbound.reply));
          break;
        case InboundLine::Kind::Answer:
          // The request's handler runs right here, so one that blocks holds back the lines behind
          // it.
          shared->answer(inbound.id, std::move(inbound.answer));
          break;
      }
    }
  }

  static void read_stderr(const std::shared_ptr<Shared>& shared, fd_io::LineReader& reader) {
    std::string raw;
    while (true) {
      const std::size_t max = shared->config.max_echo_bytes;
      const auto read = reader.read_line(raw, max);
      // The end of stderr, or a failure on it, ends only this thread; the connection stays open,
      // as requests don't depend on it.
      if (!read || !*read) return;
      // Where stdout refuses an overlong line, stderr keeps its start, skips the rest and marks
      // the log line as cut.
      const bool cut = raw.size() == max && raw.back() != '\n';
      if (cut) {
        if (!reader.skip_line()) return;
        raw.resize(text::floor_char_boundary(raw, max));
      }
      const std::string line = text::decode_lossy(strip(raw));
      if (line.empty()) continue;
      shared->log(fmt::format("[corvi-runtime] {}{}", line, cut ? " [line cut]" : ""));
      std::lock_guard lock(shared->stderr_mutex);
      if (shared->stderr_tail.size() == kStderrTailLines) shared->stderr_tail.pop_front();
      // The log got the line in full above; only the kept tail is shortened.
      shared->stderr_tail.emplace_back(text::first_chars(line, kStderrLineChars));
    }
  }

  // Waits for the child's exit or the kill request. After a kill request the
  // child has the kill grace, then gets SIGKILL through its handle.
  static void wait(std::shared_ptr<Shared> shared, std::shared_ptr<supervised_child::Child> runtime,
                   CancelToken kill) {
    subprocess::Child& child = runtime->process();
    auto exited = child.wait_until(SteadyClock::time_point::max(), &kill);
    // A wait has three outcomes: an error, an exit status, or an empty value when it ended without
    // an exit. There is no deadline here, so empty means that the kill was requested.
    if (exited && !*exited) {
      // Gives the child time to end by itself, for instance because its stdin was closed.
      exited = child.wait_until(deadline_after(shared->config.kill_grace));
      if (exited && !*exited) {
        [[maybe_unused]] const Status killed = child.kill();  // a failure shows in the wait below
        // No time limit: SIGKILL can't be caught or ignored, and the child has to be reaped.
        auto status = child.wait();
        exited =
            status ? Result<std::optional<subprocess::ExitStatus>>(*status) : std::unexpected(status.error());
      }
    }
    if (!exited) return shared->close(fmt::format("Corvi Runtime could not be awaited: {}", exited.error()));
    // Reads for example "Corvi Runtime exited (exit status: 3)." If stdout ended first, that
    // reason is already stored and this call changes nothing.
    shared->close(fmt::format("Corvi Runtime exited ({}).", status_text(**exited)));
  }
};

// pid_ and started_at_ read child_, not the moved-from parameter, so child_ has to be declared
// before them in the class.
McpConnection::McpConnection(std::shared_ptr<Shared> shared, std::shared_ptr<supervised_child::Child> child)
    : shared_(std::move(shared)),
      child_(std::move(child)),
      pid_(static_cast<std::uint32_t>(child_->pid())),
      started_at_(child_->started_at()) {}

// Asks for the kill but does not wait for the child's end: the waiter has its own references to
// the child and to Shared and finishes the job later.
McpConnection::~McpConnection() {
  request_kill();
  // The last reference may go on the stdout reader itself, which then ends on
  // its own once this returns.
  readers_.stop();
}

// Starts the child, then the two readers, then the waiter. What it returns is connected but has
// not shaken hands; initialize does that.
Result<std::shared_ptr<McpConnection>> McpConnection::spawn(const LaunchSpec& spec, ConnectionConfig config) {
  auto started = supervised_child::Child::spawn(spec, /*own_group=*/false);
  if (!started) {
    return failf("failed to start Corvi Runtime ({}): {}", spec.label, started.error().cause);
  }
  // Shared ownership, because the waiter needs the child after the connection is gone.
  std::shared_ptr<supervised_child::Child> child = std::move(*started);
  auto shared = std::make_shared<Shared>(std::move(config));
  shared->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->wake) return failf("failed to set up Corvi Runtime stdin: {}", errno_text(errno));
  std::shared_ptr<McpConnection> connection(new McpConnection(shared, child));
  // The readers are the connection's, stopped with it; the waiter ends with
  // the child, which the connection's drop kills.
  CORVI_TRY_STATUS(
      connection->readers_.start("corvi-rt-out", child->take_stdout(),
                                 [shared, self = std::weak_ptr(connection)](fd_io::LineReader& reader) {
                                   ConnectionThreads::read_stdout(shared, self, reader);
                                 }));
  CORVI_TRY_STATUS(connection->readers_.start(
      "corvi-rt-err", child->take_stderr(),
      [shared](fd_io::LineReader& reader) { ConnectionThreads::read_stderr(shared, reader); }));
  // The waiter captures no connection, only the kill token, so it doesn't keep the connection
  // alive; cancelling the token is how the connection reaches it.
  CORVI_TRY_STATUS(supervised_child::Child::run_beside(
      [shared, child, kill = connection->kill_requested_] { ConnectionThreads::wait(shared, child, kill); }));
  return connection;
}

std::expected<void, RpcError> McpConnection::write_message(const Json& value,
                                                           std::optional<SteadyClock::time_point> deadline) {
  // Writes without closing, so that the close below happens after the stdin lock is released: it
  // runs request handlers, and those may want to write.
  auto written = write_unclosed(value, deadline.value_or(deadline_after(shared_->config.write_timeout)));
  if (written) return {};
  if (written.error().closes) shared_->close(written.error().error.text);
  return std::unexpected(std::move(written.error().error));
}

namespace {

// One message as the line that carries it.
std::expected<std::string, RpcError> encode_line(const Json& value) {
  std::string line;
  line.reserve(128);
  try {
    json_policy::append_canonical(line, value);
  } catch (const std::exception& error) {
    // Nothing has reached the pipe at this point, so a message that can't be encoded leaves the
    // stream intact.
    return std::unexpected(
        RpcError::transport(fmt::format("failed to encode MCP message: {}", error.what())));
  }
  // The newline is what ends a message for the other side; without it the child would go on
  // waiting.
  line.push_back('\n');
  return line;
}

}  // namespace

std::expected<void, McpConnection::WriteFailure> McpConnection::write_unclosed(
    const Json& value, SteadyClock::time_point deadline) {
  // Encoded before the lock is taken, so a large message doesn't hold up other writers.
  auto line = encode_line(value);
  if (!line) return std::unexpected(WriteFailure{std::move(line.error())});
  // Held for the whole line, or two messages could mix within one line.
  std::unique_lock lock(stdin_mutex_);
  auto written = write_line(*line, deadline);
  lock.unlock();
  // A close_stdin that found the lock taken left the work to its holder, so the request is checked
  // after every release.
  close_stdin_if_asked();
  return written;
}

// Never waits. False means that nothing was written, because the line is too long, another writer
// is busy or the pipe is full; an error means that the write failed.
std::expected<bool, McpConnection::WriteFailure> McpConnection::write_now(const Json& value) {
  auto line = encode_line(value);
  if (!line) return std::unexpected(WriteFailure{std::move(line.error())});
  // A pipe takes up to PIPE_BUF bytes whole or not at all, so a line that
  // finds no room leaves nothing half written.
  if (line->size() > PIPE_BUF) return false;
  std::unique_lock lock(stdin_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // A deadline of now lets the write be tried without waiting for room.
  auto written = write_line(*line, SteadyClock::now());
  lock.unlock();
  close_stdin_if_asked();
  if (written) return true;
  if (written.error().full) return false;
  return std::unexpected(std::move(written.error()));
}

// Call it with stdin_mutex_ held. It turns the child's write failures into errors and sets two
// marks: closes, when the connection can't go on, and full, when nothing was written for lack of
// room.
std::expected<void, McpConnection::WriteFailure> McpConnection::write_line(std::string_view line,
                                                                           SteadyClock::time_point deadline) {
  const auto failed = [](std::string text) {
    return std::unexpected(WriteFailure{RpcError::transport(std::move(text)), /*closes=*/true});
  };
  // The wake descriptor and the check of the flag let a writer stuck on a full pipe give up when
  // the connection closes or stdin is to close.
  const auto written =
      child_->write_line(line, deadline, shared_->wake.get(), [&] { return stdin_close_asked_.load(); });
  if (written) return {};
  using Kind = supervised_child::WriteFailure::Kind;
  switch (written.error().kind) {
    case Kind::Woken:
      if (shared_->is_closed) {
        std::lock_guard reason_lock(shared_->reason_mutex);
        // The fallback text covers the short moment in which the flag is up and the reason not yet
        // stored.
        return std::unexpected(
            WriteFailure{RpcError::unavailable(shared_->close_reason.value_or("Corvi Runtime is closed."))});
      }
      [[fallthrough]];  // stdin is to close
    case Kind::GaveUp:
      return std::unexpected(WriteFailure{RpcError::transport("Corvi Runtime stdin is closed.")});
    case Kind::System:
      // An error number of 0 stands for a write that took no bytes, for which errno_text would
      // have nothing useful to say.
      if (written.error().error == 0) return failed("failed to write to Corvi Runtime: wrote zero bytes");
      return failed(fmt::format("failed to write to Corvi Runtime: {}", errno_text(written.error().error)));
    case Kind::TimedOut:
      break;
  }
  constexpr std::string_view kText = "Corvi Runtime did not read its stdin in time.";
  // Half a line would run into the next one: the connection cannot go on.
  if (written.error().partial) return failed(std::string(kText));
  // Nothing of the line went out, so the connection stays open and write_now can report a plain
  // false.
  return std::unexpected(
      WriteFailure{RpcError::unavailable(std::string(kText)), /*closes=*/false, /*full=*/true});
}

void McpConnection::close_stdin() {
  // Set before the wake and before the try for the lock, so a writer that holds the lock now finds
  // the request when it lets go.
  stdin_close_asked_ = true;
  shared_->wake_writers();
  close_stdin_if_asked();
}

void McpConnection::close_stdin_if_asked() {
  // A writer that holds the lock now checks the request once it lets go.
  if (!stdin_close_asked_) return;
  if (std::unique_lock lock(stdin_mutex_, std::try_to_lock); lock.owns_lock()) child_->close_stdin();
}

// Returns once the request is written; the answer arrives through the returned receiver. The
// deadline limits the write alone, and without one the configured write timeout applies.
std::expected<Reply, RpcError> McpConnection::send_request(std::int64_t id, std::string_view method,
                                                           Json params,
                                                           std::optional<SteadyClock::time_point> deadline) {
  auto [sender, receiver] = oneshot::channel<RpcResult>();
  CORVI_TRY_STATUS(start_request(
      id, method, std::move(params), deadline.value_or(deadline_after(shared_->config.write_timeout)),
      [sender = std::move(sender)](RpcResult result) mutable { sender.send(std::move(result)); }));
  return std::move(receiver);
}

std::expected<void, RpcError> McpConnection::start_request(std::int64_t id, std::string_view method,
                                                           Json params, SteadyClock::time_point deadline,
                                                           AnswerHandler on_answer) {
  // With a deadline, start yields either true or an error, so the boolean tells nothing and is
  // dropped.
  CORVI_TRY_STATUS(start(id, method, std::move(params), deadline, std::move(on_answer)));
  return {};
}

// False means not sent: the handler was dropped without being called, so another try needs a new
// one.
std::expected<bool, RpcError> McpConnection::start_request_now(std::int64_t id, std::string_view method,
                                                               Json params, AnswerHandler on_answer) {
  return start(id, method, std::move(params), std::nullopt, std::move(on_answer));
}

// The common path of both forms: enter the handler, write the request, and take the handler back
// if the write did not succeed. With a deadline the write may wait; without one it must fit at
// once.
std::expected<bool, RpcError> McpConnection::start(std::int64_t id, std::string_view method, Json params,
                                                   std::optional<SteadyClock::time_point> deadline,
                                                   AnswerHandler on_answer) {
  {
    // Checked under the table's lock: a close that comes after this check
    // finds the entry and fails it, so no waiter is left behind.
    std::lock_guard lock(shared_->pending_mutex);
    if (shared_->is_closed) {
      // The reason is stored before the table is emptied.
      std::lock_guard reason_lock(shared_->reason_mutex);
      return std::unexpected(
          RpcError::unavailable(shared_->close_reason.value_or("Corvi Runtime is not running.")));
    }
    // Entered before the write, because the child may answer before the write call returns. An id
    // still in use would replace the older handler, whose request would then get no answer, so ids
    // must not repeat among waiting requests.
    shared_->pending.insert_or_assign(id, std::move(on_answer));
  }
  const Json request{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  std::expected<bool, WriteFailure> written = true;
  if (!deadline) {
    written = write_now(request);
  } else if (auto whole = write_unclosed(request, *deadline); !whole) {
    written = std::unexpected(std::move(whole.error()));
  }
  if (written && *written) return true;
  // Taken back before a close could answer it: the caller has the failure.
  forget(id);
  if (written) return false;
  if (written.error().closes) shared_->close(written.error().error.text);
  return std::unexpected(std::move(written.error().error));
}

// Blocks until the answer, the close or the timeout. It must not be called from an answer handler:
// those run on the stdout reader, which would then wait for a line only it can read.
RpcResult McpConnection::request(std::string_view method, Json params, SteadyClock::duration timeout) {
  const std::int64_t id = next_request_id();
  // One deadline covers the write and the wait. With a timeout of 5 s and a write that takes 1 s,
  // 4 s remain for the answer.
  const auto deadline = deadline_after(timeout);
  CORVI_TRY(reply, send_request(id, method, std::move(params), deadline));
  switch (reply.wait_until(deadline)) {
    case WaitStatus::Ready:
      // Ready also covers failures: the result may be the child's error or the reason of a close.
      return *reply.recv();
    case WaitStatus::Closed:
      // The handler was dropped without being called, which closes the channel.
      return std::unexpected(RpcError::unavailable("Corvi Runtime dropped the request."));
    case WaitStatus::TimedOut:
    case WaitStatus::Cancelled:
      break;
  }
  // Taken out first, so an answer that still arrives is ignored. The child is then told to stop;
  // that write has its own timeout, so this call can last longer than the one it was given.
  forget(id);
  [[maybe_unused]] const auto cancelled =
      notify("notifications/cancelled", {{"reason", "timeout"}, {"requestId", id}});
  return std::unexpected(RpcError::unavailable(
      fmt::format("Corvi Runtime did not answer {} within {} ms.", method,
                  std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())));
}

std::expected<void, RpcError> McpConnection::notify(std::string_view method, Json params) {
  Json notification{{"jsonrpc", "2.0"}, {"method", method}};
  // A null stands for no parameters, and the member is left out rather than sent as null.
  if (!params.is_null()) notification["params"] = std::move(params);
  return write_message(notification);
}

// Does nothing for an unknown id. Locals are destroyed in reverse order, so the handler declared
// first outlives the lock, and whatever its destruction sets off can take the lock again.
void McpConnection::forget(std::int64_t id) {
  AnswerHandler dropped;  // dropped outside the lock
  std::lock_guard lock(shared_->pending_mutex);
  if (auto entry = shared_->pending.find(id); entry != shared_->pending.end()) {
    dropped = std::move(entry->second);
    shared_->pending.erase(entry);
  }
}

// Runs on the stdout reader and so only queues. If the reader waited on a full stdin while the
// child waited on a full stdout, neither would move again.
void McpConnection::queue_reply(Json reply) {
  bool overflow = false;
  {
    std::lock_guard lock(replies_mutex_);
    if (shared_->is_closed) return;
    // With a limit of 3, three replies may wait and the next one overflows. The reply being
    // written has already left the queue.
    overflow = replies_.size() >= shared_->config.max_queued_replies;
    if (!overflow) {
      replies_.push_back(std::move(reply));
      // Just one task writes replies at a time, which keeps them in order; if it is already
      // running, it will pick this one up.
      if (std::exchange(replying_, true)) return;
    }
  }
  if (!overflow) {
    // The task holds the connection until the queue is drained, so the connection must be owned by
    // a shared_ptr.
    task_pool().post([self = shared_from_this()] { self->write_replies(); });
    return;
  }
  // A child that asks without reading the answers would grow the queue without end.
  shared_->close(fmt::format("Corvi Runtime sent more than {} requests without reading the answers.",
                             shared_->config.max_queued_replies));
  // The close only fails the waiting requests; the child itself is ended by this.
  request_kill();
}

void McpConnection::write_replies() {
  while (true) {
    Json reply;
    {
      std::lock_guard lock(replies_mutex_);
      // The check for an empty queue and the reset of the mark share one lock with queue_reply. A
      // reply queued just before is seen here, and one queued just after finds the mark down and
      // posts a new task.
      if (replies_.empty() || shared_->is_closed) {
        replies_.clear();
        replying_ = false;
        return;
      }
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    // A failed write is the child's loss: it closed the connection or missed the write timeout.
    [[maybe_unused]] const auto written = write_message(reply);
  }
}

// The protocol's handshake: ask, keep what the server tells about itself, then confirm. If the
// request fails, nothing is stored and no confirmation is sent.
std::expected<void, RpcError> McpConnection::initialize(std::string_view client_version,
                                                        SteadyClock::duration timeout) {
  CORVI_TRY(result, request("initialize",
                            {{"capabilities", Json::object()},
                             {"clientInfo", {{"name", "corvi-desktop"}, {"version", client_version}}},
                             {"protocolVersion", kProtocolVersion}},
                            timeout));
  {
    std::lock_guard lock(handshake_mutex_);
    // A result that is not an object is no failure; it leaves the server info null and the version
    // empty.
    const auto info = result.is_object() ? result.find("serverInfo") : result.end();
    server_info_ = result.is_object() && info != result.end() ? *info : Json();
    // Stored as the server named it and not compared with the version asked for.
    const auto version = result.is_object() ? result.find("protocolVersion") : result.end();
    protocol_version_ = result.is_object() && version != result.end() && version->is_string()
                            ? std::optional(version->get<std::string>())
                            : std::nullopt;
  }
  // Sent after the handshake lock is released, as the write may wait.
  return notify("notifications/initialized", Json());
}

// Fetches the list page by page and keeps it for later calls. The lock is held throughout, so
// callers that come meanwhile wait and share the one result. The timeout counts per page: with 10
// s, 50 slow pages may take about 500 s.
std::expected<ToolList, RpcError> McpConnection::list_tools(SteadyClock::duration page_timeout) {
  std::lock_guard lock(tools_mutex_);
  if (tools_) return *tools_;
  std::vector<Json> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    Json params = cursor ? Json{{"cursor", *cursor}} : Json::object();
    // A failed page returns here without keeping anything, so the next call begins again at the
    // first page.
    CORVI_TRY(result, request("tools/list", std::move(params), page_timeout));
    // An unusable result ends the listing, and the pages gathered so far are kept as the list.
    if (!result.is_object()) break;
    if (const auto listed = result.find("tools"); listed != result.end() && listed->is_array()) {
      for (auto& tool : *listed)
        tools.push_back(std::move(tool));
    }
    const auto next = result.find("nextCursor");
    // A missing, non-text or empty cursor marks the last page.
    if (next == result.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    cursor = next->get<std::string>();
  }
  tools_ = std::make_shared<const std::vector<Json>>(std::move(tools));
  return *tools_;
}

// Never waits for a running fetch. An empty value means either that no list has been fetched or
// that the lock is taken at the moment.
std::optional<ToolList> McpConnection::cached_tools() const {
  std::unique_lock lock(tools_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return tools_;
}

bool McpConnection::is_closed() const noexcept {
  return shared_->is_closed;
}

// Blocks without limit until the close has run its handlers.
void McpConnection::closed() const {
  shared_->closed_signal.wait();
}

bool McpConnection::wait_closed_until(SteadyClock::time_point deadline) const {
  return shared_->closed_signal.wait_until(deadline);
}

// May still be empty for a moment after is_closed turns true, since close sets the flag first.
std::optional<std::string> McpConnection::close_reason() const {
  std::lock_guard lock(shared_->reason_mutex);
  return shared_->close_reason;
}

// A copy, oldest line first, so the caller can use it while the reader adds more.
std::vector<std::string> McpConnection::recent_stderr() const {
  std::lock_guard lock(shared_->stderr_mutex);
  return {shared_->stderr_tail.begin(), shared_->stderr_tail.end()};
}

// Empty before the handshake, when the info is null, and when the server gave no version as text.
std::optional<std::string> McpConnection::server_version() const {
  std::lock_guard lock(handshake_mutex_);
  if (!server_info_.is_object()) return std::nullopt;
  const auto version = server_info_.find("version");
  if (version == server_info_.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

Json McpConnection::server_info() const {
  std::lock_guard lock(handshake_mutex_);
  return server_info_;
}

std::optional<std::string> McpConnection::protocol_version() const {
  std::lock_guard lock(handshake_mutex_);
  return protocol_version_;
}

// Returns at once. The child sees its stdin end and has the kill grace before the waiter sends
// SIGKILL.
void McpConnection::shutdown() {
  close_stdin();
  request_kill();
}

// Lets the child end by itself at the end of its stdin for up to the timeout and then kills it.
// With a timeout of 2 s it blocks for about 7 s at most, kReapWait included. A close for another
// reason, such as the end of stdout, also ends the wait, and the kill is then left to the waiter.
void McpConnection::shutdown_blocking(SteadyClock::duration timeout) {
  close_stdin();
  wait_closed_until(deadline_after(timeout));
  request_kill();
  // Through the child's own handle, which stays valid until it is reaped.
  if (!is_closed()) {
    [[maybe_unused]] const Status killed = child_->process().kill();
    wait_closed_until(deadline_after(kReapWait));
  }
}

// Only signals; the waiter thread does the killing after the grace.
void McpConnection::request_kill() {
  kill_requested_.cancel();
}

// Empty while another thread holds stdin, so a stuck writer can't block the caller too.
std::optional<supervised_child::InputProgress> McpConnection::input_progress() {
  const std::unique_lock lock(stdin_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return child_->input_progress();
}

void McpConnection::abandon(const std::string& reason) {
  // Closed first, so the given reason is kept rather than the exit that the kill below brings
  // about.
  shared_->close(reason);
  shutdown();
  // It answers nothing, so it gets no grace.
  [[maybe_unused]] const Status killed = child_->process().kill();
}

}  // namespace mcp_client
