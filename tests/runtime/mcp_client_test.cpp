/*
 * Runs the runtime connection against real child processes and checks both ends of the pipe. Most
 * tests start the scripted fake, send requests or notifications, and then ask the fake for its
 * journal to compare the exact lines it received. The rest start small shell commands for cases
 * such as a child that never reads or floods its output. The child and the connection's reader run
 * alongside the test, so effects without an answer of their own are polled for with a time limit.
 * Tests that need the fake skip, or fail under CI, when it is not installed.
 */
#include "runtime/mcp_client.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their own count (their header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "runtime/fake_runtime.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using fake_runtime::eventually;
using fake_runtime::journal;
using mcp_client::McpConnection;
using mcp_client::RpcError;
using mcp_client::RpcResult;

// Records a failure and returns null when the start fails, because a fatal assertion cannot be
// used in a function that returns a value. Every caller therefore asserts the pointer before using
// it.
std::shared_ptr<McpConnection> spawn(const Json& script = Json::object(),
                                     mcp_client::ConnectionConfig config = {}) {
  auto connection = McpConnection::spawn(fake_runtime::launch(script), std::move(config));
  if (!connection) {
    ADD_FAILURE() << connection.error();
    return nullptr;
  }
  return *connection;
}

// Polls until the exact line has arrived. Each try is itself a journal request, which takes a
// request id and adds a line to the journal, so do not use it before checks that count ids or
// lines.
bool journal_has(McpConnection& connection, std::string_view line) {
  return eventually([&] { return std::ranges::count(journal(connection), line) > 0; });
}

// Compares whole lines, which fixes the key order as well: members are written sorted by name, so
// `id` precedes `jsonrpc`. Ids start at 1 and go up by one for each request.
TEST(McpConnection, NumbersRequestsFromOneAndWritesParamsByTheirRule) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  auto connection = spawn();
  ASSERT_TRUE(connection);

  // Null params are written for a request and left out of a notification.
  EXPECT_EQ(*connection->request("test/echo", Json(), 30s), (Json{{"params", nullptr}}));
  EXPECT_EQ(*connection->request("test/echo", Json{{"b", 2}, {"a", 1}}, 30s),
            (Json{{"params", {{"a", 1}, {"b", 2}}}}));
  // Draws id 3 without sending anything. The journal request further down must therefore carry 4,
  // and the two notifications between them use up no id.
  EXPECT_EQ(connection->next_request_id(), 3);  // a tool call drawing its id in between
  ASSERT_TRUE(connection->notify("test/note", Json()));
  ASSERT_TRUE(connection->notify("test/note", Json{{"x", true}}));

  const auto lines = journal(*connection);
  // Guards the indexed reads below. The fifth line is the journal request itself, which the child
  // records before answering.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","method":"test/echo","params":null})");
  EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","method":"test/echo","params":{"a":1,"b":2}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"test/note"})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","method":"test/note","params":{"x":true}})");
  EXPECT_EQ(lines[4], R"({"id":4,"jsonrpc":"2.0","method":"test/journal","params":{}})");
}

TEST(McpConnection, TimedOutRequestIsCancelledOnTheChildAndItsLateAnswerIgnored) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  auto connection = spawn();
  ASSERT_TRUE(connection);

  // The odd limit shows the rounding: 199,900 microseconds are reported as 199 ms, cut down and
  // not rounded up to 200.
  const RpcResult answer = connection->request("test/silent", Json::object(), 199'900us);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, RpcError::Kind::Unavailable);
  EXPECT_EQ(answer.error().message(), "Corvi Runtime did not answer test/silent within 199 ms.");
  // The cancellation names id 1, the id of the request that timed out, so the child can stop the
  // right work.
  EXPECT_TRUE(journal_has(
      *connection,
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timeout","requestId":1}})"));

  // The answer to request 1 that comes now reaches nobody; the next request is served.
  const Json late = R"({"id":1,"jsonrpc":"2.0","result":{"late":true}})";
  // Makes the child print the late answer as a line of its own output. Reading it must neither
  // close the connection nor be taken for the answer to a newer request.
  ASSERT_TRUE(connection->request("test/emit", Json{{"lines", {late}}}, 30s));
  EXPECT_EQ(*connection->request("test/echo", Json(), 30s), (Json{{"params", nullptr}}));
  EXPECT_FALSE(connection->is_closed());
}

