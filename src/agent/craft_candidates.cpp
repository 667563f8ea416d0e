/*
 * Keeps each account's lesson candidates in a file of one JSON record per line and delivers the
 * undelivered ones to the server. Adding, marking and counting go through the file lock to
 * `queue_of`, which serves the parsed queue from memory while the file's stamp is unchanged and
 * otherwise reads the file again. A change reaches the file and then the stamp; if either step
 * fails, the queue in memory is dropped so that the next call starts from disk. A sync copies the
 * pending records, gives up the file lock while it talks to the server, and takes it again to mark
 * each outcome by record id.
 */
#include "agent/craft_candidates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <tuple>

#include "common/build_config.h"
#include "common/crypto.h"
#include "common/damaged_file.h"
#include "common/fd_io.h"
#include "common/json_policy.h"
#include "common/poisonable_mutex.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "common/unique_fd.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"
#include "files/private_files.h"

namespace craft_tools {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxFileBytes = 67'108'864;
// 120 pending records go out as batches of 50, 50 and 20.
constexpr std::size_t kBatch = 50;
// Both text limits count UTF-16 units, not bytes or code points, so a character outside the basic
// plane uses up two.
constexpr std::size_t kMaxText = 300;
constexpr std::size_t kMaxTopic = 100;

using json_policy::member_or_null;

// Hashing the canonical form of an array keeps the borders between the texts: "ab", "c" and "a",
// "bc" give different results. `topicHint` is left out, so two candidates that differ only in
// their hint count as the same.
std::string candidate_fingerprint(const Json& record) {
  return crypto::sha256_hex(json_policy::canonical(
      Json::array({member_or_null(record, "userDoing"), member_or_null(record, "corviDid"),
                   member_or_null(record, "userExpects")})));
}

Result<std::string> uuid_v4() {
  CORVI_TRY(bytes, crypto::random_bytes(16));
  // Version 4 puts a 4 in the high half of byte 6 and the bits 10 at the top of byte 8: 0xAB
  // becomes 0x4B in the first, 0xFF becomes 0xBF in the second. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = crypto::to_hex(bytes.data(), bytes.size());
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

bool valid_text(const Json& value, std::size_t max_units, bool allow_blank) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return (allow_blank || !text::trim(text).empty()) && text::utf16_length(text) <= max_units;
}

// Unknown fields are refused rather than dropped because `append_candidate` copies the candidate
// whole into the record. Otherwise a caller could bring its own `syncError` and the record would
// never count as pending.
Status check_candidate(const Json& candidate) {
  if (!candidate.is_object()) return fail("Invalid Craft candidate");
  for (const auto& [key, value] : candidate.items()) {
    if (key != "userDoing" && key != "corviDid" && key != "userExpects" && key != "topicHint")
      return fail("Invalid Craft candidate field");
  }
  // A missing text is looked up as null, which is not a string, so it fails here like one that is
  // blank or too long.
  for (const std::string_view key : {"userDoing", "corviDid", "userExpects"}) {
    if (!valid_text(member_or_null(candidate, key), kMaxText, false)) return failf("Invalid {}", key);
  }
  // The hint may be absent or blank, but a hint given as null is refused, since the key is then
  // present without a string.
  if (candidate.contains("topicHint") && !valid_text(candidate["topicHint"], kMaxTopic, true))
    return fail("Invalid topicHint");
  return {};
}

// A record waits for delivery until one of the two marks is set: `syncedAt` by `acknowledge`,
// `syncError` by `update_candidates`. New records carry a null `syncedAt` and no `syncError` at
// all.
bool pending(const Json& record) {
  return member_or_null(record, "syncedAt").is_null() && member_or_null(record, "syncError").is_null();
}

// The file's bytes; none for a missing file.
Result<std::string> read_content(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::string();
    return fail(std::error_code(errno, std::generic_category()).message());
  }
  // The size is checked before the read because the whole file is held in memory.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes)
    return fail("Craft candidates exceed 64 MiB");
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::error_code(errno, std::generic_category()).message());
    content.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return fail("failed to read the craft candidates");
  }
  return content;
}

