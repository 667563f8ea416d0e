// Folding the workspace files (the index with its session files, or the older
// single snapshot) into the database, once per change. Baselines record what
// the last run folded in, so a run can tell a change in the files from one in
// the database; where both changed and differ, the database keeps its copy and
// the files' version is kept as a recovery record, never dropped.
#include <limits>
#include <optional>
#include <set>

#include "common/crypto.h"
#include "common/damaged_file.h"
#include "storage/conversation_database.h"
#include "storage/conversation_store.h"
#include "storage/storage_files.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_store.h"

namespace conversation_store {

namespace fs = std::filesystem;
using json_policy::same;
using workspace_store::has_member;
using workspace_store::later_text;
using workspace_store::member;

namespace {

constexpr std::string_view kServerPrefix = "server:";
// Members without_volatile strips from both sides before a session is compared with its baseline.
// A difference in these alone moves the baseline and leaves the stored conversation untouched.
constexpr std::string_view kVolatileMembers[] = {
    "updatedAt",          "status",      "serverResponseId",   "serverRunId",
    "serverTitleVersion", "titleSource", "backendTraceStatus", "backendTraceError"};
// Members contained_in skips when a session has no baseline yet: the volatile ones and
// serverConversationId, whose mismatch Reconciler::session tests separately beforehand.
constexpr std::string_view kFirstSightExempt[] = {"status",
                                                  "updatedAt",
                                                  "serverRunId",
                                                  "titleSource",
                                                  "serverResponseId",
                                                  "backendTraceError",
                                                  "serverTitleVersion",
                                                  "backendTraceStatus",
                                                  "serverConversationId"};
// What the index summary lays over a newer session file the index does not name.
constexpr std::string_view kSummaryOverrides[] = {"id",
                                                  "title",
                                                  "corviAvatar",
                                                  "modelId",
                                                  "modelUnavailable",
                                                  "createdAt",
                                                  "serverConversationId",
                                                  "backgroundAgents"};
// The complete set of members a placeholder result may have; is_placeholder rejects a result with
// any other.
constexpr std::string_view kPlaceholderResultMembers[] = {"kind",        "runId",         "stats",
                                                          "title",       "summary",       "followUps",
                                                          "completedAt", "affectedItems", "terminalStatus"};

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The id must be the prefix followed by exactly the session's own server id: "server:abc" with
// serverConversationId "abc" is an alias, with "abd" it is not. The prefix test comes before
// substr, which would throw on an id shorter than the prefix.
bool is_server_alias(std::string_view id, const Json& meta) {
  const Json& server = member(meta, "serverConversationId");
  return server.is_string() && id.starts_with(kServerPrefix) &&
         id.substr(kServerPrefix.size()) == server.get_ref<const std::string&>();
}

// Works on its own copy, so the caller's value keeps the member.
Json without(Json value, std::string_view key) {
  if (value.is_object()) value.erase(std::string(key));
  return value;
}

// Derives the id from the content, so the same version of the same session gets the same recovery
// id on a later run and can be recognised as already kept. The NUL separators keep the parts
// apart: "ab" with "c" and "a" with "bc" hash differently.
std::string recovery_id(std::string_view key, std::string_view id, std::string_view body) {
  std::string material(key);
  material.push_back('\0');
  material.append(id);
  material.push_back('\0');
  material.append(body);
  return "legacy-recovery-" + crypto::sha256_hex(material);
}

Json without_volatile(Json session) {
  if (!session.is_object()) return session;
  for (const std::string_view key : kVolatileMembers)
    session.erase(std::string(key));
  // An empty list counts as no list, so a side that writes [] equals one that leaves the member
  // out.
  if (const Json& agents = member(session, "backgroundAgents"); agents.is_array() && agents.empty())
    session.erase("backgroundAgents");
  return session;
}

// Every member of the session but the exempt ones is present in the copy
// with an equal value; what only the copy has does not count.
bool contained_in(const Json& session, const Json& copy) {
  // The test runs one way. A session {"title": "A"} is contained in a copy {"title": "A",
  // "modelId": "m"}, but not the other way round.
  for (const auto& [key, value] : session.items()) {
    if (std::ranges::find(kFirstSightExempt, key) != std::end(kFirstSightExempt)) continue;
    if (!has_member(copy, key) || !same(copy.at(key), value)) return false;
  }
  return true;
}

// The one event a server alias may hold without counting as changed: the
// completed-turn placeholder of its own run.
bool is_placeholder(const Json& event, const Json& alias) {
  // Exactly two members are allowed, type and result, so an event carrying anything more is
  // treated as real content.
  if (!event.is_object() || event.size() != 2 || !is_text(member(event, "type"), "task.completed"))
    return false;
  const Json& result = member(event, "result");
  if (!result.is_object()) return false;
  for (const auto& [key, value] : result.items()) {
    if (std::ranges::find(kPlaceholderResultMembers, key) == std::end(kPlaceholderResultMembers))
      return false;
  }
  // The array must be present as well as empty; a missing member fails the test.
  const auto empty_array = [&](const char* key) {
    const Json& value = member(result, key);
    return value.is_array() && value.empty();
  };
  // The run id must be a string before it is compared, so a run id missing on both sides does not
  // count as a match. Of the permitted result members, completedAt is the one whose value is not
  // checked.
  const Json& run = member(result, "runId");
  return is_text(member(result, "kind"), "turn") && is_text(member(result, "summary"), "完成") &&
         is_text(member(result, "title"), "完成") && is_text(member(result, "terminalStatus"), "completed") &&
         run.is_string() && same(run, member(alias, "serverRunId")) && empty_array("affectedItems") &&
         empty_array("followUps") && empty_array("stats");
}

// Decides whether dropping the alias would lose something the target lacks. True makes the callers
// keep a recovery through preserve_alias first; false lets the alias go without one.
bool alias_has_changes(const Json& alias, const Json& target, const Json& events) {
  // No events, or a single placeholder, add nothing. Two events count as a change even if both
  // look like placeholders.
  if (!events.empty() && (events.size() != 1 || !is_placeholder(events.at(0), alias))) return true;
  if (!same(member(alias, "title"), member(target, "title"))) return true;
  const Json& alias_model = member(alias, "modelId");
  const Json& target_model = member(target, "modelId");
  // Models count as different just when both sides name one, so an alias without a model, or a
  // target without one, is no change.
  if (alias_model.is_string() && target_model.is_string() && alias_model != target_model) return true;
  if (const Json& queued = member(alias, "queuedMessages"); queued.is_array() && !queued.empty()) return true;
  return !member(alias, "pendingRun").is_null();
}

// The stored conversation an alias gives way to. The meta stays as encoded text, and the callers
// decode it before comparing.
struct Target {
  std::string id;
  bool archived = false;
  std::string meta;
};

// The workspace the files hold, or nothing when there are none.
Result<std::optional<Json>> assemble(const fs::path& snapshot) {
  using namespace workspace_store;
  // The index takes precedence, and the older snapshot is read when nothing stands at the index
  // path. A dangling link counts as an entry, so it leads to read_index and not to a silent return
  // to the older data.
  if (!storage_files::entry_exists(workspace_paths::index_path(snapshot))) {
    if (!storage_files::entry_exists(snapshot)) return std::optional<Json>();
    CORVI_TRY(legacy, read(snapshot));
    // Checked before anything is folded in, because Reconciler::session takes the events of each
    // session for granted.
    CORVI_TRY(list, sessions(legacy));
    for (const Json& session : *list) {
      if (!member(session, "events").is_array()) return fail("invalid legacy workspace session events");
    }
    return std::optional<Json>(std::move(legacy));
  }
  CORVI_TRY(index, read_index(snapshot));
  // File names are gathered from all entries before the scan, so that a file belonging to a later
  // entry is not offered as a stray replacement for an earlier one.
  std::set<std::string, std::less<>> referenced;
  for (const Json& entry : index.at("sessions")) {
    if (const Json& file = member(entry, "file"); file.is_string())
      referenced.insert(file.get<std::string>());
  }
  // Listed and hashed once for all summaries; each summary still sees every candidate.
  const auto unreferenced = unreferenced_session_files(snapshot, referenced);
  Json kept = Json::array();
  for (const Json& entry : index.at("sessions")) {
    CORVI_TRY(path, session_path(snapshot, entry));
    auto read_back = read_session(snapshot, entry);
    if (!read_back) {
      // One unreadable file costs its own session only: it is kept aside and
      // reported, and the rest are brought in. One already gone is passed over.
      if (!storage_files::entry_exists(path)) continue;
      CORVI_TRY(set_aside, damaged_file::keep_aside(path,
                                                    {.code = kSessionSetAside,
                                                     .what = "a workspace session file",
                                                     .then = "the other conversations were brought in"},
                                                    read_back.error()));
      damaged_file::hold(std::move(set_aside.report));
      continue;
    }
    Json session = std::move(*read_back);
    std::error_code ec;
    // The time of the named file is the mark a stray file must beat. If it cannot be read there is
    // no mark, and the first candidate that passes the other tests is taken.
    std::optional<fs::file_time_type> newest = fs::last_write_time(path, ec);
    if (ec) newest.reset();
    for (const UnreferencedFile& file : unreferenced) {
      const Json& content = file.content;
      // A stray file replaces the session when it has the same id, an events array, a later
      // updatedAt than the summary and a modification time strictly newer than the best so far.
      // With the named file at 10:00 and strays at 10:05 and 10:03, the first is taken and the
      // second is skipped, because the mark has moved to 10:05.
      if (!same(member(content, "id"), member(entry, "id")) || !member(content, "events").is_array() ||
          !later_text(member(content, "updatedAt"), member(entry, "updatedAt")) || !file.modified ||
          (newest && *file.modified <= *newest))
        continue;
      Json replacement = content;
      // The loop below copies members the summary has and cannot clear one it lacks. A summary
      // that names a model without the unavailable flag therefore needs the flag removed here.
      if (member(entry, "modelId").is_string() && !has_member(entry, "modelUnavailable"))
        replacement.erase("modelUnavailable");
      for (const std::string_view key : kSummaryOverrides) {
        if (has_member(entry, key)) replacement[std::string(key)] = entry.at(std::string(key));
      }
      session = std::move(replacement);
      newest = file.modified;
    }
    kept.push_back(std::move(session));
  }
  // The summaries give way to full sessions, so the result can be read in the same way as the
  // older snapshot, with events inside each session.
  index["sessions"] = std::move(kept);
  return std::optional<Json>(std::move(index));
}

// Folds one workspace into the database for one account. It opens no transaction itself: the
// caller provides one and commits after all steps succeed. The database is held by reference and
// must outlive this object. Each settled session leaves its file version as the new baseline, so
// an unchanged file is skipped on the next run.
class Reconciler {
 public:
  Reconciler(SQLite::Database& db, std::string key) : db_(db), key_(std::move(key)) {}