TEST(McpConnection, AnswersAreReadByTheirShape) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  auto connection = spawn();
  ASSERT_TRUE(connection);

  struct Case {
    std::string raw;
    RpcResult expected;
  };
  // `$ID` takes the place of the request's own id. Without a result the answer is null. An `error`
  // member makes it a failure even when it is null or stands beside a result. A missing or
  // non-numeric code falls back to -32603, and a missing message to `unknown error`.
  const Case cases[] = {
      {R"({"id":$ID,"result":{"a":1}})", Json{{"a", 1}}},
      {R"({"id":$ID})", Json()},
      {R"({"id":$ID,"error":{"message":"bad"}})",
       std::unexpected(RpcError::server(-32603, "bad", std::nullopt))},
      {R"({"id":$ID,"error":{"code":"x"}})",
       std::unexpected(RpcError::server(-32603, "unknown error", std::nullopt))},
      {R"({"id":$ID,"error":null})",
       std::unexpected(RpcError::server(-32603, "unknown error", std::nullopt))},
      {R"({"id":$ID,"error":{"code":-32001,"message":"m","data":[1]},"result":5})",
       std::unexpected(RpcError::server(-32001, "m", Json::array({1})))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const RpcResult answer = connection->request("test/reply", Json{{"raw", c.raw}}, 30s);
    // Stops on a mismatch, since the branches below dereference one side or the other.
    ASSERT_EQ(answer.has_value(), c.expected.has_value());
    if (answer) {
      EXPECT_EQ(*answer, *c.expected);
    } else {
      EXPECT_EQ(answer.error().kind, RpcError::Kind::Server);
      EXPECT_EQ(answer.error().code, c.expected.error().code);
      EXPECT_EQ(answer.error().text, c.expected.error().text);
      EXPECT_EQ(answer.error().data, c.expected.error().data);
    }
  }
  EXPECT_EQ(RpcError::server(-32001, "m", std::nullopt).message(),
            "Corvi Runtime returned JSON-RPC error -32001: m");

  // Not answers: a float or text id, and an object that also names a method.
  for (const std::string raw : {R"({"id":$ID.0,"result":1})", R"({"id":"$ID","result":1})",
                                R"({"id":$ID,"method":"surprise","result":1})"}) {
    SCOPED_TRACE(raw);
    // None of these lines may complete the request, so each try has to run into its short limit.
    // For id 7 the first sends `7.0` and the second `"7"`, and neither is equal to the number 7.
    const RpcResult answer = connection->request("test/reply", Json{{"raw", raw}}, 300ms);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().message(),
                testing::StartsWith("Corvi Runtime did not answer test/reply within"));
  }
  // An object with both an id and a method is a request from the child, so it gets a refusal. The
  // id is 9 because the six cases above used 1 to 6 and this is the third of the last three.
  EXPECT_TRUE(journal_has(
      *connection,
      R"({"error":{"code":-32601,"message":"Corvi Desktop does not handle surprise"},"id":9,"jsonrpc":"2.0"})"));
}

TEST(McpConnection, AnswersTheChildsPingAndRefusesItsOtherRequests) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  auto connection = spawn();
  ASSERT_TRUE(connection);
  // Emits two requests in the child's name, one with a text id and one with a number. The replies
  // must return each id in its own type.
  ASSERT_TRUE(connection->request("test/emit",
                                  Json{{"lines",
                                        {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
                                         R"({"jsonrpc":"2.0","id":7,"method":"roots/list","params":{}})"}}},
                                  30s));
  // A ping is answered with an empty result; any reply without the quotes around `abc` would not
  // match this line.
  EXPECT_TRUE(journal_has(*connection, R"({"id":"abc","jsonrpc":"2.0","result":{}})"));
  EXPECT_TRUE(journal_has(
      *connection,
      R"({"error":{"code":-32601,"message":"Corvi Desktop does not handle roots/list"},"id":7,"jsonrpc":"2.0"})"));
}

