// The sidecar channel against the fake sidecar (a Node.js script): launch,
// supervision, both line limits, concurrent writers, the write deadline, a
// whole turn and the host's own handling of host-mode events.

#include <gtest/gtest.h>

#include <poll.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "common/cancel_token.h"
#include "common/run_registry.h"
#include "harness/harness_sidecar.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using harness_sidecar::HarnessManager;
using harness_sidecar::HarnessPhase;

// The records the channel hands to the interface.
class Events {
 public:
  // Called by the channel while the test's own thread reads, so every access to the records takes
  // the lock. It is given up before the notification, so that a woken waiter can take it at once.
  void push(const Json& record) {
    {
      const std::lock_guard lock(mutex_);
      records_.push_back(record);
    }
    changed_.notify_all();
  }
  // The first record of `type`, waiting for it; null and a test failure when
  // none comes.
  Json wait(std::string_view type) {
    std::unique_lock lock(mutex_);
    Json found;
    // The predicate runs before the first wait and looks at all records so far, so one that came
    // earlier also ends the wait. A test that expects a second record of the same type must
    // therefore tell them apart itself, by count, session or run.
    changed_.wait_for(lock, 60s, [&] {
      for (const Json& record : records_)
        if (record.value("type", "") == type) found = record;
      return !found.is_null();
    });
    // ADD_FAILURE marks the test as failed but lets it go on, so a caller that needs the record
    // has to check for null.
    if (found.is_null()) ADD_FAILURE() << "no " << type << " record came";
    return found;
  }
  std::vector<Json> records() {
    // Returns a copy made under the lock, so that a caller can walk it while more records arrive.
    const std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t count(std::string_view type) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        records_, [&](const Json& record) { return record.value("type", "") == type; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Only grows: nothing removes a record, also when a test replaces its manager. Tests with
  // several runs or managers select by run or session ID.
  std::vector<Json> records_;
};

using test_support::eventually;

// Whether the child's input pipe is full, so that a writer to it waits: this
// process's end of the pipe that is the child's input takes no more.
bool input_full(pid_t child) {
  std::error_code error;
  // Both ends of a pipe have the same link text under /proc, "pipe:[inode]", so the child's
  // descriptor 0 leads to the matching descriptor of this process.
  const auto input = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/0", child), error);
  // A child whose link cannot be read counts as not full, and a caller that polls simply tries
  // again.
  if (error) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    // A descriptor closed during the walk gives an empty path, which does not match the pipe's
    // link and is skipped.
    if (std::filesystem::read_symlink(entry.path(), ignored) != input) continue;
    pollfd writable{std::stoi(entry.path().filename()), POLLOUT, 0};
    // With a timeout of 0, poll() only asks. It returns 0 when the pipe has no room for a write,
    // and 1 when it can be written to or has an error.
    return ::poll(&writable, 1, 0) == 0;
  }
  return false;
}

// Short delays make restarts quick, while the limits that would stop a child or fail a write are
// far longer than a test should take. A test of one such limit lowers just that one in its own
// copy.
harness_sidecar::HarnessConfig fast_config() {
  harness_sidecar::HarnessConfig config;
  config.poll_interval = 20ms;
  // The delay doubles from here up to the maximum: 20 ms, then 40, as the failed-spawn test reads
  // in the log.
  config.restart_base_delay = 20ms;
  config.restart_max_delay = 200ms;
  config.stable_run = 5s;
  config.restart_wait = 60s;
  // Only the write deadline's own test sets it short.
  config.write_timeout = 60s;
  // And only the hang's tests the time a child may leave its input unread,
  // and the pings of an idle one.
  config.stall_limit = 60s;
  // An hour between pings keeps them out of the journal, so tests can compare exact numbers of
  // received lines.
  config.ping.interval = 1h;
  return config;
}

class Channel : public ::testing::Test {
 protected:
  // Must run before the members go. The callback given to start() writes to `events`, which is
  // declared after `manager` and so destroyed before it. It also dereferences `manager`, so a test
  // must not leave that null.
  ~Channel() override { manager->shutdown(); }

  // The script reaches the fake as JSON in an environment variable. The journal path is added to
  // whatever the caller passes, since received() and the tests read what the fake saw from that
  // file.
  harness_sidecar::LaunchSpec spec(Json script = Json::object()) {
    script["journal"] = (dir / "journal").string();
    auto launch = harness_sidecar::launch({CORVI_NODE, "runtime-entry.js"}, CORVI_FAKE_SIDECAR);
    EXPECT_TRUE(launch.has_value()) << launch.error();
    launch->env.emplace_back("FAKE_SIDECAR", script.dump());
    return *launch;
  }
  Status start(Json script = Json::object()) {
    return manager->start(
        spec(std::move(script)), [this](const Json& record) { events.push(record); }, dir / "harness.log",
        std::nullopt);
  }
  std::string log() { return test_support::read_file(dir / "harness.log"); }
  // Every line the fake received, parsed, after its start record.
  std::vector<Json> received() {
    // The start record has no "bytes" and is skipped. An entry with "line" holds the received
    // text, which is parsed a second time; one without it is returned as it stands, so that a test
    // can still read its size.
    std::vector<Json> lines;
    std::ifstream in(dir / "journal");
    for (std::string text; std::getline(in, text);) {
      // The last line may still be being written.
      Json entry = Json::parse(text, nullptr, false);
      // A half-written line parses to a discarded value, which is not an object, so it is passed
      // over and found whole on a later call.
      if (entry.is_object() && entry.contains("bytes"))
        lines.push_back(entry.contains("line") ? Json::parse(entry["line"].get<std::string>()) : entry);
    }
    return lines;
  }
  // How many lines the fake received, without parsing them.
  std::size_t received_count() {
    const std::string journal = test_support::read_file(dir / "journal");
    // One newline belongs to the start record: three lines in the journal mean two received.
    // Callers poll for an exact number, so a journal without its start record, where 0 - 1 wraps
    // to a huge value, does not match.
    return static_cast<std::size_t>(std::ranges::count(journal, '\n')) - 1;
  }
  bool received_type(std::string_view type) {
    return std::ranges::any_of(received(), [&](const Json& line) { return line.value("type", "") == type; });
  }
  // The session ID stands inside "config", not at the top level as in other commands; validate()
  // refuses a start without it there.
  std::uint64_t start_session(std::string_view id, std::string_view mode = "webview") {
    EXPECT_TRUE(manager->send(
        Json{{"type", "session.start"}, {"config", {{"sessionId", id}, {"toolExecution", mode}}}}));
    // The record of an earlier session ends this wait too, so it proves readiness only for the
    // first session of a test.
    events.wait("session.ready");
    // The generation comes from the session host itself, and callers put it into later commands or
    // compare records with it.
    return manager->with_host([&](harness_host::HarnessHost& host) { return host.session(id)->generation; });
  }
  // The prompt steers the fake: "wait" leaves the turn open, and words with a leading "!" ask for
  // special behaviour such as a stream or raw lines. The result is only that of the send; what the
  // fake then does shows in the events and the journal.
  Status turn(std::string_view session, std::string_view run, std::string prompt) {
    return manager->send(Json{
        {"type", "turn.send"}, {"sessionId", session}, {"runId", run}, {"prompt", prompt}, {"model", "m"}});
  }

