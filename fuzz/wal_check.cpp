// The write-ahead log check. Whatever the bytes, it answers, the same way each
// time, with no more replayed frames than whole ones. A log SQLite itself
// writes, from a run of saves, rewrites, deletes, transactions left open,
// checkpoints and small page caches that spill, is never reported damaged, cut
// anywhere or whole, and the check replays what SQLite replays.
//
// An input whose first byte is even is the log's bytes; an odd one is such a
// run: a byte for the page size, then two bytes per step.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "storage/storage_files.h"
#include "storage/wal_check.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;

wal_check::Finding checked(std::string_view log) {
  const wal_check::Finding finding = wal_check::check(log);
  const wal_check::Finding again = wal_check::check(log);
  FUZZ_CHECK(finding.damage == again.damage && finding.frames == again.frames &&
                 finding.committed == again.committed,
             "two checks of the same {} bytes differ", log.size());
  FUZZ_CHECK(finding.committed <= finding.frames, "{} frames replayed of {}", finding.committed,
             finding.frames);
  FUZZ_CHECK(log.size() > 32 || !finding.damage, "{} bytes reported damaged", log.size());
  return finding;
}

void remove_database(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    fs::remove(path.string() + suffix, ignored);
  }
}

// The frames SQLite replays from `log` beside `database` on a fresh open.
std::int64_t replayed(const std::string& database, const std::string& log) {
  const fs::path path = temp_tree::root() / "replay.sqlite";
  remove_database(path);
  temp_tree::write("replay.sqlite", database);
  temp_tree::write("replay.sqlite-wal", log);
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(PASSIVE)");
  checkpoint.executeStep();
  return checkpoint.getColumn(1).getInt64();
}

void run_steps(SQLite::Database& db, std::string_view steps) {
  bool open = false;
  for (std::size_t at = 0; at + 1 < steps.size() && at < 96; at += 2) {
    const auto argument = static_cast<unsigned char>(steps[at + 1]);
    try {
      switch (static_cast<unsigned char>(steps[at]) % 8) {
        case 0:
        case 1:
        case 2: {
          SQLite::Statement insert(db, "INSERT INTO saves(body) VALUES(?1)");
          insert.bind(1, std::string(argument * 37U, static_cast<char>(at)));
          insert.exec();
          break;
        }
        case 3: {
          SQLite::Statement rewrite(db, "UPDATE saves SET body=?1");
          rewrite.bind(1, std::string(argument * 29U, static_cast<char>(at)));
          rewrite.exec();
          break;
        }
        case 4:
          db.exec("DELETE FROM saves WHERE id % " + std::to_string(argument % 5 + 2) + " = 0");
          break;
        case 5:
          db.exec(open ? "COMMIT" : "BEGIN");
          open = !open;
          break;
        case 6:
          db.exec("PRAGMA wal_checkpoint(PASSIVE)");  // the next write may start the log again
          break;
        default:
          db.exec("PRAGMA cache_size=" + std::to_string(argument % 8 + 1));
      }
    } catch (const SQLite::Exception&) {
      // A step SQLite refuses (a checkpoint inside a transaction) changes nothing.
    }
  }
}

void check_written(std::string_view script) {
  const fs::path path = temp_tree::root() / "written.sqlite";
  remove_database(path);
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  const auto page_size = 512U << (script.empty() ? 0 : static_cast<unsigned char>(script[0]) % 8);
  db.exec(
      "PRAGMA page_size=" + std::to_string(page_size) +
      "; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE saves(id INTEGER PRIMARY KEY, "
      "body BLOB)");
  run_steps(db, script.substr(script.empty() ? 0 : 1));
  // The files as a crash now would leave them, a transaction perhaps open.
  const auto log = storage_files::read_whole_file(path.string() + "-wal");
  const auto database = storage_files::read_whole_file(path);
  FUZZ_CHECK(log && database, "the written files cannot be read");
  const wal_check::Finding finding = checked(*log);
  FUZZ_CHECK(!finding.damage, "a log SQLite wrote is reported damaged: {}", *finding.damage);
  FUZZ_CHECK(static_cast<std::int64_t>(finding.committed) == replayed(*database, *log),
             "{} frames replayed where SQLite replays {}", finding.committed, replayed(*database, *log));
  const std::size_t cut = script.empty() ? 0 : static_cast<unsigned char>(script.back());
  for (const std::size_t end :
       {log->size() / 4, log->size() / 2, log->size() * 3 / 4, log->size() * cut / 256}) {
    const wal_check::Finding shorter = checked(std::string_view(*log).substr(0, end));
    FUZZ_CHECK(!shorter.damage, "a log SQLite wrote, cut at {} of {}, is reported damaged: {}", end,
               log->size(), *shorter.damage);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  if ((static_cast<unsigned char>(input[0]) & 1U) == 0)
    checked(input.substr(1));
  else
    check_written(input.substr(1));
  return 0;
}