// All or nothing: one line that does not parse fails the whole text, and the caller decides what
// to rescue. Blank lines and a carriage return before the line feed are tolerated, and a last line
// without a line feed still counts, so "{}\r\n\n{}" gives two records.
Result<std::vector<Json>> parse_lines(std::string_view content) {
  if (!text::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  std::vector<Json> records;
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    CORVI_TRY(record, json_policy::parse(line));
    records.push_back(std::move(record));
  }
  return records;
}

// Takes the stamp from the open descriptor when there is one, else from the path. A missing file
// is a valid state with `exists` false, so a queue kept for a file that was not there stays usable
// until someone creates it.
Result<FileStamp> stamp_of(int fd_or_minus, const fs::path& path) {
  struct stat info {};
  const int failed = fd_or_minus >= 0 ? ::fstat(fd_or_minus, &info) : ::stat(path.c_str(), &info);
  if (failed != 0) {
    if (errno == ENOENT) return FileStamp{};
    return fail(std::error_code(errno, std::generic_category()).message());
  }
  return FileStamp{.exists = true,
                   .device = info.st_dev,
                   .inode = info.st_ino,
                   .size = info.st_size,
                   .modified_ns = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                   .changed_ns = info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
}

// What the duplicate check compares: the session and the three texts; none
// for a record without a session.
std::optional<std::string> recorded_key(const Json& record) {
  const Json& session = member_or_null(record, "sessionId");
  if (!session.is_string()) return std::nullopt;
  // `append_candidate` builds its key in this same form before it looks for duplicates; if the two
  // ever differ, repeats go unnoticed. The fingerprint has a fixed length, so the join stays
  // unambiguous whatever the session id holds.
  return session.get_ref<const std::string&>() + '\n' + candidate_fingerprint(record);
}

// The queue of `path`: the one kept when the file still has its stamp, else
// the file read again. The file is then brought to its normal form; a last
// line cut short by a crash (no line feed, not JSON) is kept aside with the
// whole file, and the records before it are written back.
Result<CandidateQueue*> queue_of(std::optional<CandidateQueue>& kept, const fs::path& path) {
  CORVI_TRY(stamp, stamp_of(-1, path));
  if (static_cast<std::uintmax_t>(stamp.size) > kMaxFileBytes) return fail("Craft candidates exceed 64 MiB");
  // The pointer leads into `kept`: it is good only while the file lock is held and `kept` has not
  // been reset.
  if (kept && kept->path == path && kept->stamp == stamp) return &*kept;
  kept.reset();
  CORVI_TRY(content, read_content(path));
  auto records = parse_lines(content);
  if (!records && !content.empty() && !content.ends_with('\n')) {
    // For {"a":1} followed by a line feed and a broken {"b", the line feed stands at index 7, so
    // the first 8 bytes are taken as whole lines.
    const std::size_t whole = content.rfind('\n') + 1;  // 0 without any line feed
    auto before = parse_lines(std::string_view(content).substr(0, whole));
    // When the earlier lines do not parse either, the damage is more than a cut-short end: nothing
    // is set aside and the first error is returned below.
    if (before) {
      CORVI_TRY_STATUS(damaged_file::keep_aside(path,
                                                {.code = "craft_candidates_set_aside",
                                                 .what = "the craft candidate queue",
                                                 .then = "the records before its cut-short last line go on"},
                                                records.error()));
      records = std::move(before);
      content.clear();  // written afresh below
    }
  }
  if (!records) return fail(std::move(records.error()));
  // Carriage returns, blank lines or a missing final line feed make the file differ from its
  // rendered form and cause a rewrite. `append_line` counts on this: without the final line feed a
  // new record would run into the last one.
  CORVI_TRY(normal, render_candidates(*records));
  if (normal != content) CORVI_TRY_STATUS(write_candidates(path, *records));
  // Taken after the possible rewrite, which gives the file a new stamp; the earlier one would make
  // the next call read everything again.
  CORVI_TRY(written, stamp_of(-1, path));
  CandidateQueue& queue =
      kept.emplace(CandidateQueue{.path = path, .stamp = written, .records = std::move(*records)});
  for (const Json& record : queue.records)
    if (auto key = recorded_key(record)) queue.recorded.insert(std::move(*key));
  return &queue;
}

// Adds the line at the end of the file and flushes it; on any failure the
// file is cut back to its old length.
Status append_line(const fs::path& path, std::string_view line, FileStamp& stamp) {
  // Without O_CREAT a file that has vanished is an error here, and O_NOFOLLOW refuses a symbolic
  // link in its place.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(std::error_code(errno, std::generic_category()).message());
  CORVI_TRY(before, stamp_of(fd.get(), path));
  // The duplicate check was made against the records in memory. If the file changed between that
  // read and this open, the check no longer holds, so nothing is written.
  if (before != stamp) return fail("the craft candidate queue changed while it was appended to");
  Status written = fd_io::write_all(fd.get(), line);
  if (written && ::fdatasync(fd.get()) != 0)
    written = fail(std::error_code(errno, std::generic_category()).message());
  if (!written) {
    // Takes away a partly written line. The result is ignored because the caller needs the write's
    // own error.
    std::ignore = ::ftruncate(fd.get(), before.size);
    return written;
  }
  CORVI_TRY(after, stamp_of(fd.get(), path));
  // With the stamp moved on, the next `queue_of` recognises this process's own append and does not
  // parse the file again.
  stamp = after;
  return {};
}

// Reads the account's records under the file lock, lets `change` edit them and,
// when it asks to, writes them back before the lock is released.
Status edit_candidates(CandidateLocks& locks, const fs::path& system_root, std::string_view account_id,
                       const std::function<Result<bool>(std::vector<Json>&)>& change) {
  // `change` answers true to have the records written and false when it only read them. It must
  // not edit and then answer false: the queue stays in memory and would no longer match the file.
  return locks.file.run([&](std::optional<CandidateQueue>& kept) -> Status {
    CORVI_TRY(path, candidate_path(system_root, account_id));
    CORVI_TRY(queue, queue_of(kept, path));
    const Result<bool> write = change(queue->records);
    Status done = write ? Status() : fail(write.error());
    if (done && *write) done = write_candidates(path, queue->records);
    if (done && *write) {
      // The write replaced the file, so the kept queue needs the new stamp to stay valid.
      auto stamp = stamp_of(-1, path);
      if (stamp) queue->stamp = *stamp;
      done = stamp ? Status() : fail(std::move(stamp.error()));
    }
    if (!done) kept.reset();  // what the file holds is read again
    return done;
  });
}

void mark(std::vector<Json>& records, const Json& id, const char* key, const Json& value) {
  for (Json& record : records) {
    // Lines that are JSON but no object are passed over, since setting a key on them would fail.
    // On an object the assignment adds the key when it is absent.
    if (record.is_object() && json_policy::same(member_or_null(record, "id"), id)) record[key] = value;
  }
}

}  // namespace

Result<fs::path> candidate_path(const fs::path& system_root, std::string_view account_id) {
  return corvi_files::account_path(system_root, account_id, "craft-candidates.jsonl");
}

// Reads the file as it stands, without the lock, the kept queue or any repair: a last line that
// was cut short is an error here, while `queue_of` can recover from it.
Result<std::vector<Json>> read_candidates(const fs::path& path) {
  CORVI_TRY(content, read_content(path));
  return parse_lines(content);
}

// `append_candidate` writes its single line in this same form, so a file that grew by appends
// needs no rewrite when `queue_of` compares the two.
Result<std::string> render_candidates(std::span<const Json> records) {
  std::string out;
  for (const Json& record : records) {
    std::string line;
    line.reserve(128);
    json_policy::append_canonical(line, record);
    line.push_back('\n');
    out += line;
  }
  return out;
}

// Creates the account's directory for the first record. Callers that keep a queue must take a new
// stamp afterwards.
Status write_candidates(const fs::path& path, std::span<const Json> records) {
  CORVI_TRY(content, render_candidates(records));
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(error.message());
  return private_files::atomic_write_private_file(path, content);
}

Result<bool> append_candidate(CandidateLocks& locks, const fs::path& system_root, std::string_view account_id,
                              const Json& candidate, const Json& context, std::string_view turn_id,
                              std::string_view session_id) {
  CORVI_TRY_STATUS(check_candidate(candidate));
  std::string key = std::string(session_id) + '\n' + candidate_fingerprint(candidate);
  return locks.file.run([&](std::optional<CandidateQueue>& kept) -> Result<bool> {
    CORVI_TRY(path, candidate_path(system_root, account_id));
    CORVI_TRY(queue, queue_of(kept, path));
    // The set covers every stored record that has a session, so a lesson already delivered or
    // refused is not recorded again in the same session.
    if (queue->recorded.contains(key)) return false;
    CORVI_TRY(id, uuid_v4());
    Json record = candidate;
    record["id"] = id;
    record["syncedAt"] = nullptr;
    record["turnId"] = turn_id;
    record["sessionId"] = session_id;
    // A missing or wrongly typed state or rule list is stored as an empty object or array, so each
    // new record has both fields in the expected shape.
    record["aeState"] =
        member_or_null(context, "aeState").is_object() ? member_or_null(context, "aeState") : Json::object();
    record["consultedRuleIds"] = member_or_null(context, "consultedRuleIds").is_array()
                                     ? member_or_null(context, "consultedRuleIds")
                                     : Json::array();
    record["appVersion"] = build_config::kVersion;
    record["createdAt"] = current_timestamp();
    Status stored;
    // Only an existing file can be appended to. Without one the queue is empty, so a file holding
    // just this record is the whole queue.
    if (queue->stamp.exists) {
      std::string line;
      json_policy::append_canonical(line, record);
      line += '\n';
      stored = append_line(path, line, queue->stamp);
    } else {
      stored = write_candidates(path, std::span(&record, 1));
      if (stored) {
        auto stamp = stamp_of(-1, path);
        if (stamp) queue->stamp = *stamp;
        stored = stamp ? Status() : fail(std::move(stamp.error()));
      }
    }
    if (!stored) {
      // This destroys what `queue` points to, so the function has to return without touching it
      // again.
      kept.reset();
      return fail(std::move(stored.error()));
    }
    // Memory follows the file only once the record is stored; the other order would report a lost
    // record as a duplicate.
    queue->records.push_back(std::move(record));
    queue->recorded.insert(std::move(key));
    return true;
  });
}