  // Compares three versions: the files, the baseline and the database. With baseline A, database A
  // and files B, the database takes B. With baseline A, database C and files B, the database keeps
  // C and B goes to workspace_recovery.
  Status workspace_state(const Json& state) {
    const std::string text = encode(state);
    auto baseline = query(db_, "SELECT state FROM workspace_baseline WHERE account=?1", key_);
    if (baseline.executeStep() && baseline.getColumn(0).getString() == text) return {};
    // hasRow reports on the step taken above: a row that was found but held other text supplies
    // the old baseline.
    const std::optional<std::string> base =
        baseline.hasRow() ? std::optional(baseline.getColumn(0).getString()) : std::nullopt;
    auto row = query(db_, "SELECT state,revision FROM workspace_state WHERE account=?1", key_);
    if (!row.executeStep()) {
      execute(db_, "INSERT INTO workspace_state(account,state,revision) VALUES(?1,?2,1)", key_, text);
    } else if (base && row.getColumn(0).getString() == *base) {
      // The database still holds what the last run saw, so the files alone have changed and may
      // replace it under the next revision.
      CORVI_TRY(next, next_revision(row.getColumn(1).getInt64()));
      execute(db_, "UPDATE workspace_state SET state=?2,revision=?3 WHERE account=?1", key_, text, next);
    } else {
      // Either both sides changed or there is no baseline to tell which did. Values are compared
      // after decoding, so a mere difference in how equal states were encoded keeps no recovery.
      CORVI_TRY(stored, decode(row.getColumn(0).getString()));
      if (!same(stored, state))
        execute(db_, "INSERT OR IGNORE INTO workspace_recovery(account,hash,state) VALUES(?1,?2,?3)", key_,
                crypto::sha256_hex(text), text);
    }
    // The baseline moves in all three cases, including the one that kept the database's copy;
    // otherwise the same files would be weighed again on every run.
    execute(db_,
            "INSERT INTO workspace_baseline(account,state) VALUES(?1,?2) ON CONFLICT(account) DO UPDATE SET "
            "state=excluded.state",
            key_, text);
    return {};
  }

  // Conversations kept under "server:<id>" while a local one of that server
  // conversation exists go away; what they add is kept as a recovery first.
  Status merge_database_aliases() {
    auto statement =
        query(db_, "SELECT id,meta FROM conversations WHERE account=?1 AND archived=0 AND id LIKE 'server:%'",
              key_);
    for (const auto& [alias_id, meta_text] : read_aliases(statement)) {
      CORVI_TRY(meta, decode(meta_text));
      // The SQL pattern looks at the id alone, and LIKE ignores ASCII case by default, so the
      // exact prefix and the server id in the meta are checked here.
      if (!is_server_alias(alias_id, meta)) continue;
      const auto target = find_target(alias_id, member(meta, "serverConversationId").get<std::string>());
      // With no local conversation to stand in for it, the alias stays as it is.
      if (!target) continue;
      CORVI_TRY(target_meta, decode(target->meta));
      CORVI_TRY(events, stored_events(alias_id));
      if (alias_has_changes(meta, target_meta, events)) {
        Json body = meta;
        body["events"] = events;
        CORVI_TRY_STATUS(preserve_alias(alias_id, target->id, target->archived, meta, events, encode(body)));
      }
      // Reached after anything the alias adds has been kept, since a failed preserve_alias returns
      // above.
      execute(db_, "DELETE FROM conversation_events WHERE account=?1 AND id=?2", key_, alias_id);
      execute(db_, "DELETE FROM conversations WHERE account=?1 AND id=?2", key_, alias_id);
    }
    return {};
  }

