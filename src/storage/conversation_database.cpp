/*
 * Opens the SQLite conversation database and brings it to a usable state, and holds the backup,
 * row and JSON helpers that the rest of the store builds on. An open claims the directory, undoes
 * an interrupted restore, creates a missing database, copies a damaged log aside and only then
 * lets SQLite read the file, migrating version 1 on the way. Damaged or empty files are moved
 * aside and reported, not overwritten. New databases and copies are built under a stage name and
 * renamed when complete. Errors travel as text whose leading code other functions here test, so
 * those prefixes must stay in front.
 */
#include "storage/conversation_database.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/statvfs.h>

#include <SQLiteCpp/Backup.h>
#include <sqlite3.h>

#include "common/crypto.h"
#include "common/damaged_file.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "common/wait_guard.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "storage/conversation_store.h"
#include "storage/storage_files.h"
#include "storage/store_owner.h"
#include "storage/stored_json.h"
#include "storage/wal_check.h"

namespace conversation_store {

namespace fs = std::filesystem;

namespace {

// The order matters: migration from version 1 creates the tables from index 4 on, so the first
// four are those such a database already has. Events refer to conversations by foreign key, so a
// conversation row must exist before its events.
constexpr std::array<const char*, 7> kCreateTables = {
    "CREATE TABLE conversations(account TEXT NOT NULL, id TEXT NOT NULL, revision INTEGER NOT NULL, archived "
    "INTEGER NOT NULL DEFAULT 0, meta TEXT NOT NULL, PRIMARY KEY(account,id))",
    "CREATE TABLE conversation_events(account TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL, event "
    "TEXT NOT "
    "NULL, PRIMARY KEY(account,id,seq), FOREIGN KEY(account,id) REFERENCES conversations(account,id))",
    "CREATE TABLE workspace_state(account TEXT PRIMARY KEY, state TEXT NOT NULL, revision INTEGER NOT NULL)",
    "CREATE TABLE legacy_baseline(account TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL, PRIMARY "
    "KEY(account,id))",
    "CREATE TABLE workspace_baseline(account TEXT PRIMARY KEY, state TEXT NOT NULL)",
    "CREATE TABLE workspace_recovery(account TEXT NOT NULL, hash TEXT NOT NULL, state TEXT NOT NULL, PRIMARY "
    "KEY(account,hash))",
    "CREATE TABLE archived_recovery(account TEXT NOT NULL, id TEXT NOT NULL, hash TEXT NOT NULL, body TEXT "
    "NOT NULL, "
    "PRIMARY KEY(account,id,hash))",
};

constexpr std::string_view kRecoveryPrefix = "conversation-recovery-";

// A batch of statements in one immediate transaction; a failure leaves the
// transaction to the connection's close, which rolls it back.
std::string batch(std::size_t first_table, std::string_view before) {
  std::string sql = "BEGIN IMMEDIATE;";
  // The extra statements run inside the transaction and ahead of the tables, so they succeed or
  // roll back together with them.
  sql += before;
  for (std::size_t i = first_table; i < kCreateTables.size(); ++i) {
    sql += kCreateTables[i];
    sql += ';';
  }
  // The version is set in the same transaction, so no reader can see version 2 without its tables.
  sql += "PRAGMA user_version=2;COMMIT;";
  return sql;
}

// Copies each live file a restore moved aside back into place; the copies
// reach their names by one rename each, so a live file is whole or the old one.
Status roll_back_restore(const fs::path& database, const fs::path& recovery) {
  for (const std::string_view suffix : {"", "-wal", "-shm"}) {
    const fs::path live = fs::path(database.string() + std::string(suffix));
    if (!live.has_filename()) return fail("invalid database path");
    const fs::path saved = recovery / live.filename();
    // A companion that was not moved aside has nothing to put back, so the live name is left as it
    // is.
    if (!storage_files::metadata_readable(saved)) continue;
    CORVI_TRY(uuid, random_uuid());
    const fs::path temporary = recovery / ("rollback-" + uuid);
    std::error_code ec;
    // Copied, not moved: the saved files stay in the recovery folder, so a rollback that stops
    // halfway can run again from the start at the next open.
    fs::copy_file(saved, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temporary, live, ec);
    if (ec) return fail(ec.message());
  }
  return {};
}

// The marker holds the name of the recovery folder beside the database. While it exists, a restore
// counts as unfinished and the old files win, even if the restored copy had already taken the
// database's name.
Status handle_restore_marker(const fs::path& database) {
  const fs::path marker = derived_path(database, "sqlite.restore-pending");
  if (!storage_files::metadata_readable(marker)) return {};
  CORVI_TRY(name, storage_files::read_whole_file(marker));
  if (!text::is_valid_utf8(name)) return fail("stream did not contain valid UTF-8");
  // The name is joined to the database's directory below, so it must have the expected prefix and
  // no separator that could lead elsewhere.
  if (name.size() < 22 || !name.starts_with(kRecoveryPrefix) ||
      name.find_first_of("/\\") != std::string::npos)
    return fail("invalid conversation recovery marker");
  if (!database.has_parent_path()) return fail("missing database directory");
  if (!database.has_filename()) return fail("invalid database path");
  const fs::path recovery = database.parent_path() / name;
  // The restore moves the main file first. If it is not in the folder, either nothing had been
  // moved or the moves were already undone, and only the marker has to go.
  if (storage_files::metadata_readable(recovery / database.filename()))
    CORVI_TRY_STATUS(roll_back_restore(database, recovery));
  std::error_code ec;
  // Removed last, so a failure or crash before this point leaves the marker and the next open
  // repeats the rollback.
  if (!fs::remove(marker, ec) && ec) return fail(ec.message());
  return {};
}

// Keeps a verified copy of the version 1 database before changing anything. If the schema change
// then fails, the database remains at version 1 and the next open tries again, replacing the copy.
Status migrate_from_version_1(SQLite::Database& db, const fs::path& database) {
  CORVI_TRY(uuid, random_uuid());
  CORVI_TRY(stage, BackupStage::create(derived_path(database, "sqlite.pre-v2." + uuid + ".tmp")));
  CORVI_TRY_STATUS(write_standalone_backup(db, stage.path(), true));
  std::error_code ec;
  fs::rename(stage.path(), derived_path(database, "sqlite.pre-v2"), ec);
  if (ec) return fail(ec.message());
  // Existing workspace rows start at revision 1. Starting at index 4 adds the baseline, recovery
  // and archived recovery tables; creating an earlier one would fail because it exists.
  db.exec(batch(4, "ALTER TABLE workspace_state ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;"));
  return {};
}

// The schema is only ever created in a file of its own, which then takes the
// database's name: a file found there always came from an earlier open.
Status create_fresh(const fs::path& database) {
  CORVI_TRY(uuid, random_uuid());
  CORVI_TRY(stage, BackupStage::create(derived_path(database, "sqlite.new." + uuid + ".tmp")));
  {
    SQLite::Database db(stage.path(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX, 5000);
    db.exec("PRAGMA journal_mode=WAL;");
    db.exec(batch(0, ""));
  }  // the last connection folds its log into the file and removes it
  // The rename refuses to replace an existing file. If another opener created the database first,
  // EEXIST counts as success: that file is used and the stage is deleted when it goes out of
  // scope.
  if (::renameat2(AT_FDCWD, stage.path().c_str(), AT_FDCWD, database.c_str(), RENAME_NOREPLACE) != 0 &&
      errno != EEXIST)
    return fail(errno_text());
  return {};
}

// Moves the database and its companions to "<name>.damaged-<time>" and answers
// the error the interface shows, naming the kept file.
Status set_aside(const fs::path& database, std::string_view cause) {
  // The log and shared memory files move along, since the log may hold commits that the main file
  // lacks and must not be applied to a new database of the same name.
  CORVI_TRY(kept, damaged_file::keep_aside(database,
                                           {.code = kDatabaseSetAside,
                                            .what = "the conversation database",
                                            .then = "restore a backup or start a new history in the window"},
                                           cause, {"-wal", "-shm"}));
  // The record makes later calls to pending_set_aside fail until it is removed. Failing to write
  // it is only logged, because the file has already moved and the caller still needs the report.
  if (Status recorded = private_files::atomic_write_private_file(set_aside_record(database), kept.report);
      !recorded)
    logging::linef("Corvi: the set-aside conversation database could not be recorded: {}", recorded.error());
  return fail(std::move(kept.report));
}

// The damaged logs already copied aside, by database, generation and damage:
// a log that another connection keeps open outlives the open that found it.
struct CopiedLogs {
  std::mutex mutex;
  std::set<std::string> keys;
};

CopiedLogs& copied_logs() {
  static CopiedLogs* const logs = new CopiedLogs();  // lives until the process exits
  return *logs;
}

// SQLite replays a write-ahead log up to its first bad frame and drops the
// rest; a log damaged with saves after that is copied aside first, so nothing
// acknowledged is lost for good, and the start-up reports it.
Status keep_damaged_log(const fs::path& database) {
  const fs::path log = database.string() + "-wal";
  std::error_code ec;
  // A missing log sets the error code and, like an empty one, leaves nothing to check.
  if (fs::file_size(log, ec) == 0 || ec) return {};
  CORVI_TRY(bytes, storage_files::read_whole_file(log));
  const wal_check::Finding finding = wal_check::check(bytes);
  if (!finding.damage) return {};
  CopiedLogs& copied = copied_logs();
  // Held through the copy, so two threads that find the same damage do not both copy it.
  std::lock_guard lock(copied.mutex);
  // The first 32 bytes are the log's header, whose salts change when SQLite restarts the log.
  // Damage in a later generation therefore gets its own copy, while reopening the same one does
  // not.
  std::string key = fmt::format("{}\n{}\n{}", database.string(), finding.committed, bytes.substr(0, 32));
  if (copied.keys.contains(key)) return {};
  // A failed copy fails the open, because opening the database would let SQLite discard the frames
  // not yet saved.
  CORVI_TRY(kept,
            damaged_file::keep_copy(
                log,
                {.code = kLogSetAside,
                 .what = "the conversation database's write-ahead log",
                 .then = "the history opens with the saves before the damage, and the copy keeps the rest"},
                *finding.damage,
                [&](const fs::path& copy) { return private_files::atomic_write_private_file(copy, bytes); }));
  // Recorded only after the copy succeeded, so a failed attempt is repeated by the next open.
  copied.keys.insert(std::move(key));
  damaged_file::hold(std::move(kept.report));
  return {};
}

bool is_damage(int code) {
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// Full-disk failures: SQLite's own SQLITE_FULL, or an I/O error (the shared
// memory file that every WAL connection maps, even one that only reads) whose
// system error was ENOSPC.
bool is_disk_full(SQLite::Database& db, const SQLite::Exception& error) {
  return error.getErrorCode() == SQLITE_FULL ||
         (error.getErrorCode() == SQLITE_IOERR && sqlite3_system_errno(db.getHandle()) == ENOSPC);
}

// Separates three outcomes: a full disk gives an error and leaves the file alone, damage or a
// missing schema moves it aside, and other SQLite errors are rethrown for the guard in open.
Result<SQLite::Database> open_configured(const fs::path& database) {
  wait_guard::blocking_call("a database open");
  std::optional<SQLite::Database> db;
  int version = 0;
  std::int64_t tables = 0;
  std::optional<std::string> damage;
  try {
    // SQLite reads the file lazily, so damage usually shows at the first query below and not here.
    // The 5000 is the busy timeout in milliseconds.
    db.emplace(database, SQLite::OPEN_READWRITE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, 5000);
    // Read before anything is written, so a file set aside keeps its bytes.
    version = db->execAndGet("PRAGMA user_version").getInt();
    tables =
        db->execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")
            .getInt64();
    // Foreign keys are a setting of the connection, not of the file, so every open has to turn
    // them on. The condition keeps SQLite from writing to a file that is about to be set aside.
    if (version != 0 || tables != 0) db->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  } catch (const SQLite::Exception& error) {
    // The system error is read from the connection, so this needs one that was constructed.
    if (db && is_disk_full(*db, error)) return fail(disk_full_text(error.what()));
    if (!is_damage(error.getErrorCode())) throw;
    damage = error.what();
  }
  if (!damage && version == 0 && tables == 0) damage = "it holds no conversation schema";
  if (damage) {
    // Closes the connection before the files are renamed, so SQLite does not hold them or touch
    // their companions during the move.
    db.reset();
    return std::unexpected(set_aside(database, *damage).error());
  }
  if (version >= 3) return fail("unsupported conversation database version");
  // Tables without a version are not treated as damage: the file stays in place and the open is
  // refused.
  if (version == 0) return fail("unversioned conversation database requires recovery");
  if (version == 1) CORVI_TRY_STATUS(migrate_from_version_1(*db, database));
  return std::move(*db);
}

// The database through a read-only view that needs no writable companions:
// only sound while its write-ahead log holds nothing.
Result<SQLite::Database> open_immutable(const fs::path& database) {
  std::error_code ec;
  const auto log_size = fs::file_size(database.string() + "-wal", ec);
  // An immutable view ignores the log, so commits still in it would silently be missing. A log
  // that does not exist sets the error code and passes.
  if (!ec && log_size != 0) return fail("the write-ahead log holds changes");
  std::string uri = "file:";
  for (const char c : database.string()) {
    // These three characters have a meaning in a URI and would cut or change the path. For
    // example, /data/a#1.sqlite becomes file:/data/a%231.sqlite before the parameter is added.
    if (c == '%' || c == '?' || c == '#')
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      uri += c;
  }
  uri += "?immutable=1";
  return SQLite::Database(uri, SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX);
}

bool is_busy(int code) {
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

}  // namespace

fs::path set_aside_record(const fs::path& database) {
  return derived_path(database, "sqlite.set-aside");
}

// Success means that nothing is pending. Once the record exists the answer is a failure, with the
// stored report if it is readable and well formed and a general message otherwise, so a damaged
// record still blocks.
Status pending_set_aside(const fs::path& database) {
  const fs::path record = set_aside_record(database);
  if (!storage_files::entry_exists(record)) return {};
  auto report = storage_files::read_whole_file(record);
  if (report && report->starts_with(kDatabaseSetAside) && text::is_valid_utf8(*report))
    return fail(std::move(*report));
  return failf(
      "{}: the conversation database was set aside earlier; restore a backup or start a new "
      "history in the window",
      kDatabaseSetAside);
}

// Replaces the last extension instead of appending: history.sqlite with sqlite.new gives
// history.sqlite.new. SQLite's own companions are different, as their suffix is appended to the
// full name.
fs::path derived_path(const fs::path& database, std::string_view extension) {
  return fs::path(database).replace_extension(extension);
}

Result<std::string> random_uuid() {
  CORVI_TRY(bytes, crypto::random_bytes(16));
  // Sets the version 4 and variant bits that a random UUID carries: a byte 6 of FF becomes 4F, and
  // a byte 8 of FF becomes BF. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = crypto::to_hex(bytes.data(), bytes.size());
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

// The code comes first because open_for_reading recognises a full disk by this prefix.
std::string disk_full_text(std::string_view cause) {
  return fmt::format("{}: the disk is full ({})", kDiskFull, cause);
}

// An exception carries no system error, so only SQLITE_FULL is recognised here; is_disk_full
// covers the I/O errors while the connection is still at hand.
std::string sqlite_error_text(const SQLite::Exception& error) {
  if (error.getErrorCode() == SQLITE_FULL) return disk_full_text(error.what());
  return error.what();
}

namespace {

// Where nothing can be written, the store is read through its immutable view.
bool on_read_only_file_system(const fs::path& database) {
  struct statvfs info {};
  return ::statvfs(database.parent_path().c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace

// The order of the steps is part of the contract: each one relies on the state the previous one
// left, and SQLite touches the live database only in the last.
Result<SQLite::Database> open(const fs::path& database) {
  return sqlite_guard([&]() -> Result<SQLite::Database> {
    if (database.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(database.parent_path(), ec);
      if (ec) return fail(ec.message());
    }
    // Claimed before anything is repaired or created, so the steps below do not run on a store
    // whose claim failed.
    CORVI_TRY_STATUS(store_owner::claim(database.parent_path()));
    // A restore that stopped after moving the database away leaves no file here. It must be put
    // back before the check below takes the store for a new one.
    CORVI_TRY_STATUS(handle_restore_marker(database));
    if (!storage_files::entry_exists(database)) {
      CORVI_TRY_STATUS(create_fresh(database));
    } else {
      std::error_code ec;
      // create_fresh publishes only complete files, so an empty one has lost its content. SQLite
      // would accept it as a new, blank database.
      if (fs::file_size(database, ec) == 0 && !ec)
        return std::unexpected(set_aside(database, "the file is empty").error());
    }
    // Must come before the open, as SQLite's recovery may drop the damaged part of the log.
    CORVI_TRY_STATUS(keep_damaged_log(database));
    return open_configured(database);
  });
}

// Tries a normal open first, with its repairs and migration, and falls back to the immutable view
// only for a full disk or a read-only file system. Callers must not write through the result.
Result<SQLite::Database> open_for_reading(const fs::path& database) {
  auto db = open(database);
  // A store in use elsewhere gets no fallback: an immutable view assumes that the file does not
  // change while it is open.
  if (db || db.error().starts_with(store_owner::kInUse) ||
      !(db.error().starts_with(kDiskFull) || on_read_only_file_system(database)))
    return db;
  auto view = sqlite_guard([&] { return open_immutable(database); });
  // The first error is returned, since it names the real cause and not why the fallback failed.
  if (!view) return db;
  return view;
}

// Reserves the stage name with an empty file that SQLite then opens. The returned object owns the
// name and its companions until it is destroyed.
Result<BackupStage> BackupStage::create(fs::path path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ec;
    // The link itself is examined, so even a dangling link counts as present. A leftover log or
    // journal could otherwise be applied to the new file.
    const fs::file_status status = fs::symlink_status(fs::path(path.string() + suffix), ec);
    if (fs::exists(status)) return fail("backup stage sidecar already exists");
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  }
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the history readable by its
  // owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text());
  ::close(fd);
  return BackupStage(std::move(path));
}

// Runs after success too. By then the main file has been renamed away, so removing it finds
// nothing, while any leftover companions are still deleted.
BackupStage::~BackupStage() {
  if (path_.empty()) return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    fs::remove(fs::path(path_.string() + suffix), ignored);
  }
}

// The destination becomes a single file that needs no companions. It is checked before the caller
// renames it into place, and a failure leaves its removal to the stage's owner.
Status write_standalone_backup(SQLite::Database& source, const fs::path& destination,
                               bool require_version_1) {
  return sqlite_guard([&]() -> Status {
    {
      // The scope ends the backup and then closes the copy before it is reopened below. The backup
      // is declared last so that it is finished first.
      SQLite::Database copy(destination, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      SQLite::Backup backup(copy, "main", source, "main");
      // No retry: a source busy in another process fails the copy at once.
      for (;;) {
        // Copies up to 100 pages per step. A plain success means that pages remain, so the loop
        // goes on.
        const int code = backup.executeStep(100);
        if (code == SQLITE_DONE) break;
        if (is_busy(code)) throw SQLite::Exception(sqlite3_errstr(code), code);
      }
    }
    SQLite::Database copy(destination, SQLite::OPEN_READWRITE);
    // The copied header still marks the database as WAL. Leaving that mode lets the file be copied
    // and renamed on its own.
    const std::string mode = copy.execAndGet("PRAGMA journal_mode=DELETE").getString();
    if (text::ascii_lower(mode) != "delete") return fail("backup journal mode could not be changed");
    const std::string integrity = copy.execAndGet("PRAGMA integrity_check").getString();
    const int version = copy.execAndGet("PRAGMA user_version").getInt();
    // Migration requires version 1, so a database that is already migrated cannot be kept under
    // the pre-v2 name.
    if (integrity != "ok" || (version != 1 && version != 2) || (require_version_1 && version != 1))
      return fail("invalid conversation backup");
    return {};
  });
}

// Opened read-only, so a missing file is an error and is not created. Version 1 is accepted
// because the open after a restore migrates it.
Status validate_backup(const fs::path& path) {
  return sqlite_guard([&]() -> Status {
    SQLite::Database copy(path, SQLite::OPEN_READONLY);
    const std::string integrity = copy.execAndGet("PRAGMA integrity_check").getString();
    const int version = copy.execAndGet("PRAGMA user_version").getInt();
    if (integrity != "ok" || (version != 1 && version != 2)) return fail("invalid conversation backup");
    return {};
  });
}

// Numbers the events from first_seq: three events starting at 5 become 5, 6 and 7. A number
// already used violates the primary key and throws, so callers need a guard, and a transaction if
// a partial batch must not remain.
void insert_events(SQLite::Database& db, const std::string& key, const std::string& id,
                   std::int64_t first_seq, std::span<const Json> events) {
  SQLite::Statement insert(db, "INSERT INTO conversation_events(account,id,seq,event) VALUES(?1,?2,?3,?4)");
  insert.bind(1, key);
  insert.bind(2, id);
  std::int64_t seq = first_seq;
  for (const Json& event : events) {
    insert.bind(3, seq++);
    insert.bind(4, encode(event));
    insert.exec();
    // A statement must be reset before it is bound again. The reset keeps the bindings, so account
    // and id are bound only once.
    insert.reset();
  }
}

// The span points into the given array and must not outlive or survive a change to it. A value
// that is not an array counts as empty.
std::span<const Json> elements(const Json& array) {
  if (!array.is_array()) return {};
  return array.get_ref<const Json::array_t&>();
}

// Expects the event text in column 0 and keeps the statement's row order. One undecodable event
// fails the whole read.
Result<Json> read_events(SQLite::Statement& statement) {
  Json events = Json::array();
  while (statement.executeStep()) {
    CORVI_TRY(event, decode(statement.getColumn(0).getString()));
    events.push_back(std::move(event));
  }
  return events;
}

// Joins the stored texts with commas without building JSON values, which spares parsing and
// encoding them again. The caller supplies the brackets. On failure, out keeps the events already
// appended and must be discarded.
Status append_events(SQLite::Statement& statement, std::string& out) {
  bool first = true;
  while (statement.executeStep()) {
    const SQLite::Column column = statement.getColumn(0);
    // The text is fetched before its length, since fetching may convert the value, and both hold
    // only until the next step.
    const char* text = column.getText();
    const std::string_view event(text, static_cast<std::size_t>(column.getBytes()));
    CORVI_TRY_STATUS(check_stored(event));
    if (!first) out += ',';
    out += event;
    first = false;
  }
  return {};
}

// The quick scan can only accept. Text it does not accept gets a full parse, which decides.
Status check_stored(std::string_view text) {
  if (stored_json::plainly_sound(text)) return {};
  CORVI_TRY_STATUS(decode(text));
  return {};
}

std::vector<std::pair<std::string, std::string>> read_aliases(SQLite::Statement& statement) {
  std::vector<std::pair<std::string, std::string>> rows;
  while (statement.executeStep())
    rows.emplace_back(statement.getColumn(0).getString(), statement.getColumn(1).getString());
  return rows;
}

// Gives the key under which rows are stored. Null maps to the empty key, and an id that is blank
// after trimming is refused, so it cannot fall into the rows of the null account.
Result<std::string> account_key(const Json& account) {
  if (account.is_null()) return std::string();
  if (account.is_object()) {
    const auto user = account.find("corviUserId");
    if (user != account.end() && user->is_string()) {
      const std::string_view trimmed = text::trim(user->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return fail("invalid workspace account");
}

std::string encode(const Json& value) {
  return json_policy::canonical(value);
}

Result<Json> decode(std::string_view text) {
  return json_policy::parse(text);
}

}  // namespace conversation_store