Json wire_candidate(const Json& record) {
  // Erasing by key works on objects only, so anything else passes through unchanged.
  if (!record.is_object()) return record;
  Json wire = record;
  wire.erase("syncedAt");
  wire.erase("syncError");
  return wire;
}

Json wire_list(std::span<const Json> records) {
  Json list = Json::array();
  for (const Json& record : records)
    list.push_back(wire_candidate(record));
  return list;
}

bool permanent_error(std::string_view failure) {
  // Only an error text that is a JSON object with an integer `status` can be permanent. Plain
  // text, such as a message about a lost connection, leaves the records pending for another sync.
  const auto parsed = json_policy::parse(failure);
  if (!parsed) return false;
  const Json& status = member_or_null(*parsed, "status");
  if (!status.is_number_integer()) return false;
  // Positive integers parse as unsigned; anything past 999 is no HTTP status.
  const std::int64_t code =
      status.is_number_unsigned()
          ? static_cast<std::int64_t>(std::min<std::uint64_t>(status.get<std::uint64_t>(), 1000))
          : status.get<std::int64_t>();
  // The excluded codes concern sign-in, access, a missing route, a timeout or rate limiting, which
  // can pass without the record changing. So 422 is permanent, while 429 and 503 are not.
  return code >= 400 && code <= 499 && code != 401 && code != 403 && code != 404 && code != 408 &&
         code != 429;
}

