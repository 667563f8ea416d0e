#pragma once
// The craft-candidate queue: lessons the agent records for review, one JSON
// record a line in accounts/<accountId>/craft-candidates.jsonl under the
// system root, and their synchronisation with Corvi-Server. Every file step
// runs under one lock; a whole sync under a second one, taken first. The
// agent's state holds both.

#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_client.h"
#include "common/json_policy.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"

namespace craft_tools {

inline constexpr std::string_view kLocalAccount = "__local__";

struct CandidateLocks {
  PoisonableMutex<> file;  // every read and write of a candidate file
  std::mutex sync;         // one sync from its first read to its end, network waits included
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
// the same three texts. Answers whether a record was added.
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