  // Settles one session by the first case that fits: unchanged, alias of a local conversation,
  // archived, not stored, first seen, changed in the files alone, or changed on both sides. The
  // order matters: the alias and archive cases must come before any write, which would create a
  // second live conversation or revive an archived one. The session needs a string id and an
  // events member.
  Status session(const Json& session, const Json& workspace_sessions) {
    const std::string& id = session.at("id").get_ref<const std::string&>();
    const std::string body = encode(session);
    const Json meta = without(session, "events");
    const Json& events = session.at("events");
    auto baseline_row = query(db_, "SELECT body FROM legacy_baseline WHERE account=?1 AND id=?2", key_, id);
    const std::optional<std::string> baseline =
        baseline_row.executeStep() ? std::optional(baseline_row.getColumn(0).getString()) : std::nullopt;
    // A stored baseline that does not parse counts as different.
    const std::optional<Json> parsed_baseline = baseline ? to_optional(decode(*baseline)) : std::nullopt;

    // Equal text means the files have not changed since the last run, whatever the database holds
    // now.
    if (baseline == body) return {};
    if (parsed_baseline && same(without_volatile(session), without_volatile(*parsed_baseline)))
      return upsert_baseline(id, body);

    if (is_server_alias(id, session)) {
      const std::string& server = session.at("serverConversationId").get_ref<const std::string&>();
      if (const auto target = find_target(id, server)) {
        CORVI_TRY(other, decode(target->meta));
        if (alias_has_changes(session, other, events))
          CORVI_TRY_STATUS(preserve_alias(id, target->id, target->archived, meta, events, body));
        return upsert_baseline(id, body);
      }
      // The local conversation may stand later in the same files and not be stored yet, so the
      // files are searched after the database. Such a target has no stored row to be archived,
      // hence the false below.
      if (const Json* other = session_target(id, session, workspace_sessions)) {
        if (alias_has_changes(session, *other, events))
          CORVI_TRY_STATUS(preserve_alias(id, other->at("id").get<std::string>(), false, meta, events, body));
        return upsert_baseline(id, body);
      }
    }

    auto row =
        query(db_, "SELECT revision,archived,meta FROM conversations WHERE account=?1 AND id=?2", key_, id);
    // An archived conversation keeps its row, and the files' version is set aside under the same
    // id. Going on to write would reset the archived flag.
    if (row.executeStep() && row.getColumn(1).getInt64() != 0) {
      execute(db_, "INSERT OR IGNORE INTO archived_recovery(account,id,hash,body) VALUES(?1,?2,?3,?4)", key_,
              id, crypto::sha256_hex(body), body);
      return upsert_baseline(id, body);
    }
    if (!row.hasRow()) return write(id, 1, meta, events, id, body);
    const std::int64_t revision = row.getColumn(0).getInt64();
    CORVI_TRY(stored_meta, decode(row.getColumn(2).getString()));
    if (!baseline) {
      // Two different server conversations under one id are a conflict even if everything else
      // agrees. This must come before contained_in, which ignores serverConversationId.
      const Json& ours = member(session, "serverConversationId");
      const Json& theirs = member(stored_meta, "serverConversationId");
      if (ours.is_string() && theirs.is_string() && ours != theirs) return conflict(id, meta, events, body);
    }
    CORVI_TRY(stored_events_value, stored_events(id));
    Json copy = std::move(stored_meta);
    // The row stores the meta without its events, so they are put back before the copy is compared
    // with a whole session.
    copy["events"] = std::move(stored_events_value);
    // On first sight a stored copy that already has everything the files have is left alone, even
    // if it has more. Anything missing or different makes the files' version a separate recovery.
    if (!baseline)
      return contained_in(session, copy) ? upsert_baseline(id, body) : conflict(id, meta, events, body);
    // The first test means the database has not moved since the baseline: with title "A" in both
    // and "B" in the files at revision 4, the row becomes "B" at revision 5. Had the database held
    // "C", neither test would pass and "B" would become a recovery.
    if ((parsed_baseline && same(*parsed_baseline, copy)) || same(copy, session)) {
      CORVI_TRY(next, next_revision(revision));
      return write(id, next, meta, events, id, body);
    }
    return conflict(id, meta, events, body);
  }

