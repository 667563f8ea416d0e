// Three rotating standalone backups of the database beside it, and restoring
// one in place of the live files, which move into a recovery folder.
#include <optional>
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

// The conversations a copy holds, archived ones left out; nothing for one
// that cannot be read.
std::optional<std::int64_t> conversation_count(const fs::path& copy) {
  if (!storage_files::metadata_readable(copy)) return std::nullopt;
  auto count = sqlite_guard([&]() -> Result<std::int64_t> {
    SQLite::Database db(copy, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM conversations WHERE archived=0").getInt64();
  });
  if (!count) return std::nullopt;
  return *count;
}

bool holds_conversations(const fs::path& copy) {
  auto holds = sqlite_guard([&]() -> Result<bool> {
    if (!storage_files::metadata_readable(copy)) return false;
    SQLite::Database db(copy, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT EXISTS(SELECT 1 FROM conversations)").getInt() != 0;
  });
  return holds && *holds;
}

// A copy holding no conversations is never rotated in over generations that
// do: it would push the oldest of them out, and a few such starts all of them.
bool would_push_out_conversations(const fs::path& database, const fs::path& fresh) {
  if (holds_conversations(fresh)) return false;
  for (unsigned generation = 0; generation < kGenerations; ++generation)
    if (holds_conversations(backup_path(database, generation))) return true;
  return false;
}

// Stages and new files an interrupted backup, migration or creation left
// behind. Only the store's owner, under the store lock, makes them, so none
// is in use while it runs.
void sweep_stages(const fs::path& database) {
  if (!database.has_parent_path() || !database.has_filename()) return;
  const std::string stem = database.stem().string() + ".sqlite.";
  std::error_code ec;
  fs::directory_iterator it(database.parent_path(), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(stem)) continue;
    const std::string_view rest = std::string_view(name).substr(stem.size());
    const bool stage = rest.starts_with("backup.") || rest.starts_with("new.") || rest.starts_with("pre-v2.");
    const auto tmp = rest.find(".tmp");
    if (!stage || tmp == std::string_view::npos) continue;
    const std::string_view after = rest.substr(tmp + 4);
    if (!after.empty() && after != "-wal" && after != "-shm" && after != "-journal") continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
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
    if (!pending_set_aside(database)) {
      logging::line("Corvi: conversation backup skipped: a set-aside database awaits a restore");
      return {};
    }
    CORVI_TRY(db, open(database));
    sweep_stages(database);
    CORVI_TRY(uuid, random_uuid());
    CORVI_TRY(stage, BackupStage::create(derived_path(database, "sqlite.backup." + uuid + ".tmp")));
    CORVI_TRY_STATUS(write_standalone_backup(db, stage.path(), false));
    if (would_push_out_conversations(database, stage.path())) {
      logging::line(
          "Corvi: conversation backup skipped: it holds no conversations and would push out backups that do");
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
      const auto count = conversation_count(path);
      entry["conversationCount"] = count ? Json(*count) : Json(nullptr);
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
    // The restored history ends the wait of a set-aside database.
    fs::remove(set_aside_record(database), ec);
    return recovery.string();
  });
}

Status dismiss_set_aside(store_lock::Locks& locks, const fs::path& database) {
  return with_store(locks, [&]() -> Status {
    std::error_code ec;
    if (!fs::remove(set_aside_record(database), ec) && ec) return fail(ec.message());
    return {};
  });
}

}  // namespace conversation_store
