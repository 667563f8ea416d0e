#pragma once
// The craft-candidate queue: lessons the agent records for review, one JSON
// record a line in accounts/<accountId>/craft-candidates.jsonl under the
// system root, and their synchronisation with Corvi-Server. Every file step
// runs under one lock; a whole sync under a second one, taken first. The
// agent's state holds both.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/backend_client.h"
#include "common/json_policy.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "files/account_paths.h"

namespace craft_tools {

using corvi_files::kLocalAccount;

// What identifies one state of a file: a file changed by anyone else since
// this process read or wrote it has another stamp.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The parsed queue of the file this process used last, kept while the file
// keeps its stamp, with the session and texts of each record for the
// duplicate check. Edits never change a record's session or texts.
struct CandidateQueue {
  std::filesystem::path path;
  FileStamp stamp;
  std::vector<Json> records;
  std::unordered_set<std::string> recorded;
};

struct CandidateLocks {
  // Every read and write of a candidate file, and the queue last read.
  PoisonableMutex<std::optional<CandidateQueue>> file;
  std::mutex sync;  // one sync from its first read to its end, network waits included
};

Result<std::filesystem::path> candidate_path(const std::filesystem::path& system_root,
                                             std::string_view account_id);

// The records in file order; a missing file has none.
Result<std::vector<Json>> read_candidates(const std::filesystem::path& path);

// The file's content: each record's compact JSON and a line feed.
Result<std::string> render_candidates(std::span<const Json> records);

// Replaces the file atomically with the records.
Status write_candidates(const std::filesystem::path& path, std::span<const Json> records);

// Checks the candidate and stores it, unless the session already recorded
// the same three texts. Answers whether a record was added. The record is
// appended to the file and flushed, whole or not at all: a last line cut
// short by a crash is found by the next read, which keeps the file aside
// and goes on with the records before it.
Result<bool> append_candidate(CandidateLocks& locks, const std::filesystem::path& system_root,
                              std::string_view account_id, const Json& candidate, const Json& context,
                              std::string_view turn_id, std::string_view session_id);

// A record as the server takes it: without its sync fields.
Json wire_candidate(const Json& record);
// One batch's wire records, in order.
Json wire_list(std::span<const Json> records);

// True when a failed server call must not be retried.
bool permanent_error(std::string_view failure);

// Marks the sent records synced, once the answer lists every one of them.
Status acknowledge(CandidateLocks& locks, const std::filesystem::path& system_root,
                   std::string_view account_id, std::span<const Json> sent, const Json& answer);

// Marks the stored records with the record's id rejected.
Status update_candidates(CandidateLocks& locks, const std::filesystem::path& system_root,
                         std::string_view account_id, const Json& record);

// Sends {"candidates": wire records}; answers the parsed answer or the
// backend command error text.
using SendCandidates =
    std::function<Result<Json>(const backend_client::BackendCommandClient&, const Json& wire)>;

// Sends the account's pending records in batches of 50, one by one after a
// permanent failure, and marks what the server accepted or refused.
Status sync_with(CandidateLocks& locks, const std::filesystem::path& system_root, std::string_view account_id,
                 const backend_client::BackendCommandClient& client, const SendCandidates& send);

// The POST to "/api/craft/candidates".
Result<Json> post_candidates(const backend_client::BackendCommandClient& client, const Json& wire);

// The number of records in the account's file, in every state.
Result<std::size_t> count_candidates(CandidateLocks& locks, const std::filesystem::path& system_root,
                                     std::string_view account_id);

}  // namespace craft_tools