 private:
  // Drops the error, so a baseline that cannot be decoded is treated as having no comparable
  // value.
  static std::optional<Json> to_optional(Result<Json> value) {
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  static Result<std::int64_t> next_revision(std::int64_t revision) {
    // Adding one to the largest value would be undefined signed overflow, so the run fails
    // instead.
    if (revision == std::numeric_limits<std::int64_t>::max()) return fail("revision overflow");
    return revision + 1;
  }

  // A local conversation of the same server conversation, live ones first.
  std::optional<Target> find_target(const std::string& alias_id, const std::string& server) {
    // The length 7 is that of "server:", which keeps other aliases out. Recoveries made by
    // conflict still carry serverConversationId, so the recoveryOriginalId test is needed to keep
    // them from being chosen. Sorting by archived<>0 puts live rows first, and the id makes the
    // choice stable between equals.
    auto row =
        query(db_,
              "SELECT id,archived,meta FROM conversations WHERE account=?1 AND id<>?2 AND "
              "substr(id,1,7)<>'server:' AND json_type(meta,'$.serverConversationId')='text' AND "
              "json_extract(meta,'$.serverConversationId')=?3 AND json_type(meta,'$.recoveryOriginalId') IS "
              "NULL ORDER BY archived<>0,id LIMIT 1",
              key_, alias_id, server);
    if (!row.executeStep()) return std::nullopt;
    return Target{row.getColumn(0).getString(), row.getColumn(1).getInt64() != 0,
                  row.getColumn(2).getString()};
  }

  // The first other session of the files that the alias stands for.
  static const Json* session_target(const std::string& alias_id, const Json& alias, const Json& sessions) {
    // Takes the first match in file order. The pointer returned leads into the given sessions and
    // is valid as long as they are.
    for (const Json& other : sessions) {
      const Json& id = member(other, "id");
      if (id.is_string() && id != alias_id && !id.get_ref<const std::string&>().starts_with(kServerPrefix) &&
          same(member(other, "serverConversationId"), member(alias, "serverConversationId")) &&
          !has_member(other, "recoveryOriginalId"))
        return &other;
    }
    return nullptr;
  }

  Result<Json> stored_events(const std::string& id) {
    // The order by seq matters because the events are compared as an array, where position counts.
    auto rows =
        query(db_, "SELECT event FROM conversation_events WHERE account=?1 AND id=?2 ORDER BY seq", key_, id);
    return read_events(rows);
  }

  Status preserve_alias(const std::string& alias_id, const std::string& target_id, bool target_archived,
                        const Json& alias_meta, const Json& events, const std::string& body) {
    // Next to an archived target no live conversation is made; the whole body is filed under the
    // target's id.
    if (target_archived) {
      execute(db_, "INSERT OR IGNORE INTO archived_recovery(account,id,hash,body) VALUES(?1,?2,?3,?4)", key_,
              target_id, crypto::sha256_hex(body), body);
      return {};
    }
    const std::string id = recovery_id(key_, alias_id, body);
    Json meta = alias_meta;
    meta["id"] = id;
    meta["recoveryOriginalId"] = target_id;
    // Cut from the server conversation, the recovery stands as a local conversation, and
    // find_target cannot match it by server id.
    for (const char* key : {"serverConversationId", "serverResponseId", "serverRunId", "serverTitleVersion",
                            "pendingTitle", "titleConflict"})
      meta.erase(key);
    // A count of 1 means the row is new. When an earlier run has already kept this version the
    // insert is ignored, and its events must not be added a second time.
    if (execute(db_,
                "INSERT OR IGNORE INTO conversations(account,id,revision,archived,meta) VALUES(?1,?2,1,0,?3)",
                key_, id, encode(meta)) == 1)
      insert_events(db_, key_, id, 0, elements(events));
    return {};
  }

  // Marks this version of the files as dealt with. The id is the session's id in the files, even
  // where the content was stored under a recovery id.
  Status upsert_baseline(const std::string& id, const std::string& body) {
    execute(
        db_,
        "INSERT INTO legacy_baseline(account,id,body) VALUES(?1,?2,?3) ON CONFLICT(account,id) DO UPDATE SET "
        "body=excluded.body",
        key_, id, body);
    return {};
  }

  // Stores meta and events under id but records the baseline under session_id. The two are equal
  // for an ordinary update and differ when conflict writes a recovery.
  Status write(const std::string& id, std::int64_t revision, const Json& meta, const Json& events,
               const std::string& session_id, const std::string& body) {
    execute(db_,
            "INSERT INTO conversations(account,id,revision,archived,meta) VALUES(?1,?2,?3,0,?4) ON "
            "CONFLICT(account,id) DO UPDATE SET revision=excluded.revision,archived=0,meta=excluded.meta",
            key_, id, revision, encode(meta));
    // The events are replaced as a whole; without the delete, those of the earlier version would
    // remain beside the new ones.
    execute(db_, "DELETE FROM conversation_events WHERE account=?1 AND id=?2", key_, id);
    insert_events(db_, key_, id, 0, elements(events));
    return upsert_baseline(session_id, body);
  }

  // The files' version becomes a conversation of its own beside the stored one.
  Status conflict(const std::string& id, Json meta, const Json& events, const std::string& body) {
    const std::string recovery = recovery_id(key_, id, body);
    meta["id"] = recovery;
    meta["recoveryOriginalId"] = id;
    // If the files return to a version that was already kept, its recovery exists under the same
    // id. Writing again would overwrite whatever has been done in that conversation since.
    if (query(db_, "SELECT 1 FROM conversations WHERE account=?1 AND id=?2", key_, recovery).executeStep())
      return upsert_baseline(id, body);
    return write(recovery, 1, meta, events, id, body);
  }

  SQLite::Database& db_;
  const std::string key_;
};

}  // namespace

// Reads the files under the workspace lock, then applies them in one database transaction. Without
// files, or with files of another account, it succeeds before the database is opened.
Status reconcile(store_lock::Locks& locks, const fs::path& database, const fs::path& snapshot,
                 const Json& account) {
  return with_store(locks, [&]() -> Status {
    CORVI_TRY(key, account_key(account));
    // Past a damaged index, which the workspace's own load reports.
    CORVI_TRY(workspace, locks.workspace.run(
                             [&] { return damaged_file::past_report([&] { return assemble(snapshot); }); }));
    if (!workspace) return {};
    CORVI_TRY(files_key, account_key(member(*workspace, "account")));
    // Files of another account are not this account's to fold in.
    if (files_key != key) return {};
    CORVI_TRY(db, open(database));
    // IMMEDIATE takes the write lock at the start, so no other writer can change the rows between
    // the comparisons and the writes based on them. A failed step returns before commit, and the
    // transaction's destructor rolls everything back.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    Reconciler reconciler(db, key);
    // Sessions have baselines of their own; left in, a change to any one of them would count as a
    // change of the workspace state.
    CORVI_TRY_STATUS(reconciler.workspace_state(without(*workspace, "sessions")));
    CORVI_TRY_STATUS(reconciler.merge_database_aliases());
    const Json& sessions = workspace->at("sessions");
    for (const Json& session : sessions)
      CORVI_TRY_STATUS(reconciler.session(session, sessions));
    transaction.commit();
    return {};
  });
}

}  // namespace conversation_store