TEST(McpConnection, LogsLinesThatAreNotJsonAndMessageNotifications) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  fake_runtime::LogLines log;
  auto connection = spawn(Json::object(), {.log = log.sink()});
  ASSERT_TRUE(connection);
  // Everything emitted is read before the answer that follows it.
  ASSERT_TRUE(connection->request(
      "test/emit",
      Json{{"lines",
            {"hello", " \t ", "[1,2]", R"({"jsonrpc":"2.0","method":"notifications/message"})",
             R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})",
             R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})"}}},
      30s));
  // Six lines went in and three log entries come out. `hello` is reported by its length, 5 bytes,
  // and not by its content. The blank line, the JSON array and the progress notification leave no
  // entry. A message notification without params is logged with null.
  EXPECT_THAT(
      log.lines(),
      testing::ElementsAre(
          R"({"bytes":5,"error":"expected value at line 1 column 1","event":"runtime.stdout.non_json","source":"corvi-desktop"})",
          R"({"event":"notification","params":null,"source":"corvi-runtime"})",
          R"({"event":"notification","params":{"level":"info"},"source":"corvi-runtime"})"));
}

TEST(McpConnection, AcceptsALineOfExactly64MiBAndClosesOnALongerOne) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  auto connection = spawn();
  ASSERT_TRUE(connection);
  // 64 shifted by 20 gives 67,108,864 bytes, and the limit is inclusive: a line of this length
  // passes and one byte more closes the connection.
  constexpr std::int64_t kLimit = std::int64_t{64} << 20;
  ASSERT_TRUE(connection->request("test/big", Json{{"bytes", kLimit}}, 120s));
  EXPECT_FALSE(connection->is_closed());

  const RpcResult answer = connection->request("test/big", Json{{"bytes", kLimit + 1}}, 120s);
  ASSERT_FALSE(answer);
  const std::string reason = "Corvi Runtime stdout failed: Corvi Runtime sent an oversized message";
  // The waiting request fails with the same text that is kept as the close reason, so a caller
  // learns why without asking again.
  EXPECT_EQ(answer.error().message(), reason);
  EXPECT_EQ(connection->close_reason(), reason);
}

TEST(McpConnection, EchoesStderrAndKeepsItsLast40LinesCut) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  fake_runtime::LogLines log;
  auto connection = spawn(Json::object(), {.log = log.sink()});
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->request("test/stderr", Json{{"count", 41}, {"length", 2500}}, 30s));
  ASSERT_TRUE(eventually([&] {
    const auto tail = connection->recent_stderr();
    return !tail.empty() && tail.back().starts_with("line 41 ");
  }));

  const auto tail = connection->recent_stderr();
  ASSERT_EQ(tail.size(), 40u);
  EXPECT_THAT(tail.front(), testing::StartsWith("line 2 "));
  for (const std::string& line : tail)
    EXPECT_EQ(line.size(), 2000u);
  // The log differs from the kept tail: it gets all 41 lines, each at its full 2500 characters
  // behind the prefix, while the tail cuts each line to 2000.
  const auto echoed = log.lines();
  ASSERT_EQ(echoed.size(), 41u);
  EXPECT_THAT(echoed.front(), testing::StartsWith("[corvi-runtime] line 1 "));
  EXPECT_EQ(echoed.front().size(), std::string_view("[corvi-runtime] ").size() + 2500);
}

// The bytes this process holds allocated now.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // This count and the one in the other branch cover the whole process, test code included, so
  // they are useful just as a difference between two moments.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(McpConnection, ARunawayStderrLineIsEchoedCutAndNeverHeldWhole) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  fake_runtime::LogLines log;
  auto connection = spawn(Json::object(), {.log = log.sink()});
  ASSERT_TRUE(connection);
  // 30 MiB for each of two lines, far more than the connection should ever gather for one line.
  constexpr std::size_t kLine = std::size_t{30} << 20;
  const std::size_t before = allocated_bytes();
  // Starts at the first reading and can just grow, so the unsigned subtraction below cannot wrap
  // around.
  std::atomic<std::size_t> peak = before;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      // Reading, comparing and storing are separate steps, which is fine because this thread is
      // the sole writer of `peak`.
      peak = std::max(peak.load(), allocated_bytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(connection->request("test/stderr", Json{{"count", 2}, {"length", kLine}}, 30s));
  EXPECT_TRUE(eventually([&] { return log.lines().size() == 2; }));
  // The sampler has to be stopped and joined before its peak is compared, or it could still change
  // the value.
  done = true;
  sampler.join();

  EXPECT_LT(peak - before, 4 * kLine);
  for (const std::string& line : log.lines()) {
    // The shift binds tighter than the bitwise or, so the bound is 16384 | 64 = 16448 bytes: 16
    // KiB of text with a little room for the prefix and the cut mark.
    EXPECT_LE(line.size(), std::size_t{16} << 10 | 64);
    EXPECT_THAT(line, testing::EndsWith("eee [line cut]"));
  }
  // Each cut line counts as one entry; the dropped remainder does not come back as further lines.
  EXPECT_EQ(connection->recent_stderr().size(), 2u);
}