Status acknowledge(CandidateLocks& locks, const fs::path& system_root, std::string_view account_id,
                   std::span<const Json> sent, const Json& answer) {
  const Json& accepted = member_or_null(answer, "acceptedIds");
  if (!accepted.is_array()) return fail("Invalid Craft acknowledgement");
  // Every sent id must be listed before anything is marked. With one missing, the whole batch
  // stays pending and goes out again in the next sync. Ids in the answer that were not sent are
  // ignored.
  for (const Json& record : sent) {
    const bool listed = std::ranges::any_of(
        accepted, [&](const Json& id) { return json_policy::same(id, member_or_null(record, "id")); });
    if (!listed) return fail("Incomplete Craft acknowledgement");
  }
  const std::string now = current_timestamp();
  // Marks by id in the current queue, not by position in the copy that was sent: records added
  // during the network wait keep their pending state.
  return edit_candidates(locks, system_root, account_id, [&](std::vector<Json>& records) -> Result<bool> {
    for (const Json& record : sent)
      mark(records, member_or_null(record, "id"), "syncedAt", now);
    return true;
  });
}

// With `syncError` set the record is no longer pending and is not sent again, but it stays in the
// file, in the count and in the duplicate check.
Status update_candidates(CandidateLocks& locks, const fs::path& system_root, std::string_view account_id,
                         const Json& record) {
  return edit_candidates(locks, system_root, account_id, [&](std::vector<Json>& records) -> Result<bool> {
    mark(records, member_or_null(record, "id"), "syncError", "invalid_candidate");
    return true;
  });
}

Status sync_with(CandidateLocks& locks, const fs::path& system_root, std::string_view account_id,
                 const backend_client::BackendCommandClient& client, const SendCandidates& send) {
  if (account_id == kLocalAccount) return {};
  // Held across the network calls so that two syncs cannot send the same records. It comes before
  // the file lock, which is taken only for the short steps in between, so candidates can still be
  // added meanwhile.
  const std::lock_guard sync(locks.sync);
  std::vector<Json> queue;
  CORVI_TRY_STATUS(
      edit_candidates(locks, system_root, account_id, [&](std::vector<Json>& records) -> Result<bool> {
        // A line that is JSON but no object came from outside: it stays in the
        // file and is never sent.
        for (const Json& record : records) {
          // Copies are taken because the stored records may change or move once the file lock is
          // released.
          if (record.is_object() && pending(record)) queue.push_back(record);
        }
        return false;
      }));

  for (std::size_t start = 0; start < queue.size(); start += kBatch) {
    const std::span<const Json> batch(queue.data() + start, std::min(kBatch, queue.size() - start));
    const Result<Json> answer = send(client, wire_list(batch));
    if (answer) {
      CORVI_TRY_STATUS(acknowledge(locks, system_root, account_id, batch, *answer));
      continue;
    }
    // A failure that may pass ends the sync. Batches already acknowledged keep their marks, and
    // the rest wait for the next one.
    if (!permanent_error(answer.error())) return fail(answer.error());
    // One bad record can get its whole batch refused. Sending the records singly finds it, so only
    // the refused ones are marked and the others still get through.
    for (const Json& record : batch) {
      const Json one[] = {record};
      const Result<Json> single = send(client, wire_list(one));
      if (single) {
        CORVI_TRY_STATUS(acknowledge(locks, system_root, account_id, one, *single));
      } else if (permanent_error(single.error())) {
        CORVI_TRY_STATUS(update_candidates(locks, system_root, account_id, record));
      } else {
        return fail(single.error());
      }
    }
  }
  return {};
}

Result<Json> post_candidates(const backend_client::BackendCommandClient& client, const Json& wire) {
  return client.post("/api/craft/candidates", Json{{"candidates", wire}});
}

// Counts synced, refused and non-object lines too. It uses the queue in memory when the stamp
// still fits, and although it changes no record, a first read may still rewrite the file in its
// normal form.
Result<std::size_t> count_candidates(CandidateLocks& locks, const fs::path& system_root,
                                     std::string_view account_id) {
  std::size_t count = 0;
  CORVI_TRY_STATUS(
      edit_candidates(locks, system_root, account_id, [&](std::vector<Json>& records) -> Result<bool> {
        count = records.size();
        return false;
      }));
  return count;
}

}  // namespace craft_tools
