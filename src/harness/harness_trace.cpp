/*
 * Turns a session's events into short trace rows and keeps them as JSON lines in up to three
 * rotating files per session. The recording half only queues: turn starts and ends, hooks, usage
 * and tool calls all pass through Trace::write into the pending rows, without touching a file. The
 * free function append later writes such rows out through a process-wide set of open files, so the
 * slow part can run apart from the recording. A trace has to be bound to a folder first, since
 * rows recorded without one are dropped. Reading back for an export opens the files on its own,
 * oldest first.
 */
#include "harness/harness_trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/json_policy.h"
#include "common/safe_id.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "common/unique_fd.h"
#include "common/wait_guard.h"
#include "harness/harness_diagnostics.h"

namespace fs = std::filesystem;
using harness_diagnostics::Failure;
using json_policy::member_or_null;

namespace harness_trace {
namespace {

template <class T>
using Io = std::expected<T, Failure>;

// The default argument reads errno at the call, so call it straight after the system call that
// failed, before anything else can overwrite errno.
std::unexpected<Failure> os_failure(int error = errno) {
  return std::unexpected(Failure::os(error));
}

std::unexpected<Failure> refusal(std::string message) {
  return std::unexpected(Failure::refusal(std::move(message)));
}

// Shared by all sessions: once one append has failed and been reported, later failures stay
// silent.
std::atomic<bool> failure_reported{false};

// The payload's "target", or its "traceTarget" when there is no "target" key.
Json target_token(const Json& payload) {
  // A "target" that is present but not a valid id gives null; "traceTarget" is not tried then.
  if (payload.is_object() && payload.contains("target")) return token(payload["target"]);
  return token(member_or_null(payload, "traceTarget"));
}

// The result object of a tool output: its "result" or itself, or the JSON of
// the first text item of its "content" that carries a boolean "ok" (kept in
// `parsed`). The output is not copied.
const Json& result_record(const Json& output, Json& parsed) {
  // The returned reference points into `output` or `parsed`, so both must outlive its use. For
  // {"content": [{"type": "text", "text": "{\"ok\":true}"}]} the outer object has no boolean "ok",
  // so the text is parsed and {"ok": true} comes back.
  const Json& result = member_or_null(output, "result");
  const Json& candidate = result.is_object() ? result : output;
  if (member_or_null(candidate, "ok").is_boolean()) return candidate;
  const Json& content = member_or_null(candidate, "content");
  if (content.is_array()) {
    for (const Json& item : content) {
      const Json& text = member_or_null(item, "text");
      if (!json_policy::text_equals(member_or_null(item, "type"), "text") || !text.is_string()) continue;
      Result<Json> read = json_policy::parse(text.get_ref<const std::string&>());
      if (read && member_or_null(*read, "ok").is_boolean()) {
        parsed = std::move(*read);
        return parsed;
      }
    }
  }
  // Nothing carried a boolean "ok"; the caller then records the tool as not ok.
  return candidate;
}

// The size of a regular file, read without following links; none when the path
// does not exist.
Io<std::optional<std::uint64_t>> regular_size(const fs::path& path) {
  struct stat entry {};
  // Only ENOENT counts as absent. Any other error is a failure, so an unreadable folder is not
  // mistaken for an empty one.
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return os_failure();
  }
  if (!S_ISREG(entry.st_mode)) return refusal("Trace is not a regular file");
  return static_cast<std::uint64_t>(entry.st_size);
}

// False means absent; a link, folder or other special file is a failure, not false.
Io<bool> lstat_regular(const fs::path& path) {
  CORVI_TRY(size, regular_size(path));
  return size.has_value();
}

// Refuses a trace folder that is itself a symbolic link.
Io<void> check_folder_entry(const fs::path& dir) {
  struct stat entry {};
  // A missing folder is a failure here, so callers create it or test for it beforehand.
  if (::lstat(dir.c_str(), &entry) != 0) return os_failure();
  if (S_ISLNK(entry.st_mode)) return refusal("Linked trace directory");
  return {};
}

// Opens a session's current file for appending, once its folder is known not
// to be a link and its three files (where they exist) regular files; the
// descriptor cannot follow a link itself.
Io<UniqueFd> open_current(const fs::path& dir, std::string_view session_id) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return os_failure(error.value());
  // Comes after the creation because create_directories accepts an existing link to a folder
  // without complaint.
  if (auto checked = check_folder_entry(dir); !checked) return std::unexpected(checked.error());
  for (const int number : {0, 1, 2}) {
    CORVI_TRY_STATUS(lstat_regular(file(dir, session_id, number)));
  }
  // O_NONBLOCK keeps the open from hanging on a pipe that nobody reads, and mode 0600 limits a new
  // file to its owner.
  UniqueFd fd(::open(file(dir, session_id, 0).c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return os_failure();
  struct stat entry {};
  // Checks what was really opened, as the name may have come to mean something else since the
  // lstat above.
  if (::fstat(fd.get(), &entry) != 0) return os_failure();
  if (!S_ISREG(entry.st_mode)) return refusal("Trace is not a regular file");
  return fd;
}

// Moves the current file to number 1 and number 1 to number 2, dropping the
// old number 2; every name is checked again first, as the folder may have
// changed since the current file was opened.
Io<void> rotate(const fs::path& dir, std::string_view session_id) {
  // Works from the oldest file down: renaming the current file first would overwrite number 1
  // before it had moved to number 2. A failure returns at once and leaves the steps already taken
  // in place.
  if (auto checked = check_folder_entry(dir); !checked) return checked;
  const fs::path current = file(dir, session_id, 0);
  const fs::path newer = file(dir, session_id, 1);
  const fs::path older = file(dir, session_id, 2);
  CORVI_TRY(has_current, lstat_regular(current));
  CORVI_TRY(has_older, lstat_regular(older));
  CORVI_TRY(has_newer, lstat_regular(newer));
  // With no current file there is nothing to make room for, so the older two stay where they are.
  if (!has_current) return {};
  if (has_older && ::unlink(older.c_str()) != 0) return os_failure();
  if (has_newer && ::rename(newer.c_str(), older.c_str()) != 0) return os_failure();
  if (::rename(current.c_str(), newer.c_str()) != 0) return os_failure();
  return {};
}

// The current files written lately, kept open so that a row costs one fstat
// and one write instead of a walk over the folder and its three files. What
// the fstat cannot see changing is what only this process does: it alone
// writes and rotates the files. A kept file that was removed or replaced has
// no link left and is opened afresh, with every check again; one renamed away
// keeps its rows, and a link put in its place is never followed.
class OpenFiles {
 public:
  // The lock is held from the size check to the end of the write, so two threads can neither both
  // rotate nor push a file past its limit together.
  Io<void> append(const fs::path& dir, std::string_view session_id, std::string_view line) {
    const std::lock_guard lock(mutex_);
    const fs::path current = file(dir, session_id, 0);
    auto kept = std::ranges::find(files_, current, &Kept::path);
    struct stat entry {};
    // On success this also fills `entry` with the present size, which the rotation test below
    // needs; a newly opened file gets its own fstat for the same reason.
    if (kept != files_.end() && (::fstat(kept->fd.get(), &entry) != 0 || entry.st_nlink == 0)) {
      files_.erase(kept);
      kept = files_.end();
    }
    if (kept == files_.end()) {
      CORVI_TRY(fd, open_current(dir, session_id));
      if (::fstat(fd.get(), &entry) != 0) return os_failure();
      // Drops the entry opened longest ago, even if it was written to a moment ago; its session
      // just pays for a new open at its next row.
      if (files_.size() == kKept) files_.erase(files_.begin());
      kept = files_.insert(files_.end(), Kept{current, std::move(fd)});
    }
    // A line that brings the file to exactly kMaxFileBytes still fits; one byte more rotates
    // first.
    if (static_cast<std::uint64_t>(entry.st_size) + line.size() > kMaxFileBytes) {
      // The descriptor has to go before the rotation: it would follow the renamed file and later
      // rows would land in number 1. If the rotation fails, no stale entry is left and the next
      // row opens the file anew.
      files_.erase(kept);
      CORVI_TRY_STATUS(rotate(dir, session_id));
      CORVI_TRY(fd, open_current(dir, session_id));
      kept = files_.insert(files_.end(), Kept{current, std::move(fd)});
    }
    if (const int error = fd_io::write_all_errno(kept->fd.get(), line); error != 0) return os_failure(error);
    return {};
  }

 private:
  // Sessions written to at the same time: the open ones of a window, and a
  // bound on the descriptors held.
  static constexpr std::size_t kKept = 8;
  struct Kept {
    fs::path path;
    UniqueFd fd;
  };
  std::mutex mutex_;
  std::vector<Kept> files_;  // least lately opened first
};

OpenFiles& open_files() {
  // Never destroyed, so a thread that still appends while the process exits does not meet a dead
  // object.
  static OpenFiles* files = new OpenFiles();  // kept to the process's end
  return *files;
}

Io<void> append_row(const fs::path& dir, const std::string& session_id, const Json& row) {
  // Comes first because the id becomes part of a file name.
  if (!safe_id::valid(session_id)) return refusal("Invalid trace session");
  std::string line = json_policy::canonical(row);
  // The limit applies to the row without its line feed.
  if (line.size() > kMaxRowBytes) return refusal("Trace row too large");
  line.push_back('\n');
  wait_guard::blocking_call("a trace append");
  return open_files().append(dir, session_id, line);
}

Io<Json> read_trace_files(const fs::path& folder, std::string_view session_id) {
  if (!safe_id::valid(session_id)) return refusal("Invalid trace session");
  struct stat followed {};
  // Only asks whether the folder exists. A missing one is no failure: each file then counts as
  // absent and the result is an empty list.
  if (::stat(folder.c_str(), &followed) == 0) {
    CORVI_TRY_STATUS(check_folder_entry(folder));
  }
  Json files = Json::array();
  // Oldest first, so the contents read in the order they were written.
  for (const int number : {2, 1, 0}) {
    const fs::path path = file(folder, session_id, number);
    CORVI_TRY(exists, lstat_regular(path));
    if (!exists) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return os_failure();
    struct stat entry {};
    if (::fstat(fd.get(), &entry) != 0) return os_failure();
    if (static_cast<std::uint64_t>(entry.st_size) > kMaxFileBytes) return refusal("Trace file too large");
    // One byte more than allowed, so a file that grew past the limit after the fstat fills the
    // buffer and is refused below instead of being cut short unnoticed.
    std::string content(kMaxFileBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
      const ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
      if (got < 0) {
        // A signal interrupted the read before any data came; it is simply repeated.
        if (errno == EINTR) continue;
        return os_failure();
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled > kMaxFileBytes) return refusal("Trace file too large");
    content.resize(filled);
    if (!text::is_valid_utf8(content)) return refusal("Trace file is not valid UTF-8");
    Json item = Json::object();
    item["name"] = text::decode_lossy(path.filename().native());
    item["content"] = std::move(content);
    files.push_back(std::move(item));
  }
  return files;
}

}  // namespace

// The filter for values taken from events: only a string that is a valid id passes, and free text,
// numbers and objects become null, which keeps message content out of the rows.
Json token(const Json& value) {
  if (value.is_string() && safe_id::valid(value.get_ref<const std::string&>())) return value;
  return nullptr;
}

// For session "s1", number 0 gives "s1.jsonl" and number 2 gives "s1.2.jsonl". The id is used
// unchecked, so it must have been validated before.
fs::path file(const fs::path& folder, std::string_view session_id, int number) {
  if (number == 0) return folder / fmt::format("{}.jsonl", session_id);
  return folder / fmt::format("{}.{}.jsonl", session_id, number);
}

Result<bool> regular_file(const fs::path& path) {
  Io<bool> result = lstat_regular(path);
  if (!result) return fail(result.error().text());
  return *result;
}

Result<Json> export_trace(const fs::path& folder, std::string_view session_id) {
  Io<Json> files = read_trace_files(folder, session_id);
  if (!files) return fail(files.error().text());
  return std::move(*files);
}

void reset_failure_notice_for_testing() {
  failure_reported.store(false);
}

// Affects later rows only; those already queued carry their own folder and session id. Without a
// folder, recording is off.
void Trace::bind(std::string session_id, std::optional<fs::path> dir) {
  session_id_ = std::move(session_id);
  dir_ = std::move(dir);
}

// Starting the run that is already open does nothing. Starting "r1", "r1" and then "r2" writes
// three rows: "r1" started, "r1" completed as partial and replaced, "r2" started.
void Trace::begin(const Json& run_id, std::string_view kind) {
  if (current_run_ && json_policy::same(*current_run_, run_id)) return;
  end(Json{{"taskStatus", "partial"}, {"stopReason", "replaced"}});
  current_run_ = run_id;
  write("turn.started", run_id, Json{{"kind", kind}});
}

// Without an open run nothing is written, so a second end adds no second row. Tools still open
// stay open; only finish_tool and cancel_tools close them.
void Trace::end(const Json& fields) {
  if (!current_run_) return;
  const Json run_id = std::move(*current_run_);
  current_run_.reset();
  Json row = Json::object();
  for (const char* key : {"taskStatus", "stopReason", "code"})
    row[key] = token(member_or_null(fields, key));
  write("turn.completed", run_id, row);
}

void Trace::event(const Json& event) {
  const Json& type = member_or_null(event, "type");
  if (!type.is_string()) return;
  const std::string& kind = type.get_ref<const std::string&>();
  const Json& payload = member_or_null(event, "payload");
  const Json& run_id = member_or_null(event, "runId");

  if (kind == "hook") {
    write("hook", run_id,
          Json{{"hook", token(member_or_null(payload, "hook"))},
               {"decision", token(member_or_null(payload, "decision"))},
               {"code", token(member_or_null(payload, "code"))},
               {"toolUseId", token(member_or_null(payload, "toolCallId"))}});
  } else if (kind == "usage") {
    Json counts = Json::object();
    for (const char* key : {"inputTokens", "outputTokens", "cacheCreationInputTokens", "cachedInputTokens"}) {
      // A count that is missing or malformed is left out of the row, not written as null or zero.
      if (json_policy::count(member_or_null(payload, key))) counts[key] = payload[key];
    }
    write("usage", run_id, counts);
  } else if (kind == "tool.completed") {
    const Json& id = member_or_null(payload, "toolCallId");
    finish_tool(id.is_string() ? id.get_ref<const std::string&>() : std::string(),
                member_or_null(payload, "output"));
  } else if (kind == "tool.invoke" || kind == "tool.started") {
    // This tool gets no start row and no open entry, so its completion finds nothing and writes
    // nothing either.
    if (json_policy::text_equals(member_or_null(payload, "toolName"), "corvi_hook_context")) return;
    const Json* id = nullptr;
    // The first key that holds a string decides. If that string is no valid id the event is
    // dropped, even when a later key would have had a good one.
    for (const char* key : {"toolUseId", "requestId", "toolCallId"}) {
      if (member_or_null(payload, key).is_string()) {
        id = &payload[key];
        break;
      }
    }
    if (id == nullptr || token(*id).is_null()) return;
    const std::string& tool_id = id->get_ref<const std::string&>();
    const Json& background = member_or_null(payload, "background");
    const bool is_background = background.is_boolean() && background.get<bool>();
    // One call can be announced by both event types, but only the first writes a row. A later
    // "tool.invoke" still corrects the target and the background flag, which the completion row
    // and cancel_tools use; the start row keeps its old target.
    if (const auto open = open_tools_.find(tool_id); open != open_tools_.end()) {
      if (kind == "tool.invoke") {
        open->second.target = target_token(payload);
        open->second.background = is_background;
      }
      return;
    }
    Json tool_name = token(member_or_null(payload, "toolName"));
    Json target = target_token(payload);
    write("tool.started", run_id, Json{{"toolName", tool_name}, {"toolUseId", tool_id}, {"target", target}});
    // The run id is kept with the tool, so its completion is filed under the run that started it
    // even if another has begun since.
    open_tools_.emplace(tool_id, OpenTool{std::chrono::steady_clock::now(), run_id, std::move(tool_name),
                                          std::move(target), is_background});
  }
}

// The entry is removed before the row is written, so a repeated completion, or one for a tool
// never seen, writes nothing.
void Trace::finish_tool(const std::string& tool_id, const Json& output) {
  const auto open = open_tools_.find(tool_id);
  if (open == open_tools_.end()) return;
  const OpenTool tool = std::move(open->second);
  open_tools_.erase(open);

  Json parsed;
  const Json& result = result_record(output, parsed);
  const Json& ok = member_or_null(result, "ok");
  const Json& outcome = member_or_null(member_or_null(result, "execution"), "outcome");
  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tool.started);
  // A missing "ok" counts as false, while a missing outcome reads "completed". An outcome that is
  // a string but no valid id becomes null.
  write("tool.completed", tool.run_id,
        Json{{"toolName", tool.tool_name},
             {"target", tool.target},
             {"toolUseId", tool_id},
             {"durationMs", static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0))},
             {"ok", ok.is_boolean() && ok.get<bool>()},
             {"code", token(member_or_null(member_or_null(result, "error"), "code"))},
             {"outcome", outcome.is_string() ? token(outcome) : Json("completed")}});
}

void Trace::cancel_tools(bool include_background) {
  // The ids are copied first because finish_tool erases from `open_tools_`, which would break a
  // loop running over it.
  std::vector<std::string> ids;
  for (const auto& [id, tool] : open_tools_) {
    if (include_background || !tool.background) ids.push_back(id);
  }
  // Shaped like a real tool output with a boolean "ok" at the top, so finish_tool takes it as it
  // is and records a failed call with outcome "unknown".
  static const Json kCancelled = {
      {"ok", false}, {"error", {{"code", "TOOL_CANCELLED"}}}, {"execution", {{"outcome", "unknown"}}}};
  for (const std::string& id : ids)
    finish_tool(id, kCancelled);
}

void Trace::write(std::string_view type, const Json& run_id, const Json& fields) {
  if (!dir_) return;
  Json row = {
      {"schemaVersion", 1},
      {"timestampMs", static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()))},
      {"type", type},
      {"sessionId", session_id_},
      {"runId", token(run_id)}};
  if (fields.is_object()) {
    // Copied last, so a field with the name of a standard member such as "type" would replace it.
    for (const auto& [key, value] : fields.items())
      row[key] = value;
  }
  pending_.push_back(PendingRow{*dir_, session_id_, std::move(row)});
}

// Each row is tried on its own: a failed one is lost, and the next is still written.
void append(const std::vector<PendingRow>& rows) {
  for (const PendingRow& pending : rows) {
    if (auto written = append_row(pending.dir, pending.session_id, pending.row); !written) {
      // The exchange lets a single thread print the notice, even if several fail at the same
      // moment.
      if (!failure_reported.exchange(true))
        harness_diagnostics::print_unavailable("Corvi harness: trace unavailable (", written.error());
    }
  }
}

}  // namespace harness_trace