TEST(McpConnection, CloseFailsEveryWaitingRequestWithItsReason) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  auto connection = spawn();
  ASSERT_TRUE(connection);
  std::vector<std::future<RpcResult>> waiting;
  for (int i = 0; i < 3; ++i) {
    // Each request blocks its caller, so each needs a thread of its own; the launch policy rules
    // out deferred execution.
    waiting.push_back(std::async(std::launch::async,
                                 [&] { return connection->request("test/silent", Json::object(), 60s); }));
  }
  // Waits until the child has received all three. Closing earlier could fail a request before it
  // was sent, which is a different case.
  ASSERT_TRUE(eventually([&] {
    const auto lines = journal(*connection);
    return std::ranges::count_if(lines, [](const std::string& l) { return l.contains("test/silent"); }) == 3;
  }));
  // A notification, because a child that is about to exit will not answer.
  ASSERT_TRUE(connection->notify("test/exit", Json{{"code", 3}}));

  std::vector<std::string> errors;
  for (auto& request : waiting) {
    const RpcResult answer = request.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, RpcError::Kind::Unavailable);
    errors.push_back(answer.error().message());
  }
  const std::optional<std::string> reason = connection->close_reason();
  ASSERT_TRUE(reason);
  // The end of the process and the end of its output are noticed separately, and whichever comes
  // first supplies the reason.
  EXPECT_THAT(*reason,
              testing::AnyOf("Corvi Runtime exited (exit status: 3).", "Corvi Runtime closed its stdout."));
  // One reason goes to every waiter; it is settled once and does not change with the second event.
  EXPECT_THAT(errors, testing::Each(*reason));

  const auto before = std::chrono::steady_clock::now();
  // A request on a closed connection must fail at once with the stored reason. The 60 s limit
  // against the 10 s bound below tells that apart from waiting.
  const RpcResult late = connection->request("test/echo", Json(), 60s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), *reason);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(McpConnection, ShutdownBlockingStopsQuietAndStubbornChildren) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  // A child that exits when its input closes.
  auto polite = spawn();
  ASSERT_TRUE(polite);
  polite->shutdown_blocking(30s);
  EXPECT_TRUE(polite->is_closed());
  // After the shutdown a write is refused with an error and does not reach for the closed pipe.
  EXPECT_FALSE(polite->write_message(Json::object()));

  // Already closed: returns at once.
  auto before = std::chrono::steady_clock::now();
  polite->shutdown_blocking(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);

  // One that ignores its closed input is killed after the time-out, by the
  // shutdown itself and not by the much later kill grace.
  auto stubborn = spawn(Json{{"ignoreStdinClose", true}}, {.kill_grace = std::chrono::hours(1)});
  // Its kill grace is one hour, so if this child dies within the test, the shutdown's own time
  // limit did it.
  ASSERT_TRUE(stubborn);
  ASSERT_TRUE(stubborn->request("test/echo", Json(), 30s));  // started and listening
  before = std::chrono::steady_clock::now();
  stubborn->shutdown_blocking(200ms);
  // The child must get the full 200 ms to leave by itself before it is killed.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  // The kill is sent by the shutdown, but the closing may be recorded a little later, hence the
  // separate wait.
  ASSERT_TRUE(stubborn->wait_closed_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_THAT(*stubborn->close_reason(), testing::AnyOf("Corvi Runtime exited (signal: 9 (SIGKILL)).",
                                                        "Corvi Runtime closed its stdout."));
}

TEST(McpConnection, DroppingTheLastReferenceKillsTheChildAfterTheGrace) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  auto connection = spawn(Json{{"ignoreStdinClose", true}}, {.kill_grace = 100ms});
  ASSERT_TRUE(connection);
  // An answered request proves that the child is running and already set to ignore its closed
  // input. Without it the child could end for another reason.
  ASSERT_TRUE(connection->request("test/echo", Json(), 30s));
  // The child is not reaped while the connection's threads hold it, so this
  // handle names it and nothing else.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *connection->pid(), 0));
  ASSERT_GE(pidfd, 0);
  // This was the only strong reference the test held, so the connection goes away here and the 100
  // ms grace begins.
  connection.reset();
  pollfd exited{pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process ends. The call returns 1 for that and 0 if 30 s pass
  // first.
  EXPECT_EQ(::poll(&exited, 1, 30'000), 1);
  ::close(pidfd);
}

// A process the child started keeps its stdout and stderr open: dropping the
// connection still ends its readers, without waiting for that process.
TEST(McpConnection, DroppingItEndsItsReadersWhileAnotherProcessHoldsTheOutput) {
  // The shell starts a background `sleep`, prints its process id to standard error and then turns
  // into a second `sleep`. Killing the child thus leaves the first one alive, still holding both
  // output pipes open.
  auto connection = McpConnection::spawn(
      {.program = "/bin/sh", .args = {"-c", "sleep 120 & echo $! >&2; exec sleep 120"}, .label = "holder"},
      {.kill_grace = 100ms, .log = [](std::string_view) {}});
  ASSERT_TRUE(connection);
  ASSERT_TRUE(eventually([&] { return !(*connection)->recent_stderr().empty(); }));
  // The first line of standard error is the background process's id, needed to end that process
  // after the test.
  const pid_t holder = std::stoi((*connection)->recent_stderr().front());
  const auto before = std::chrono::steady_clock::now();
  // Empties the shared pointer held inside the result, not the result itself. This drops the last
  // reference the test has.
  connection->reset();
  // The holder sleeps for 120 s, so finishing within 60 s shows that the drop did not wait for the
  // pipes to close.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
  ::kill(holder, SIGKILL);
}

// A child that never reads its stdin, with its stdout open so the connection stays up.
std::shared_ptr<McpConnection> deaf_child(mcp_client::ConnectionConfig config = {}) {
  config.log = [](std::string_view) {};
  auto connection = McpConnection::spawn(
      {.program = "/bin/sh", .args = {"-c", "exec sleep 60"}, .label = "deaf"}, std::move(config));
  if (!connection) {
    ADD_FAILURE() << connection.error();
    return nullptr;
  }
  return *connection;
}

// More than a pipe holds, so the write must wait for a reader.
Json big_params() {
  // One shifted by 20 is 1 MiB, against the 64 KiB a Linux pipe holds by default.
  return Json{{"pad", std::string(std::size_t{1} << 20, 'x')}};
}

TEST(McpConnection, WritesToAChildThatNeverReadsEndByTheTimeLimitOrTheShutdown) {
  auto connection = deaf_child();
  ASSERT_TRUE(connection);
  auto start = std::chrono::steady_clock::now();
  // The limit covers the writing too: the child never reads, so the request is stuck in the pipe
  // long before it could wait for an answer. The two bounds below check that it neither gives up
  // early nor hangs.
  const RpcResult late = connection->request("test/echo", big_params(), 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Corvi Runtime did not read its stdin in time.");
  // Part of the line went out, so nothing more can follow it.
  EXPECT_EQ(connection->close_reason(), "Corvi Runtime did not read its stdin in time.");

  // A shutdown neither waits for a blocked writer nor leaves it blocked.
  auto waiting = deaf_child();
  ASSERT_TRUE(waiting);
  // A limit of one hour leaves the shutdown as the one thing that can free this writer during the
  // test.
  auto writer =
      std::async(std::launch::async, [&] { return waiting->request("test/echo", big_params(), 1h); });
  // Still running after 200 ms means the writer is blocked on the full pipe, which is the state
  // the shutdown has to deal with.
  ASSERT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  start = std::chrono::steady_clock::now();
  waiting->shutdown();
  // The shutdown must return promptly although another thread is in the middle of a write.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  EXPECT_FALSE(waiting->write_message(Json::object()));
}

TEST(McpConnection, ARequestStartedNowNeverWaitsForTheChildToRead) {
  auto connection = deaf_child({.kill_grace = 100ms});
  ASSERT_TRUE(connection);
  std::atomic<int> answered = 0;
  // The answer has three outcomes: an error, false when the line was not begun, and true when it
  // was written whole. The callback counts the requests that were later completed, possibly from
  // another thread, hence the atomic counter.
  const auto start_now = [&](Json params) {
    return connection->start_request_now(connection->next_request_id(), "test/echo", std::move(params),
                                         [&](const RpcResult&) { ++answered; });
  };
  // A line longer than the pipe takes in one write is not begun.
  const auto big = start_now(big_params());
  ASSERT_TRUE(big) << big.error().message();
  // Not begun is no error: the caller may try another way, and no part of the line is in the pipe
  // that could spoil the next one.
  EXPECT_FALSE(*big);
  // Lines go until the pipe is full; then the next is refused whole, and the
  // connection goes on.
  int written = 0;
  // Each line takes a little over 1000 bytes, so a 64 KiB pipe is full after some sixty rounds.
  // The cap of 10,000 stops the loop if the refusal never comes.
  for (;;) {
    const auto sent = start_now(Json{{"pad", std::string(1000, 'x')}});
    ASSERT_TRUE(sent) << sent.error().message();
    if (!*sent) break;
    ASSERT_LT(++written, 10'000);
  }
  // Without at least one written line, the count at the end would be satisfied by zero callbacks.
  EXPECT_GT(written, 0);
  EXPECT_FALSE(connection->is_closed());
  // Only the written requests were kept: the close answers each of them.
  connection->shutdown();
  ASSERT_TRUE(connection->wait_closed_until(std::chrono::steady_clock::now() + 30s));
  // An exact match shows two things: each written request was completed once by the close, and
  // neither refused line left a callback behind.
  EXPECT_EQ(answered.load(), written);
}

TEST(McpConnection, ChildThatFloodsRequestsWithoutReadingTheAnswersIsCutOff) {
  // Answers that go nowhere once the pipe is full: only the bound ends this.
  auto connection = McpConnection::spawn(
      {.program = "yes", .args = {R"({"id":1,"jsonrpc":"2.0","method":"ping"})"}, .label = "flood"},
      {.kill_grace = 100ms,
       .write_timeout = std::chrono::hours(1),
       .max_queued_replies = 8,
       .log = [](std::string_view) {}});
  ASSERT_TRUE(connection) << connection.error();
  // `yes` prints the same ping over and over and never reads, so the replies pile up. The write
  // limit is an hour, so the bound of 8 queued replies has to be what closes the connection within
  // 30 s.
  ASSERT_TRUE((*connection)->wait_closed_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ((*connection)->close_reason(),
            "Corvi Runtime sent more than 8 requests without reading the answers.");
  // The flooding child is stopped with the connection.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *(*connection)->pid(), 0));
  // The connection is still referenced here, so the process id can still be opened although the
  // child may already have ended.
  ASSERT_GE(pidfd, 0);
  pollfd exited{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&exited, 1, 30'000), 1);
  ::close(pidfd);
}

TEST(McpConnection, StartsTheProgramFromTheSpec) {
  const test_support::TempDir dir;
  // A bare program name is looked up on PATH; of two values of one variable the later wins.
  auto child = McpConnection::spawn({.program = "sh",
                                     .args = {"-c", R"sh(echo "$CORVI_X in $(pwd)" >&2)sh"},
                                     .cwd = dir.path(),
                                     .env = {{"CORVI_X", "first"}, {"CORVI_X", "second"}},
                                     .label = "shell"},
                                    {.log = [](std::string_view) {}});
  ASSERT_TRUE(child) << child.error();
  // The shell ends by itself after one `echo`, which closes the connection without any shutdown.
  ASSERT_TRUE((*child)->wait_closed_until(std::chrono::steady_clock::now() + 30s));
  // The close can be noticed before the last of standard error has been read, so the line is
  // waited for separately.
  EXPECT_TRUE(eventually([&] { return !(*child)->recent_stderr().empty(); }));
  // One line checks three things: the program was found by its bare name, the second `CORVI_X`
  // replaced the first, and the child ran in the given folder.
  EXPECT_THAT((*child)->recent_stderr(), testing::ElementsAre("second in " + dir.path().string()));
}

TEST(McpConnection, StartFailureNamesTheLabel) {
  const test_support::TempDir dir;
  // The path points into a fresh, empty folder, so the program is certain to be missing and no
  // search on PATH can find another.
  auto missing = McpConnection::spawn({.program = (dir / "no-node").string(), .label = "the runtime"});
  ASSERT_FALSE(missing);
  // The failure comes back from `spawn` itself, with the label in brackets and the system's own
  // error text, and not later as a closed connection.
  EXPECT_EQ(missing.error(), "failed to start Corvi Runtime (the runtime): No such file or directory");
}

}  // namespace
