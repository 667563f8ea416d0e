// The conversation store's save and load of a 10,000-event conversation and
// its listing of 2,000 conversations, each against the floor of the same rows
// inserted and read through the sqlite3 C API on one open connection without
// any JSON work. Times are per call (manual time); p50 is a counter.
//   save_10000: ours/peer   load_10000: ours/peer   list_2000: ours/peer
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "storage/conversation_store.h"

namespace {

// The locks the application keeps in the storage's state.
store_lock::Locks store_locks;

namespace fs = std::filesystem;
namespace cs = conversation_store;
using Clock = std::chrono::steady_clock;

// The benchmark names at the end repeat these two numbers as text, so a change here needs one
// there too.
constexpr int kEvents = 10'000;
constexpr int kConversations = 2'000;

// The run's folder, removed at exit.
const struct RunFolder {
  // The process id keeps runs going on at the same time out of each other's folders.
  fs::path path = fs::temp_directory_path() / fmt::format("corvi-storage-bench-{}", ::getpid());
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the program.
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
} run_folder;

// Emptied on every call, because the library may run a benchmark function several times while it
// looks for an iteration count. Each run must start without a database: Raw creates its tables
// anew, and save_ours counts its revisions from 0.
fs::path bench_dir(const char* name) {
  const fs::path dir = run_folder.path / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<Json> events() {
  std::vector<Json> out;
  out.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i)
    out.push_back(Json{{"type", "conversation.message"},
                       {"role", i % 2 == 0 ? "user" : "assistant"},
                       {"text", "A line of the conversation, numbered " + std::to_string(i)},
                       {"createdAt", "2024-05-01T10:00:00.000Z"}});
  return out;
}

// The minutes run from 10 to 59, so they keep two digits: n = 49 gives 59 and n = 50 gives 10
// again. Of 2,000 conversations, 40 therefore share each time.
Json meta(const std::string& id, int n) {
  return Json{{"id", id},
              {"title", "Conversation " + std::to_string(n)},
              {"updatedAt", "2024-05-01T10:" + std::to_string(10 + n % 50) + ":00.000Z"}};
}

// Times one piece of work per iteration and keeps the samples for the median. It holds a reference
// to the state and writes the counter when destroyed, so it is declared before the loop and goes
// out of scope at the end of the benchmark function.
class Timer {
 public:
  explicit Timer(benchmark::State& state) : state_(state) {}
  // To be called once in each iteration, since SetIterationTime sets that iteration's time.
  // Whatever stands outside `work` is not counted.
  template <class Work>
  void time(Work&& work) {
    const auto start = Clock::now();
    work();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state_.SetIterationTime(seconds);
    samples_.push_back(seconds);
  }
  ~Timer() {
    // A run that never got to time anything has no sample to pick.
    if (samples_.empty()) return;
    std::ranges::sort(samples_);
    // The middle sample, or the upper of the two middle ones: index 2 for both 4 and 5 samples.
    // Samples are in seconds, so 0.012 becomes 12 ms.
    state_.counters["p50_ms"] = samples_[samples_.size() / 2] * 1000;
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

// The peer: one open connection in WAL mode with the store's schema.
class Raw {
 public:
  // Opening and creating the schema happen once, ahead of the timed loops. SQLite leaves foreign
  // keys off unless a connection turns them on, and with them on a conversation's row must exist
  // before its events.
  explicit Raw(const fs::path& path) {
    sqlite3_open(path.c_str(), &db_);
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"
        "CREATE TABLE conversations(account TEXT NOT NULL, id TEXT NOT NULL, revision INTEGER NOT NULL, "
        "archived "
        "INTEGER NOT NULL DEFAULT 0, meta TEXT NOT NULL, PRIMARY KEY(account,id));"
        "CREATE TABLE conversation_events(account TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL, "
        "event TEXT "
        "NOT NULL, PRIMARY KEY(account,id,seq), FOREIGN KEY(account,id) REFERENCES "
        "conversations(account,id));");
  }
  // sqlite3_close refuses while statements are open, so each method that prepares one also
  // finalizes it.
  ~Raw() { sqlite3_close(db_); }
  // A copy would close the same connection a second time.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // Replaces the whole conversation in one transaction, so 10,000 events cost a single commit.
  void save(const std::string& id, std::int64_t revision, const std::string& meta,
            const std::vector<std::string>& events) {
    exec("BEGIN IMMEDIATE");
    // The first save inserts the row; later ones update its revision and meta and leave `archived`
    // as it was.
    sqlite3_stmt* upsert = prepare(
        "INSERT INTO conversations(account,id,revision,archived,meta) VALUES('',?1,?2,0,?3) ON "
        "CONFLICT(account,id) "
        "DO UPDATE SET revision=excluded.revision,meta=excluded.meta");
    bind_text(upsert, 1, id);
    sqlite3_bind_int64(upsert, 2, revision);
    bind_text(upsert, 3, meta);
    sqlite3_step(upsert);
    sqlite3_finalize(upsert);
    // The old events go first, since the new ones reuse the same seq numbers and would break the
    // primary key.
    sqlite3_stmt* erase = prepare("DELETE FROM conversation_events WHERE account='' AND id=?1");
    bind_text(erase, 1, id);
    sqlite3_step(erase);
    sqlite3_finalize(erase);
    sqlite3_stmt* insert =
        prepare("INSERT INTO conversation_events(account,id,seq,event) VALUES('',?1,?2,?3)");
    // One statement serves all the rows: each pass binds new values over the old, and the reset
    // makes it ready to step again.
    for (std::size_t seq = 0; seq < events.size(); ++seq) {
      bind_text(insert, 1, id);
      sqlite3_bind_int64(insert, 2, static_cast<std::int64_t>(seq));
      bind_text(insert, 3, events[seq]);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
  }

  // Gives the first column of every row. An empty `id` means the query has no parameter to bind,
  // as in the listing.
  std::vector<std::string> texts(const char* sql, const std::string& id = {}) {
    sqlite3_stmt* statement = prepare(sql);
    if (!id.empty()) bind_text(statement, 1, id);
    std::vector<std::string> out;
    // The text pointer holds only until the next step, so each row is copied out, with its length
    // taken from sqlite3_column_bytes.
    while (sqlite3_step(statement) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                       sqlite3_column_bytes(statement, 0));
    sqlite3_finalize(statement);
    return out;
  }

 private:
  // The caller must finalize the statement. The -1 reads the SQL up to its terminating zero.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    return statement;
  }
  // SQLITE_TRANSIENT has SQLite copy the text before returning, so `text` need not outlive the
  // call. Parameters count from 1.
  static void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

  sqlite3* db_ = nullptr;
};

// Uses the store's own encoder, and before the timing starts, so the peer writes ready-made text.
std::vector<std::string> encoded(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const Json& value : values)
    out.push_back(cs::encode(value));
  return out;
}

void save_ours(benchmark::State& state) {
  const fs::path database = bench_dir("save-ours") / "conversations.sqlite";
  const std::vector<Json> sent = events();
  std::int64_t revision = 0;
  Timer timer(state);
  for (auto _ : state) {
    timer.time([&] {
      // The revision one save returns is handed to the next; after a failure the old one is kept.
      auto saved = cs::save(store_locks, database, nullptr, "c", revision, meta("c", 0), 0, sent);
      if (!saved) state.SkipWithError(saved.error().c_str());
      revision = saved.value_or(revision);
    });
  }
}

// Only the first iteration writes into an empty table. Later ones replace the same conversation,
// as on our side.
void save_peer(benchmark::State& state) {
  Raw raw(bench_dir("save-peer") / "raw.sqlite");
  const std::vector<std::string> sent = encoded(events());
  const std::string meta_text = cs::encode(meta("c", 0));
  std::int64_t revision = 0;
  Timer timer(state);
  for (auto _ : state)
    timer.time([&] { raw.save("c", ++revision, meta_text, sent); });
}

void load_ours(benchmark::State& state) {
  const fs::path database = bench_dir("load-ours") / "conversations.sqlite";
  if (!cs::save(store_locks, database, nullptr, "c", 0, meta("c", 0), 0, events()))
    return state.SkipWithError("setup failed");
  Timer timer(state);
  for (auto _ : state) {
    timer.time([&] {
      auto loaded = cs::load(store_locks, database, nullptr, "c");
      // The prefix ends inside the first event, so a conversation loaded without events fails here
      // too.
      if (!loaded || !loaded->starts_with(R"({"events":[{)")) state.SkipWithError("load failed");
      benchmark::DoNotOptimize(loaded);
    });
  }
}

void load_peer(benchmark::State& state) {
  Raw raw(bench_dir("load-peer") / "raw.sqlite");
  raw.save("c", 1, cs::encode(meta("c", 0)), encoded(events()));
  Timer timer(state);
  for (auto _ : state) {
    timer.time([&] {
      // Two queries make up one load: the conversation's meta, then its events in the order they
      // were saved.
      auto meta = raw.texts("SELECT meta FROM conversations WHERE account='' AND id=?1 AND archived=0", "c");
      auto rows =
          raw.texts("SELECT event FROM conversation_events WHERE account='' AND id=?1 ORDER BY seq", "c");
      benchmark::DoNotOptimize(meta);
      benchmark::DoNotOptimize(rows);
    });
  }
}

void list_ours(benchmark::State& state) {
  const fs::path database = bench_dir("list-ours") / "conversations.sqlite";
  for (int n = 0; n < kConversations; ++n) {
    const std::string id = "c" + std::to_string(n);
    // Saved without events, one call per conversation, all before the timer exists.
    if (!cs::save(store_locks, database, nullptr, id, 0, meta(id, n), 0, {}))
      return state.SkipWithError("setup failed");
  }
  Timer timer(state);
  for (auto _ : state) {
    timer.time([&] {
      auto listed = cs::list(store_locks, database, nullptr);
      if (!listed || !listed->starts_with(R"([{"meta":)")) state.SkipWithError("list failed");
      benchmark::DoNotOptimize(listed);
    });
  }
}

void list_peer(benchmark::State& state) {
  Raw raw(bench_dir("list-peer") / "raw.sqlite");
  for (int n = 0; n < kConversations; ++n) {
    const std::string id = "c" + std::to_string(n);
    raw.save(id, 1, cs::encode(meta(id, n)), {});
  }
  Timer timer(state);
  for (auto _ : state) {
    timer.time([&] {
      // Newest first. The times all have the same width, so comparing them as text gives their
      // order in time; the 40 that share one are ordered by id, also as text, which puts "c10"
      // before "c2".
      auto rows = raw.texts(
          "SELECT meta FROM conversations WHERE account='' AND archived=0 ORDER BY "
          "json_extract(meta,'$.updatedAt') DESC,id");
      benchmark::DoNotOptimize(rows);
    });
  }
}

// Setup, such as the 2,000 saves before a listing, does not count towards the reported times,
// which come from Timer alone.
BENCHMARK(save_ours)->Name("save_10000/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(save_peer)->Name("save_10000/peer")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(load_ours)->Name("load_10000/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(load_peer)->Name("load_10000/peer")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(list_ours)->Name("list_2000/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(list_peer)->Name("list_2000/peer")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace
