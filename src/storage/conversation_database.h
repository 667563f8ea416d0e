#pragma once
// The conversation database file beneath the store's operations: opening a
// connection (schema, migration, refusal of foreign and newer files, rollback
// of an unfinished restore), standalone copies, and the guard that runs an
// operation under the store lock with SQLite's errors turned into their text.
// Only the storage's own sources and tests include it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "common/json_policy.h"
#include "common/result.h"
#include "storage/store_lock.h"

namespace conversation_store {

inline constexpr int kSchemaVersion = 2;

// How failures the interface reacts to begin: a full disk, and a database
// that could not be read and was moved aside (the interface offers backups).
inline constexpr std::string_view kDiskFull = "disk_full";
inline constexpr std::string_view kDatabaseSetAside = "conversation_database_set_aside";
// The report of a write-ahead log that held saves SQLite could not replay: the
// log was copied aside and the database opened with what it could read.
inline constexpr std::string_view kLogSetAside = "conversation_log_set_aside";

// "disk_full: the disk is full (<cause>)".
std::string disk_full_text(std::string_view cause);

// SQLite's message, worded as a full disk when it was one.
std::string sqlite_error_text(const SQLite::Exception& error);

// `work` with SQLite's exceptions (and the file-system's) answered as their
// message; the library reports every failure of a statement by throwing.
template <class Work>
std::invoke_result_t<Work> sqlite_guard(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const SQLite::Exception& error) {
    return fail(sqlite_error_text(error));
  } catch (const std::filesystem::filesystem_error& error) {
    if (error.code() == std::errc::no_space_on_device) return fail(disk_full_text(error.code().message()));
    return fail(error.code().message());
  }
}

// `work` under the store lock, SQLite's failures answered as their message.
template <class Work>
std::invoke_result_t<Work> with_store(store_lock::Locks& locks, Work&& work) {
  return locks.store.run([&] { return sqlite_guard(work); });
}

// A configured connection: WAL, foreign keys, 5 s busy timeout, schema at
// version 2. Creates the file (0600, with its schema, under its name by one
// rename) and its folders when missing. An existing file that is empty, not a
// database, damaged or without a schema is moved to
// "conversations.sqlite.damaged-<time>" and the open fails with
// kDatabaseSetAside; the next open starts a new one. A damaged write-ahead log
// (see wal_check) is first copied to "conversations.sqlite-wal.damaged-<time>"
// and its report held for the start-up (kLogSetAside), once per damage; the
// open then goes on.
Result<SQLite::Database> open(const std::filesystem::path& database);

// A database set aside leaves a record beside it, "conversations.sqlite.set-aside",
// holding the report, until a backup is restored or the user starts a new
// history: meanwhile every start reports it again and no backup is taken, so
// the generations from before the damage stay as they are.
std::filesystem::path set_aside_record(const std::filesystem::path& database);
// Fails with the recorded report while the record exists.
Status pending_set_aside(const std::filesystem::path& database);

// `open` for operations that only read: when the disk is too full for the
// companions a writable connection needs, a read-only view of the file while
// its write-ahead log holds nothing.
Result<SQLite::Database> open_for_reading(const std::filesystem::path& database);

// The database path with its extension "sqlite" replaced by `extension`
// ("sqlite.backup.0" gives "conversations.sqlite.backup.0").
std::filesystem::path derived_path(const std::filesystem::path& database, std::string_view extension);

// A random version-4 UUID, lower-case and hyphenated.
Result<std::string> random_uuid();

// A prepared statement with its parameters bound in order (?1, ?2, ...).
template <class... Args>
SQLite::Statement query(SQLite::Database& db, const char* sql, const Args&... args) {
  SQLite::Statement statement(db, sql);
  int index = 0;
  (statement.bind(++index, args), ...);
  return statement;
}

// Runs a statement that answers no rows, its parameters bound in order;
// answers the rows it changed.
template <class... Args>
int execute(SQLite::Database& db, const char* sql, const Args&... args) {
  return query(db, sql, args...).exec();
}

// The file a copy is written into before it is renamed to its final name.
// Created empty (0600) only while none of its companions exist; the drop
// deletes it and its companions, whatever became of the copy.
class BackupStage {
 public:
  static Result<BackupStage> create(std::filesystem::path path);
  BackupStage(BackupStage&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  BackupStage& operator=(BackupStage&&) = delete;
  BackupStage(const BackupStage&) = delete;
  ~BackupStage();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit BackupStage(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// An online copy of `source` into the stage at `destination`, switched to
// rollback-journal mode "delete" and checked; `require_version_1` for the copy
// before the migration.
Status write_standalone_backup(SQLite::Database& source, const std::filesystem::path& destination,
                               bool require_version_1);

// Opens read-only, passes the integrity check and has schema version 1 or 2.
Status validate_backup(const std::filesystem::path& path);

// Inserts `events` at positions from `first_seq` upward.
void insert_events(SQLite::Database& db, const std::string& key, const std::string& id,
                   std::int64_t first_seq, std::span<const Json> events);
// The elements of a JSON array (none for any other value).
std::span<const Json> elements(const Json& array);

// Readers of rows of stored JSON, for the records and reconciliation.
// The first column of each row decoded, in the statement's order.
Result<Json> read_events(SQLite::Statement& statement);
// The first column of each row as it is stored, each text checked, joined by
// commas onto `out`; the first text that does not parse ends it with the
// parser's message.
Status append_events(SQLite::Statement& statement, std::string& out);
// A stored text that is handed on unparsed: the store's own form passes a
// quick check, anything else must pass the strict reader.
Status check_stored(std::string_view text);
// The two text columns of each row, unparsed.
std::vector<std::pair<std::string, std::string>> read_aliases(SQLite::Statement& statement);

}  // namespace conversation_store
