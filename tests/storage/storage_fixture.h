#pragma once
// A workspace folder in a fresh temporary folder, with the store's paths and a
// few readers of what the database holds.

#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "common/json_policy.h"
#include "storage/store_lock.h"
#include "storage/workspace_paths.h"
#include "support/temp_dir.h"

namespace storage_test {

struct Workspace {
  test_support::TempDir dir{"corvi-storage"};
  std::filesystem::path snapshot = workspace_paths::snapshot_path_in(dir.path());
  std::filesystem::path database = workspace_paths::database_path(snapshot);
  store_lock::Locks locks;

  // The first column of the first row of a query, as text ("" without a row).
  std::string scalar(const std::string& sql) const {
    SQLite::Database db(database, SQLite::OPEN_READONLY);
    SQLite::Statement statement(db, sql);
    return statement.executeStep() ? statement.getColumn(0).getString() : std::string();
  }
  int count(const std::string& table) const { return std::stoi(scalar("SELECT COUNT(*) FROM " + table)); }
};

inline Json json(std::string_view text) {
  return json_policy::parse(text).value();
}

// A store answer of JSON text (a load, a listing) parsed; failures unchanged.
inline Result<Json> parsed(const Result<std::string>& text) {
  if (!text) return fail(text.error());
  return json_policy::parse(*text);
}

}  // namespace storage_test
