// Three rotating standalone backups of the database beside it, and restoring
// one in place of the live files, which move into a recovery folder.
#include <vector>

#include <sys/stat.h>

#include "common/fault_hook.h"
#include "common/log.h"
#include "files/private_files.h"
#include "storage/conversation_database.h"
#include "storage/conversation_store.h"
#include "storage/storage_files.h"

namespace conversation_store {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kGenerations = 3;

Json modified_at_epoch_ms(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// Renames back every moved file, the latest first, ignoring errors.
void undo_moves(const std::vector<std::pair<fs::path, fs::path>>& moves) {
  for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
    std::error_code ignored;
    fs::rename(move->second, move->first, ignored);
  }
}

// A copy holding at least one conversation row; false for one that cannot be read.
bool holds_conversations(const fs::path& copy) {
  if (!storage_files::metadata_readable(copy)) return false;
  auto holds = sqlite_guard([&]() -> Result<bool> {
    SQLite::Database db(copy, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT EXISTS(SELECT 1 FROM conversations)").getInt() != 0;
  });
  return holds && *holds;
}

// The rotation drops the oldest generation once the middle one moves onto it;
// a copy holding no conversations never does that to the last one that does.
bool would_push_out_last_conversations(const fs::path& database, const fs::path& fresh) {
  const fs::path oldest = backup_path(database, kGenerations - 1);
  if (!storage_files::metadata_readable(backup_path(database, kGenerations - 2)) ||
      !holds_conversations(oldest))
    return false;
  if (holds_conversations(fresh)) return false;
  for (unsigned generation = 0; generation + 1 < kGenerations; ++generation)
    if (holds_conversations(backup_path(database, generation))) return false;
  return true;
}

Status copy_into_place(const fs::path& database, const fs::path& from, const fs::path& to) {
  CORVI_TRY(uuid, random_uuid());
  CORVI_TRY(stage, BackupStage::create(derived_path(database, "sqlite.backup." + uuid + ".tmp")));
  CORVI_TRY_STATUS(fault_hook::at("backup: copy a generation"));
  std::error_code ec;
  fs::copy_file(from, stage.path(), fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    CORVI_TRY_STATUS(fault_hook::at("backup: rename a generation"));
    fs::rename(stage.path(), to, ec);
  }
  if (ec == std::errc::no_space_on_device) return fail(disk_full_text(ec.message()));
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

fs::path backup_path(const fs::path& database, unsigned generation) {
  return derived_path(database, "sqlite.backup." + std::to_string(generation));
}

Status backup(store_lock::Locks& locks, const fs::path& database) {
  return with_store(locks, [&]() -> Status {
    CORVI_TRY(db, open(database));
    CORVI_TRY(uuid, random_uuid());
    CORVI_TRY(stage, BackupStage::create(derived_path(database, "sqlite.backup." + uuid + ".tmp")));
    CORVI_TRY_STATUS(write_standalone_backup(db, stage.path(), false));
    if (would_push_out_last_conversations(database, stage.path())) {
      logging::line(
          "Corvi: conversation backup skipped: it holds no conversations and would push out the last backup "
          "that does");
      return {};
    }
    // Each generation is copied to a temporary name and renamed over the next
    // one, so a crash or a full disk leaves every generation whole.
    for (unsigned generation = kGenerations - 1; generation > 0; --generation) {
      const fs::path older = backup_path(database, generation - 1);
      if (!storage_files::metadata_readable(older)) continue;
      CORVI_TRY_STATUS(copy_into_place(database, older, backup_path(database, generation)));
    }
    CORVI_TRY_STATUS(fault_hook::at("backup: rename the new copy"));
    std::error_code ec;
    fs::rename(stage.path(), backup_path(database, 0), ec);
    if (ec) return fail(ec.message());
    return {};
  });
}

Result<Json> list_backups(store_lock::Locks& locks, const fs::path& database) {
  return with_store(locks, [&]() -> Result<Json> {
    Json entries = Json::array();
    for (unsigned generation = 0; generation < kGenerations; ++generation) {
      const fs::path path = backup_path(database, generation);
      if (!storage_files::metadata_readable(path) || !validate_backup(path)) continue;
      Json entry = Json::object();
      entry["index"] = generation;
      entry["modifiedAtEpochMs"] = modified_at_epoch_ms(path);
      entries.push_back(std::move(entry));
    }
    return entries;
  });
}

Result<std::string> restore_backup(store_lock::Locks& locks, const fs::path& database, std::uint64_t index) {
  return with_store(locks, [&]() -> Result<std::string> {
    if (index >= kGenerations) return fail("invalid backup index");
    const fs::path chosen = backup_path(database, static_cast<unsigned>(index));
    CORVI_TRY_STATUS(validate_backup(chosen));
    if (!database.has_parent_path()) return fail("missing database directory");
    CORVI_TRY(uuid, random_uuid());
    const fs::path recovery = database.parent_path() / ("conversation-recovery-" + uuid);
    if (::mkdir(recovery.c_str(), 0777) != 0) return fail(errno_text());
    const fs::path restored = recovery / "restored.sqlite";
    std::error_code ec;
    fs::copy_file(chosen, restored, ec);
    if (ec) return fail(ec.message());
    CORVI_TRY_STATUS(validate_backup(restored));
    // From here until the marker is gone, the next open undoes the swap.
    if (!recovery.has_filename()) return fail("invalid recovery folder");
    CORVI_TRY_STATUS(private_files::atomic_write_private_file(
        derived_path(database, "sqlite.restore-pending"), recovery.filename().string()));
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path live(database.string() + suffix);
      if (!storage_files::metadata_readable(live)) continue;
      if (!live.has_filename()) {
        undo_moves(moves);
        return fail("invalid database path");
      }
      const fs::path saved = recovery / live.filename();
      fs::rename(live, saved, ec);
      if (ec) {
        undo_moves(moves);
        return fail(ec.message());
      }
      moves.emplace_back(live, saved);
    }
    fs::rename(restored, database, ec);
    if (ec) {
      undo_moves(moves);
      return fail(ec.message());
    }
    if (!fs::remove(derived_path(database, "sqlite.restore-pending"), ec) && ec) return fail(ec.message());
    return recovery.string();
  });
}

}  // namespace conversation_store