  // Declared first and so destroyed last: the log and the journal lie in this folder, and the
  // manager must be gone before it is.
  test_support::TempDir dir;
  std::shared_ptr<HarnessManager> manager = HarnessManager::create(fast_config());
  Events events;
};

TEST(HarnessValidate, AdmitsOnlyWellFormedLines) {
  const std::string long_id(201, 'r');
  // The session ID is checked before the type, so an unknown type with a bad ID reports the ID. An
  // absent token passes, but a null or blank one is refused. A host.control.result needs no more
  // than its session ID to pass here.
  const struct {
    Json line;
    std::string error;  // empty: valid
  } cases[] = {
      {{{"type", "session.start"}, {"sessionId", "s1"}, {"config", Json::object()}},
       "Invalid harness session ID"},
      {{{"type", "session.start"}, {"config", {{"sessionId", "s1"}}}}, ""},
      {{{"type", "nope"}, {"sessionId", "bad id"}}, "Invalid harness session ID"},
      {{{"type", "nope"}, {"sessionId", "s1"}}, "Unknown harness command"},
      {{{"sessionId", "s1"}}, "Unknown harness command"},
      {{{"type", "session.prepare"}, {"sessionId", "s1"}}, ""},
      {{{"type", "session.prepare"}, {"sessionId", "s1"}, {"sessionToken", nullptr}},
       "Invalid harness session token"},
      {{{"type", "session.prepare"}, {"sessionId", "s1"}, {"sessionToken", "   "}},
       "Invalid harness session token"},
      {{{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "r1"}, {"prompt", "  \n "}},
       "Invalid harness turn"},
      {{{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", long_id}, {"prompt", "hi"}},
       "Invalid harness turn"},
      {{{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "r.1"}, {"prompt", "hi"}},
       "Invalid harness turn"},
      {{{"type", "turn.inject"}, {"sessionId", "s1"}, {"runId", "r1"}, {"prompt", "hi"}},
       "Invalid injected message ID"},
      {{{"type", "turn.inject"}, {"sessionId", "s1"}, {"runId", "r1"}, {"prompt", "hi"}, {"messageId", "m1"}},
       ""},
      {{{"type", "host.control.result"}, {"sessionId", "s1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.dump());
    const Status checked = harness_sidecar::validate(c.line);
    // Success is turned into an empty string, so one comparison covers valid and refused lines
    // alike.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

TEST(HarnessReply, AnswersInTheFormOfTheRequest) {
  // The request ID moves from the payload to the top level of the reply, while the sequence and
  // the run ID are left out. The activity record below does the reverse: it keeps those two and
  // replaces the whole payload.
  const Json invoke = {{"type", "tool.invoke"}, {"sessionId", "s1"},
                       {"generation", 3},       {"sequence", 9},
                       {"runId", "r1"},         {"payload", {{"requestId", "q1"}, {"target", "runtime"}}}};
  EXPECT_EQ(harness_sidecar::host_reply(invoke, Json{{"ok", false}}), (Json{{"type", "tool.result"},
                                                                            {"sessionId", "s1"},
                                                                            {"generation", 3},
                                                                            {"requestId", "q1"},
                                                                            {"output", {{"ok", false}}},
                                                                            {"hostResult", true},
                                                                            {"rebaseBackground", nullptr}}));
  const Json control = {{"type", "host.control"},
                        {"sessionId", "s1"},
                        {"generation", 3},
                        {"payload", {{"controlId", "c1"}, {"kind", "tool.call"}}}};
  // An error becomes an ordinary output with "ok" false, so the sidecar gets an answer in the same
  // form either way. The outcome is "unknown" because a failed request may already have changed
  // something.
  EXPECT_EQ(harness_sidecar::host_reply(control, fail("boom")),
            (Json{{"type", "host.control.result"},
                  {"sessionId", "s1"},
                  {"generation", 3},
                  {"controlId", "c1"},
                  {"output",
                   {{"ok", false},
                    {"error",
                     {{"code", "HOST_EXECUTION_FAILED"},
                      {"message", "boom"},
                      {"hint", "Read back current state before retrying."}}},
                    {"execution", {{"outcome", "unknown"}}}}}}));
  EXPECT_EQ(harness_sidecar::host_activity(invoke), (Json{{"type", "activity"},
                                                          {"sessionId", "s1"},
                                                          {"generation", 3},
                                                          {"sequence", 9},
                                                          {"runId", "r1"},
                                                          {"payload", {{"phase", "host"}}}}));
}

TEST_F(Channel, StartsOnceWithItsEnvironmentAndWorkingFolder) {
  ASSERT_TRUE(start());
  const auto pid = manager->pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(manager->status().to_json(),
            (Json{{"phase", "running"}, {"restarts", 0}, {"last_error", nullptr}}));
  // A second start finds the child running and starts nothing.
  ASSERT_TRUE(start());
  EXPECT_EQ(manager->pid(), pid);

  // The child writes its start record some time after start() returns. Waiting for the newline
  // makes sure that the first line is complete before it is parsed.
  ASSERT_TRUE(
      eventually([&] { return test_support::read_file(dir / "journal").find('\n') != std::string::npos; }));
  const std::string journal = test_support::read_file(dir / "journal");
  const Json first = Json::parse(journal.substr(0, journal.find('\n')));
  const std::filesystem::path script(CORVI_FAKE_SIDECAR);
  // The working folder is the one above the script's own: for /a/b/fake.js the two parent_path()
  // calls give /a.
  EXPECT_EQ(first["cwd"], script.parent_path().parent_path().string());
  EXPECT_EQ(first["env"]["CORVI_HARNESS_MANAGED"], "1");
  // The path in the environment has its symbolic links resolved, so the expected one is resolved
  // in the same way.
  EXPECT_EQ(first["env"]["CORVI_HARNESS_NODE"], std::filesystem::canonical(CORVI_NODE).string());
  EXPECT_EQ(first["env"]["CORVI_HARNESS_RUNTIME"], "runtime-entry.js");
  EXPECT_NE(log().find("started pid=" + std::to_string(*pid)), std::string::npos);
}

TEST_F(Channel, StartAfterShutdownFails) {
  manager->shutdown();
  // Shutdown is final for a manager. A test that wants to go on after it creates a new one.
  EXPECT_EQ(start().error(), "Harness sidecar is stopped");
  EXPECT_EQ(manager->status().phase, HarnessPhase::Stopped);
}

// A start that waits for the restart of a child that ended is over by the
// time a shutdown racing it returns: the manager can go at once, as it does at
// exit, while the start is still on its way out. The test holds the session
// host, so the restart that start asked for stays in its spawn: the start is
// then surely under way when the shutdown begins.
TEST_F(Channel, ShutdownWaitsForAStartUnderWay) {
  auto config = fast_config();
  // With an hour of back-off no restart happens by itself within the test, so a count of 1 further
  // down proves that the starting thread caused it.
  config.restart_base_delay = config.restart_max_delay = 1h;  // only a start cuts the back-off short
  // cat stays alive as long as its input is open and starts quickly, which suits twenty rounds
  // that need no sidecar protocol.
  const harness_sidecar::LaunchSpec cat{.program = "/bin/cat", .label = "cat"};
  const auto start_cat = [&](HarnessManager& harness) {
    return harness.start(
        cat, [](const Json&) {}, dir / "harness.log", std::nullopt);
  };
  // The fixture's own manager is shut down before the loop replaces it.
  manager->shutdown();
  // The outcome depends on how the threads interleave, so one round would prove little.
  for (int round = 0; round < 20; ++round) {
    manager = HarnessManager::create(config);
    ASSERT_TRUE(start_cat(*manager));
    ::kill(*manager->pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return manager->status().phase == HarnessPhase::Backoff; }));

    // Two one-shot signals between threads: `held` says that the holder is inside with_host(), and
    // `release` lets it leave. Waiting for the first makes sure the host is taken before the start
    // begins.
    const CancelToken held, release;
    std::thread holder([&] {
      manager->with_host([&](harness_host::HarnessHost&) {
        held.cancel();
        release.wait();
      });
    });
    held.wait();
    // Held by reference, as the commands hold it.
    std::thread starter(
        [&start_cat, &harness = *manager] { [[maybe_unused]] const Status started = start_cat(harness); });
    // The restart is counted before its spawn needs the host, so the count can be seen while the
    // holder still has it.
    ASSERT_TRUE(eventually([&] { return manager->status().restarts == 1; }));
    // The shutdown is set going before the host is released, so that it can meet the start
    // halfway.
    std::thread stopper([&] { manager->shutdown(); });
    release.cancel();
    // The stopper's end is what the test relies on: from here the manager may go, although the
    // starter has not been joined.
    stopper.join();
    holder.join();
    // The start that raced the shutdown has left no child behind.
    EXPECT_FALSE(manager->pid());
    // Destroys the manager while the starter may still be returning from it. Joining the starter
    // first would hide a start that still touches the manager after the shutdown.
    manager.reset();
    starter.join();
  }
  // The last round left the pointer null, and the fixture's destructor dereferences it.
  manager = HarnessManager::create(config);
}

TEST_F(Channel, FailedSpawnsBackOffAndCountEveryAttempt) {
  auto broken = spec();
  broken.program = (dir / "missing-node").string();
  const Status started = manager->start(
      broken, [](const Json&) {}, dir / "harness.log", std::nullopt);
  // The first start returns the system's reason with its error. The status and later starts give
  // the message without it, and the reason is then found in the log.
  EXPECT_EQ(started.error(), "Cannot start Corvi sidecar: No such file or directory");
  // A failed spawn is tried again without any call from the test, so the count rises by itself
  // while the test waits.
  ASSERT_TRUE(eventually([&] { return manager->status().restarts >= 3; }));
  EXPECT_EQ(manager->status().last_error, "Cannot start Corvi sidecar");
  // A later start fails as soon as the next attempt has been counted.
  EXPECT_EQ(manager
                ->start(
                    broken, [](const Json&) {}, dir / "harness.log", std::nullopt)
                .error(),
            "Cannot start Corvi sidecar");
  EXPECT_NE(log().find("spawn failed: No such file or directory"), std::string::npos);
  // The second delay is the base of 20 ms doubled, which shows that failed attempts lengthen the
  // back-off.
  EXPECT_NE(log().find("restart in 40 ms"), std::string::npos);
}

TEST_F(Channel, AKilledChildFailsItsTurnOnceAndRestarts) {
  ASSERT_TRUE(start());
  start_session("s1");
  ASSERT_TRUE(turn("s1", "r1", "wait"));
  // Registers a tool under the turn's run ID in the process-wide registry. Its token shows whether
  // a failed turn also cancels the work started for it.
  const auto guard =
      run_registry::RUN_REGISTRY().register_tool("r1", run_registry::RunTaskKind::CoreTool, std::nullopt);
  // The pid is copied before the kill, since a new child is recognised by a pid that differs from
  // this one.
  const pid_t first = *manager->pid();
  ::kill(first, SIGKILL);

  const Json failure = events.wait("error");
  EXPECT_EQ(failure["payload"]["code"], "HARNESS_EXITED");
  EXPECT_EQ(failure["runId"], "r1");
  EXPECT_TRUE(guard.token().is_cancelled());
  // There may be no pid at all during the back-off, so its presence is tested before it is
  // compared.
  ASSERT_TRUE(eventually([&] { return manager->pid() && *manager->pid() != first; }));
  EXPECT_EQ(manager->status().restarts, 1U);
  EXPECT_EQ(manager->status().phase, HarnessPhase::Running);
  // The reader and the supervisor both saw the end; one of them handled it.
  std::this_thread::sleep_for(100ms);
  // A count of one can only be trusted after some time, because a second error record would come
  // later than the first. The pause above gives it that time.
  EXPECT_EQ(events.count("error"), 1U);
  const std::string text = log();
  const auto stops = [&](std::string_view what) {
    // Counts the occurrences of a text in the log. Each search starts one character after the last
    // match, so the loop moves on and ends.
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(stops("sidecar exited: exit_code=None signal=Some(9)"), 1U) << text;
  // Every session moves to a new generation with the new child.
  EXPECT_EQ(
      manager
          ->send(Json{{"type", "session.select"}, {"sessionId", "s1"}, {"generation", failure["generation"]}})
          .error(),
      "Stale harness generation");
}

TEST_F(Channel, AChildThatClosesItsOutputIsKilledAndRestarted) {
  ASSERT_TRUE(start());
  start_session("s1");
  const pid_t first = *manager->pid();
  ASSERT_TRUE(turn("s1", "r1", "!close-stdout"));
  // A different pid proves the restart but not the end of the old child. kill() with signal 0
  // sends nothing and still succeeds for a zombie, so -1 below means that the old child has also
  // been reaped.
  ASSERT_TRUE(eventually([&] { return manager->pid() && *manager->pid() != first; }));
  // The whole group is gone once the old child is reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(first, 0) == -1; }));
}

TEST_F(Channel, AFastStreamReachesThePageJoinedWholeAndInOrder) {
  // 200 pieces a second, an ordinary fast model, then a flood as fast as the
  // pipe takes it, then a flood with a tool call's and a subagent's progress
  // reports after every 10 pieces: the page gets at most one piece of the
  // message and one report of each an interval, the joined text is every
  // piece in order, and the turn's end comes after its last piece.
  ASSERT_TRUE(start());
  start_session("s1");
  // The rate is in pieces a second, and 0 sets no pace. The three runs share one session and one
  // event list, so the checks below filter by run.
  const struct {
    const char* run;
    int pieces;
    int rate;
    int reports_every;  // 0: none
  } streams[] = {{"r1", 1000, 200, 0}, {"r2", 20000, 0, 0}, {"r3", 20000, 0, 10}};
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream.run);
    // Taken before the turn is sent, so the measured time covers the whole stream and the bound
    // worked out from it is not too small.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(turn("s1", stream.run,
                     fmt::format("!stream {} {} {}", stream.pieces, stream.rate, stream.reports_every)));
    ASSERT_TRUE(eventually(
        [&] {
          return std::ranges::any_of(events.records(), [&](const Json& record) {
            return record.value("type", "") == "turn.completed" && record.value("runId", "") == stream.run;
          });
        },
        120s));
    const auto took = std::chrono::steady_clock::now() - sent;
    std::string text;
    std::size_t pieces = 0;
    std::size_t reports = 0;
    // Empty until the run's first record, whose number depends on what the session sent before.
    // From the second on each must be exactly one higher, so a record lost or swapped on the way
    // fails here.
    std::optional<std::uint64_t> last_sequence;
    bool ended = false;
    for (const Json& record : events.records()) {
      if (record.value("runId", "") != stream.run) continue;
      // The host numbers what reaches the page without a gap.
      const auto sequence = record["sequence"].get<std::uint64_t>();
      if (last_sequence) EXPECT_EQ(sequence, *last_sequence + 1);
      last_sequence = sequence;
      if (record["type"] == "assistant.delta") {
        EXPECT_FALSE(ended) << "a piece after the turn's end";
        text += record["payload"]["delta"].get<std::string>();
        ++pieces;
      } else if (record["type"] == "client_tool.progress" || record["type"] == "subagent.progress") {
        ++reports;
      } else if (record["type"] == "turn.completed") {
        ended = true;
      }
    }
    std::string expected;
    // Rebuilds the fake's text piece by piece. Comparing the whole string finds a lost, doubled or
    // misplaced piece at once.
    for (int i = 0; i < stream.pieces; ++i)
      expected += fmt::format("piece {} ", i);
    EXPECT_EQ(text, expected);
    // At most one piece and one report of each call an interval of 50 ms
    // reach the page, however fast they come.
    const auto intervals = static_cast<std::size_t>(took / 50ms) + 2;
    EXPECT_LE(pieces, intervals) << "pieces reaching the page";
    // A second bound that does not depend on the time taken: on a slow machine the interval count
    // grows, but fewer than a quarter of the pieces, 250 for r1, must arrive in any case.
    EXPECT_LT(pieces, static_cast<std::size_t>(stream.pieces) / 4);
    // Twice the intervals, because the tool call and the subagent each have a report of their own.
    // A stream without reports must show none.
    EXPECT_LE(reports, stream.reports_every > 0 ? 2 * intervals : 0) << "reports reaching the page";
    std::cout << stream.run << ": " << stream.pieces << " pieces in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms reached the page as " << pieces << ", with " << reports << " progress reports\n";
  }
}

TEST_F(Channel, InboundLinesUpToTheLimitAreRead) {
  // The product's 32 MiB takes seconds to parse in a sanitizer build; the
  // boundary is the same at 1 MiB.
  auto config = fast_config();
  // 1 << 20 is 1048576, so the two big lines below are exactly at the limit and one byte over it.
  config.max_line_bytes = 1 << 20;
  manager = HarnessManager::create(config);
  ASSERT_TRUE(start());
  start_session("s1");
  ASSERT_TRUE(turn("s1", "r1", "!big 1048576"));
  ASSERT_TRUE(turn("s1", "r2", "!big 1048577"));
  // Four lines in one turn: plain text, an empty type, a payload that is not an object, and a
  // valid event. The fake puts in the session and the generation. The valid one comes last, so
  // once it is seen the three before it have been read.
  ASSERT_TRUE(turn(
      "s1", "r3",
      R"(!raw ["hello", "{\"sessionId\":\"s1\",\"type\":\"\",\"payload\":{}}", "{\"sessionId\":\"s1\",\"type\":\"x\",\"payload\":[]}", "{\"sessionId\":\"$SESSION\",\"type\":\"after\",\"generation\":\"$GEN\",\"payload\":{}}"])"));
  ASSERT_FALSE(events.wait("after").is_null()) << log().substr(0, 3000);
  // Both big lines were sent, but just the one at the limit became an event.
  EXPECT_EQ(events.count("assistant.delta"), 1U);
  const std::string text = log();
  EXPECT_NE(text.find("stdout: oversized line omitted"), std::string::npos);
  EXPECT_NE(text.find("stdout: invalid event: hello\n"), std::string::npos);
  EXPECT_NE(text.find(R"(stdout: invalid event: {"sessionId":"s1","type":"","payload":{}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"(stdout: invalid event: {"sessionId":"s1","type":"x","payload":[]})"),
            std::string::npos);
}

TEST_F(Channel, OutboundLinesUpToTheLimitAreWritten) {
  ASSERT_TRUE(start());
  const std::uint64_t generation = start_session("s1");
  // Builds a command whose JSON has exactly the wanted size. The empty form is measured first and
  // then filled with one-byte characters: if it takes 90 bytes, line(100) adds 10.
  const auto line = [&](std::size_t bytes) {
    Json result = {{"type", "tool.result"},
                   {"sessionId", "s1"},
                   {"requestId", "q1"},
                   {"output", ""},
                   {"generation", generation}};
    result["output"] = std::string(bytes - json_policy::canonical(result).size(), 'x');
    return result;
  };
  // The longer line is refused before anything is written. The count below confirms it: the fake
  // received two lines, the session start and the one at the limit.
  EXPECT_EQ(manager->send(line(harness_sidecar::kMaxLineBytes + 1)).error(),
            "Harness command exceeds line limit");
  const Status sent = manager->send(line(harness_sidecar::kMaxLineBytes));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(eventually([&] { return received_count() == 2; }));
  // The fake's entry for this line is read for its size alone, which must be the limit to the
  // byte.
  EXPECT_EQ(received()[1]["bytes"], harness_sidecar::kMaxLineBytes);
}

TEST_F(Channel, ConcurrentSendersWriteWholeLines) {
  ASSERT_TRUE(start());
  constexpr std::size_t kLines = 10;
  // The lambda returns nothing, as ASSERT_TRUE needs. The two senders fill their output with
  // different letters, "a" and "b".
  const auto sender = [&](std::string id) {
    for (std::size_t i = 0; i < kLines; ++i) {
      // Larger than a pipe's buffer, so a write without the lock would interleave.
      ASSERT_TRUE(manager->send(Json{{"type", "tool.result"},
                                     {"sessionId", id},
                                     {"requestId", fmt::format("q{}", i)},
                                     {"output", std::string(60'000, id[0])}}));
    }
  };
  std::thread a(sender, "a1");
  std::thread b(sender, "b1");
  a.join();
  b.join();
  ASSERT_TRUE(eventually([&] { return received_count() == 2 * kLines; }));
  // Mixed writes would show in one of two ways: received() would fail to parse a line, or an
  // output would have the wrong length.
  for (const Json& line : received())
    EXPECT_EQ(line["output"].get<std::string>().size(), 60'000U);
}

TEST_F(Channel, AChildThatStopsReadingFailsTheWriteAndShutdownDoesNotWait) {
  // 1 MiB is more than a pipe holds by default, so a child that does not read leaves the writer
  // waiting in the middle of the line.
  const Json big = {{"type", "tool.result"},
                    {"sessionId", "s1"},
                    {"requestId", "q1"},
                    {"output", std::string(1 << 20, 'x')}};
  // With 300 ms the write's own deadline ends the wait. With 60 s the deadline is out of reach, so
  // only the shutdown can end it.
  for (const auto timeout : {300ms, 60'000ms}) {
    auto config = fast_config();
    config.write_timeout = timeout;
    manager->shutdown();
    manager = HarnessManager::create(config);
    ASSERT_TRUE(start());
    start_session("s1");
    ASSERT_TRUE(turn("s1", "r1", "!stop-reading"));
    if (timeout == 300ms) {
      EXPECT_EQ(manager->send(big).error(), "Harness sidecar did not read its input within 300 ms");
      // This round's manager is shut down at the start of the next one.
      continue;
    }
    // A writer blocked on the full pipe gives way to shutdown at once. (The
    // blocked writer holds the child, so its pid is read before.)
    const pid_t child = *manager->pid();
    std::thread writer([&] { EXPECT_EQ(manager->send(big).error(), "Harness sidecar is stopped"); });
    // The shutdown must find the writer really blocked; before the pipe is full it would only meet
    // a send that has not begun to wait.
    EXPECT_TRUE(eventually([&] { return input_full(child); }));
    const auto before = std::chrono::steady_clock::now();
    manager->shutdown();
    // Two seconds leave room for a slow machine and are still far below the 60 s that a shutdown
    // waiting for the write would take.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    writer.join();
  }
  // A child that does not read its input does not leave by itself at shutdown, so the log names
  // signal 9, SIGKILL.
  EXPECT_NE(log().find("shutdown: exit_code=None signal=Some(9)"), std::string::npos);
}

TEST_F(Channel, AChildThatHangsIsRestartedAndItsTurnFails) {
  // Stopped, or spinning in a turn: what is written to it waits unread. With
  // nothing asked of it, the pings are what it leaves unread; and one that
  // answered pings before and goes deaf leaves one unanswered. Each time the
  // child is stopped and started again, and a turn it had ends failed.
  auto config = fast_config();
  config.stall_limit = 300ms;
  // Both limits are 300 ms and pings go out every 50, so an idle child has several chances to
  // leave one unread or unanswered before its limit is up.
  config.ping = {.interval = 50ms, .answer_limit = 300ms};
  const std::string unread = "sidecar left its input unread for 300 ms: stopping it";
  const struct {
    std::string name;
    bool stop;
    std::string prompt;  // none: idle
    std::string logged;
  } cases[] = {
      {"stopped in a turn", true, "hello", unread},
      {"busy in a turn", false, "!busy", unread},
      {"stopped while idle", true, "", unread},
      {"deaf", false, "!deaf", "sidecar left a ping unanswered for 300 ms: stopping it"},
  };
  for (const auto& hang : cases) {
    SCOPED_TRACE(hang.name);
    manager->shutdown();
    manager = HarnessManager::create(config);
    ASSERT_TRUE(start());
    // A session of its own: this child has spoken once it is ready (one
    // stopped before that is still starting, and not watched).
    const std::string session = "s" + std::to_string(&hang - cases);
    start_session(session);
    // start_session() may have returned on an earlier case's record, so this looks for the ready
    // record of this very session.
    ASSERT_TRUE(eventually([&] {
      return std::ranges::any_of(events.records(), [&](const Json& record) {
        return record.value("type", "") == "session.ready" && record.value("sessionId", "") == session;
      });
    }));
    const pid_t first = *manager->pid();
    const std::string run = "r-" + session;
    // A child under SIGSTOP keeps its pipes open but runs no code. SIGKILL still ends it, so the
    // manager can replace it.
    if (hang.stop) ASSERT_EQ(::kill(first, SIGSTOP), 0);
    if (!hang.prompt.empty()) ASSERT_TRUE(turn(session, run, hang.prompt));
    // The busy child has already read its turn, so it needs another line to leave unread. Waiting
    // for the turn to show in the journal makes sure that the second line comes after the loop has
    // taken hold of it.
    if (hang.prompt == "!busy") {
      ASSERT_TRUE(eventually([&] { return received_type("turn.send"); }));
      ASSERT_TRUE(manager->send(Json{{"type", "session.select"}, {"sessionId", session}}));
    }
    ASSERT_TRUE(eventually([&] { return manager->pid() && *manager->pid() != first; }));
    EXPECT_TRUE(eventually([&] { return ::kill(first, 0) == -1; }));
    EXPECT_NE(log().find(hang.logged), std::string::npos);
    // An idle child had no turn, so there is no failed run to look for.
    if (hang.prompt.empty()) continue;
    // Gives the error record of this run, or null while there is none, so that the same lambda
    // serves for the wait and for reading the message.
    const auto failed = [&] {
      for (const Json& record : events.records())
        if (record.value("type", "") == "error" && record.value("runId", "") == run) return record;
      return Json();
    };
    ASSERT_TRUE(eventually([&] { return !failed().is_null(); }));
    EXPECT_NE(failed()["payload"]["message"].get<std::string>().find("stopped responding"),
              std::string::npos);
  }
}

TEST_F(Channel, ATurnWithAClientToolRunsToItsEnd) {
  ASSERT_TRUE(start());
  const std::uint64_t generation = start_session("s1");
  ASSERT_TRUE(turn("s1", "r1", "do it"));
  // An ordinary prompt makes the fake ask for a client tool and then wait. Its request ID is made
  // from the run's, "r1-ui" for run "r1", so the test can answer it by name.
  const Json invoke = events.wait("tool.invoke");
  ASSERT_FALSE(invoke.is_null());
  EXPECT_EQ(invoke["payload"]["requestId"], "r1-ui");
  EXPECT_EQ(invoke["generation"], generation);
  // A null generation is accepted here, although the session has one.
  ASSERT_TRUE(manager->send(Json{{"type", "tool.result"},
                                 {"sessionId", "s1"},
                                 {"requestId", "r1-ui"},
                                 {"output", {{"ok", true}}},
                                 {"generation", nullptr}}));
  const Json completed = events.wait("turn.completed");
  // The fake hands the tool's output back with the end of the turn, which shows that the answer
  // went the whole way.
  EXPECT_EQ(completed["payload"]["output"], (Json{{"ok", true}}));
  // The same answer again is dropped, another one refused.
  EXPECT_TRUE(manager->send(Json{
      {"type", "tool.result"}, {"sessionId", "s1"}, {"requestId", "r1-ui"}, {"output", {{"ok", true}}}}));
  EXPECT_EQ(manager
                ->send(Json{{"type", "tool.result"},
                            {"sessionId", "s1"},
                            {"requestId", "r1-ui"},
                            {"output", {{"ok", false}}}})
                .error(),
            "Harness request already settled");
}

TEST_F(Channel, CancelAndCloseEndTheTurnAndItsRuns) {
  ASSERT_TRUE(start());
  start_session("s1");
  ASSERT_TRUE(turn("s1", "r1", "wait"));
  const auto first =
      run_registry::RUN_REGISTRY().register_tool("r1", run_registry::RunTaskKind::CoreTool, std::nullopt);
  // Takes the session, not the run: the manager finds the open turn and cancels what is registered
  // under its run ID.
  ASSERT_TRUE(manager->cancel("s1"));
  EXPECT_TRUE(first.token().is_cancelled());
  EXPECT_EQ(manager->cancel("bad id").error(), "Invalid harness session ID");

  // The session stays usable after a cancel, so a second turn can show that closing the session
  // cancels its runs too.
  ASSERT_TRUE(turn("s1", "r2", "wait"));
  const auto second =
      run_registry::RUN_REGISTRY().register_tool("r2", run_registry::RunTaskKind::CoreTool, std::nullopt);
  ASSERT_TRUE(manager->send(Json{{"type", "session.close"}, {"sessionId", "s1"}}));
  EXPECT_TRUE(second.token().is_cancelled());
  // Lines reach the fake in the order sent. Once the close is in the journal the earlier cancel is
  // there as well, so the next check need not wait.
  ASSERT_TRUE(eventually([&] { return received_type("session.close"); }));
  EXPECT_TRUE(received_type("turn.cancel"));
}

TEST_F(Channel, HostModeEventsAreHandledOnTheHost) {
  ASSERT_TRUE(start());
  const std::uint64_t generation = start_session("s1", "host");
  ASSERT_TRUE(turn(
      "s1", "r0",
      R"(!emit [{"type":"tool.invoke","sessionId":"$SESSION","generation":"$GEN","runId":"$RUN","payload":{"requestId":"early","toolName":"get_project","target":"runtime"}}])"));
  // The first request has to be answered while no executor is set. Without this wait it could
  // reach the one set below, and the "unavailable" reply would not appear.
  ASSERT_TRUE(eventually([&] { return received_type("tool.result"); }));
  // The executor gets the event and the session's context. Putting a value from each into the
  // reply shows that both arrive.
  manager->set_executor([](const Json& event, const Json& context, const harness_sidecar::HostReply& reply) {
    reply(Json{{"ran", event["payload"]["toolName"]}, {"mode", context["toolExecution"]}});
  });
  // Three events with three ways through the host: the state is acknowledged, the runtime tool
  // goes to the executor, and the client tool is passed to the interface as a client_tool.request.
  ASSERT_TRUE(turn(
      "s1", "r1",
      R"(!emit [{"type":"session.state","sessionId":"$SESSION","generation":"$GEN","payload":{"revision":7}},{"type":"tool.invoke","sessionId":"$SESSION","generation":"$GEN","runId":"$RUN","payload":{"requestId":"q1","toolName":"get_comp","target":"runtime"}},{"type":"tool.invoke","sessionId":"$SESSION","generation":"$GEN","runId":"$RUN","payload":{"requestId":"q2","toolName":"ask","target":"client"}}])"));
  ASSERT_FALSE(events.wait("client_tool.request").is_null());
  // Six lines: one session start, two turns and three replies.
  ASSERT_TRUE(eventually([&] { return received().size() >= 6; }));

  std::vector<Json> replies;
  for (const Json& line : received())
    if (line["type"] != "session.start" && line["type"] != "turn.send") replies.push_back(line);
  ASSERT_EQ(replies.size(), 3U);
  EXPECT_EQ(replies[0]["output"]["error"]["message"], "Host executor unavailable");
  // The acknowledgement and the executor's answer are looked up by their content, so the test does
  // not depend on which is written first.
  const auto ack =
      std::ranges::find(replies, Json("session.state.ack"), [](const Json& l) { return l["type"]; });
  ASSERT_NE(ack, replies.end());
  EXPECT_EQ(
      *ack,
      (Json{
          {"generation", generation}, {"revision", 7}, {"sessionId", "s1"}, {"type", "session.state.ack"}}));
  const auto answered =
      std::ranges::find(replies, Json("q1"), [](const Json& l) { return l.value("requestId", Json()); });
  ASSERT_NE(answered, replies.end());
  EXPECT_EQ((*answered)["output"], (Json{{"mode", "host"}, {"ran", "get_comp"}}));
  EXPECT_EQ((*answered)["hostResult"], true);
  // The interface saw activity records for the host's own events only.
  EXPECT_EQ(events.count("activity"), 3U);
  // The state event ends at the host: the sidecar gets its acknowledgement, and the interface does
  // not see the event itself.
  EXPECT_EQ(events.count("session.state"), 0U);
}

TEST_F(Channel, AHostRequestLeavesItsTraceRowsInOrderOnceAnswered) {
  // Set before the session starts, so that its rows go into the test's folder and not elsewhere.
  manager->with_host([&](harness_host::HarnessHost& host) { host.set_trace_root(dir / "traces"); });
  ASSERT_TRUE(start());
  start_session("s1", "host");
  manager->set_executor([](const Json&, const Json&, const harness_sidecar::HostReply& reply) {
    reply(Json{{"ok", true}});
  });
  ASSERT_TRUE(turn(
      "s1", "r1",
      R"(!emit [{"type":"tool.invoke","sessionId":"$SESSION","generation":"$GEN","runId":"$RUN","payload":{"requestId":"q1","toolName":"get_comp","target":"runtime"}}])"));
  // The rows wait until the reply is out; none may be left behind.
  const auto rows = [&] {
    std::vector<std::string> types;
    std::ifstream in(dir / "traces" / "s1.jsonl");
    for (std::string text; std::getline(in, text);) {
      const Json row = Json::parse(text, nullptr, false);
      // Keeps just the rows of this request, in file order. A row still being written parses to a
      // discarded value and is left for the next attempt.
      if (row.is_object() && row.value("toolUseId", "") == "q1") types.push_back(row["type"]);
    }
    return types;
  };
  ASSERT_TRUE(eventually([&] { return rows().size() >= 2; }));
  // Compares the whole list, so a wrong order fails and so does an extra row that is already
  // there.
  EXPECT_EQ(rows(), (std::vector<std::string>{"tool.started", "tool.completed"}));
}

TEST_F(Channel, EveryHostRequestIsAnsweredExactlyOnce) {
  ASSERT_TRUE(start());
  start_session("s1", "host");
  // The thread object is assigned where the executor runs and joined by the test, so both sides
  // take this lock.
  std::mutex later_mutex;
  std::thread later;  // with `later_mutex`
  manager->set_executor([&](const Json& event, const Json&, const harness_sidecar::HostReply& reply) {
    const std::string id = event["payload"]["requestId"];
    if (id == "twice") {
      // The first answer wins and the second is dropped, as the output of 1 checked below shows.
      reply(Json{{"answer", 1}});
      reply(Json{{"answer", 2}});
    } else if (id == "thrown") {
      reply(Json{{"answer", 1}});
      // The request has its answer already, so the exception must not add an error reply to it.
      throw std::runtime_error("after its answer");
    } else if (id == "later") {
      const std::lock_guard lock(later_mutex);
      // The lambda holds its own copy of `reply`, so the request can still be answered after the
      // executor has returned.
      later = std::thread([reply] { reply(Json{{"answer", 1}}); });
    } else if (id != "dropped") {
      // "dropped" matches no branch and returns without an answer. The host then answers with an
      // error itself, so the sidecar is not left waiting.
      reply(Json{{"answer", id}});
    }
  });
  // fmt reads a doubled brace as a single one, so the JSON braces are doubled and the lone pair
  // takes the ID. The names with a dollar sign are left for the fake to fill in.
  const auto invoke = [](std::string_view id) {
    return fmt::format(
        R"({{"type":"tool.invoke","sessionId":"$SESSION","generation":"$GEN","runId":"$RUN","payload":{{"requestId":"{}","toolName":"t","target":"runtime"}}}})",
        id);
  };
  ASSERT_TRUE(turn("s1", "r1",
                   fmt::format("!emit [{},{},{},{}]", invoke("twice"), invoke("thrown"), invoke("dropped"),
                               invoke("later"))));
  const auto results = [&] {
    std::vector<Json> found;
    for (const Json& line : received())
      if (line["type"] == "tool.result") found.push_back(line);
    return found;
  };
  ASSERT_TRUE(eventually([&] { return results().size() >= 4; }));
  // A second answer would have been written before the next request's.
  ASSERT_TRUE(turn("s1", "r2", "!emit [" + invoke("last") + "]"));
  ASSERT_TRUE(eventually([&] { return results().size() >= 5; }));
  {
    const std::lock_guard lock(later_mutex);
    // Needed before the thread object goes out of scope, since destroying a joinable thread ends
    // the process. The thread does not take the lock, so joining while holding it cannot block.
    later.join();
  }

  // emplace() reports false for a key that is already there, so a request answered twice fails at
  // its second answer.
  std::map<std::string, Json> outputs;
  for (const Json& line : results())
    EXPECT_TRUE(outputs.emplace(line["requestId"], line["output"]).second) << line;
  EXPECT_EQ(outputs["twice"], (Json{{"answer", 1}}));
  EXPECT_EQ(outputs["thrown"], (Json{{"answer", 1}}));
  EXPECT_EQ(outputs["later"], (Json{{"answer", 1}}));
  EXPECT_EQ(outputs["last"], (Json{{"answer", "last"}}));
  EXPECT_EQ(outputs["dropped"]["error"]["code"], "HOST_EXECUTION_FAILED");
  EXPECT_EQ(outputs["dropped"]["error"]["message"], "Host executor gave no answer");
}

TEST_F(Channel, ReportsSessionStartLatencyOnce) {
  ASSERT_TRUE(start());
  // The measurement is armed before the session starts, with the present moment as its beginning.
  manager->arm_start_latency("s1", std::chrono::steady_clock::now(), std::nullopt);
  start_session("s1");
  ASSERT_TRUE(
      turn("s1", "r1",
           R"(!emit [{"type":"session.ready","sessionId":"$SESSION","generation":"$GEN","payload":{}}])"));
  // The fake sends a second ready record for the same session. Waiting until both have arrived
  // gives a repeated report its chance to show in the log.
  ASSERT_TRUE(eventually([&] { return events.count("session.ready") == 2; }));
  const std::string text = log();
  const auto at = text.find("CORVI_PERF_TURN {\"ms\":");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("\"phase\":\"host.ready\"", at), std::string::npos);
  // The search goes on just behind the first report and must find no other, although there were
  // two ready records.
  EXPECT_EQ(text.find("CORVI_PERF_TURN", at + 1), std::string::npos);
}

}  // namespace
