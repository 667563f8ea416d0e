#pragma once
// Per-session harness traces: one JSON object per line in
// <folder>/<sessionId>.jsonl, holding identifiers, names, timings, status words
// and token counts only. Every value taken from the sidecar passes the token
// rule first, so no row can carry prompts, arguments, output or other free text.
// Rows are recorded under the session host's lock and written by append()
// once the owner has let go of it, so no lock of the host waits on a disk.
// A session's current file is checked when it is opened and then kept open, a
// row costing an fstat of it and a write.
// Rows never fail toward the caller: one that cannot be written is dropped, and
// the first such failure of the process prints one notice on standard error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"

namespace harness_trace {

// The value itself when it is an identifier string safe_id::valid accepts;
// null for anything else.
Json token(const Json& value);

// The current trace file (number 0) or an older one (1 newer, 2 older).
std::filesystem::path file(const std::filesystem::path& folder, std::string_view session_id, int number);

// Whether the path is a regular file, read without following links: false when
// it does not exist, "Trace is not a regular file" for a folder, link or device.
Result<bool> regular_file(const std::filesystem::path& path);

// The session's trace files, oldest first, as [{"name", "content"}]; missing
// files are skipped and a missing folder gives an empty array.
Result<Json> export_trace(const std::filesystem::path& folder, std::string_view session_id);

// Bounds of one session's files.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{10} << 20;
inline constexpr std::uint64_t kMaxRowBytes = kMaxFileBytes - 1;  // without its line feed

// One recorded row and where it goes.
struct PendingRow {
  std::filesystem::path dir;
  std::string session_id;
  Json row;
};

// Writes the rows in their order, each to its session's current file
// (rotating a full one first). A folder that is a link, or a file that is not
// a regular one, is refused when the file is opened or rotated; a kept file
// that was removed or replaced since is opened afresh.
void append(const std::vector<PendingRow>& rows);

// The recorder of one session. Not synchronised: the session host's lock
// covers it.
class Trace {
 public:
  // Binds the recorder to a session and folder; without a folder nothing is
  // ever written.
  void bind(std::string session_id, std::optional<std::filesystem::path> dir);

  // Opens a turn; closes another open one first as "partial" / "replaced".
  void begin(const Json& run_id, std::string_view kind);
  // Closes the open turn with the status words of `fields`.
  void end(const Json& fields);
  // Records one sidecar event: tool starts and completions, usage, hooks.
  void event(const Json& event);
  // Closes one open tool with its result; an unknown id writes nothing.
  void finish_tool(const std::string& tool_id, const Json& output);
  // Closes the open tools as cancelled; background ones only when asked.
  void cancel_tools(bool include_background);
  // Records one row: the common keys, then `fields` (an object) over them.
  void write(std::string_view type, const Json& run_id, const Json& fields);
  // The rows recorded since the last call, oldest first, for append().
  std::vector<PendingRow> take_rows() { return std::exchange(pending_, {}); }

  const std::string& session_id() const { return session_id_; }
  const std::optional<Json>& current_run() const { return current_run_; }
  bool tool_open(const std::string& tool_id) const { return open_tools_.contains(tool_id); }

 private:
  struct OpenTool {
    std::chrono::steady_clock::time_point started;
    Json run_id;
    Json tool_name;
    Json target;
    bool background = false;
  };

  std::string session_id_;
  std::optional<std::filesystem::path> dir_;
  std::optional<Json> current_run_;
  std::map<std::string, OpenTool, std::less<>> open_tools_;
  std::vector<PendingRow> pending_;
};

// Lets the next failed row print its notice again, as in a fresh process.
void reset_failure_notice_for_testing();

}  // namespace harness_trace
