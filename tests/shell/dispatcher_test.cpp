/*
 * Drives `dispatch` with a small table of handlers and watches when, where and with what each call
 * is answered. An `Answer` builds a call whose responder fulfils a promise, so a test can ask at
 * once whether the answer is there or wait for it from another thread. The handlers cover the
 * three modes, a returned error and a thrown exception. Async handlers block on the shared `gate`,
 * which lets a test hold them in flight.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "common/channels.h"

namespace dispatcher {
namespace {

using namespace std::chrono_literals;

// Records the one answer of a call.
struct Answer {
  // Shared because a promise cannot be copied while the responder's callback needs its own hold on
  // it; the callback also keeps the promise alive if it outlasts this object. A second answer
  // would make `set_value` throw.
  std::shared_ptr<std::promise<Result<Json>>> promise = std::make_shared<std::promise<Result<Json>>>();
  // Members are initialised in declaration order, so this has to stay below `promise`.
  std::future<Result<Json>> future = promise->get_future();

  framework::CommandCall call(std::string name, Json args = Json::object()) {
    // Built before the return statement moves `name` into the call, because the responder needs
    // the name as well.
    framework::Responder responder(
        name, [promise = promise](Result<Json> answer) { promise->set_value(std::move(answer)); });
    return framework::CommandCall{std::move(name), std::move(args), "main", {}, std::move(responder)};
  }
  // A zero wait only looks and does not block. Use it before `future.get()`, which leaves the
  // future without a state to ask.
  bool answered() const { return future.wait_for(0s) == std::future_status::ready; }
};

// Must point to a live latch before async_command is dispatched, since its handler dereferences it
// unconditionally.
std::latch* gate = nullptr;  // async handlers wait here until the test opens it
std::atomic<int> running{0};

Result<Json> sync_handler(const framework::AppHandle&, const framework::CommandCall& call) {
  return Json{{"sync", call.args.value("n", 0)}};
}
Result<Json> async_handler(const framework::AppHandle&, const framework::CommandCall& call) {
  // Counted before the wait, so the count is complete by the time the answers arrive.
  ++running;
  gate->arrive_and_wait();
  return Json{{"async", call.args.value("n", 0)}};
}
Result<Json> failing_handler(const framework::AppHandle&, const framework::CommandCall& call) {
  auto missing = framework::arg<std::string>(call, "line");
  if (!missing) return fail(std::move(missing.error()));
  return Json(nullptr);
}
Result<Json> throwing_handler(const framework::AppHandle&, const framework::CommandCall&) {
  throw std::runtime_error("boom");
}
// Answers the name of the thread it runs on.
Result<Json> thread_name_handler(const framework::AppHandle&, const framework::CommandCall&) {
  // Linux limits a thread name to 16 bytes including the terminating null, so this buffer holds
  // any name.
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return Json(name.data());
}

CommandTable table() {
  CommandTable out;
  EXPECT_TRUE(out.add({{"sync_command", CommandMode::Sync, sync_handler},
                       {"async_command", CommandMode::Async, async_handler},
                       {"failing_command", CommandMode::Sync, failing_handler},
                       {"throwing_command", CommandMode::Async, throwing_handler},
                       {"sync_thread_name", CommandMode::Sync, thread_name_handler},
                       {"async_thread_name", CommandMode::Async, thread_name_handler},
                       {"blocking_thread_name", CommandMode::Blocking, thread_name_handler}}));
  return out;
}

// No application stands behind this handle; it is enough here because none of the handlers above
// uses it.
const framework::AppHandle app{nullptr};

TEST(Dispatcher, SyncAnswersBeforeReturningAsyncAfter) {
  const CommandTable commands = table();
  Answer sync;
  auto sync_call = sync.call("sync_command", {{"n", 1}});
  ASSERT_TRUE(dispatch(commands, app, sync_call));
  ASSERT_TRUE(sync.answered());
  EXPECT_EQ(sync.future.get()->dump(), R"({"sync":1})");

  // Two calls of one async command run as two tasks at once: each handler
  // waits until both (and the test) have arrived.
  std::latch both(3);
  gate = &both;
  Answer first, second;
  auto first_call = first.call("async_command", {{"n", 1}});
  auto second_call = second.call("async_command", {{"n", 2}});
  ASSERT_TRUE(dispatch(commands, app, first_call));
  ASSERT_TRUE(dispatch(commands, app, second_call));
  // This cannot race: the latch stands at three and the test has not arrived yet, so neither
  // handler can have got past it.
  EXPECT_FALSE(first.answered());
  EXPECT_FALSE(second.answered());
  // The third arrival, which releases all three. It returns only if both handlers are running at
  // the same time.
  both.arrive_and_wait();
  // Waiting for both answers also keeps `both` in scope until the handlers have passed the latch
  // they reach through `gate`.
  ASSERT_EQ(first.future.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.future.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.future.get()->dump(), R"({"async":1})");
  EXPECT_EQ(second.future.get()->dump(), R"({"async":2})");
  EXPECT_EQ(running.load(), 2);
}

TEST(Dispatcher, EachModeRunsOnItsOwnThreads) {
  const CommandTable commands = table();
  std::array<char, 16> own{};
  pthread_getname_np(pthread_self(), own.data(), own.size());
  // A sync command is expected to report the test's own thread name, which shows it ran on the
  // caller; the other two modes each have a named thread of their own.
  const struct {
    const char* command;
    std::string thread;
  } cases[] = {
      {"sync_thread_name", own.data()},
      {"async_thread_name", "corvi-task"},
      {"blocking_thread_name", "corvi-blocking"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Answer answer;
    auto call = answer.call(c.command);
    ASSERT_TRUE(dispatch(commands, app, call));
    ASSERT_EQ(answer.future.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.future.get()->get<std::string>(), c.thread);
  }
}

TEST(Dispatcher, LeavesUnknownNamesToTheFramework) {
  const CommandTable commands = table();
  // Wrong case, a trailing space, a missing last byte, an empty name, and one of 38 bytes, a byte
  // longer than the table accepts.
  for (const char* name :
       {"Sync_command", "sync_command ", "sync_comman", "", "a_very_long_command_name_of_38_bytes_x"}) {
    SCOPED_TRACE(name);
    // Declared outside the block because the responder's callback refers to it and must not
    // outlive it.
    std::optional<Result<Json>> answer;
    {
      framework::CommandCall call{
          name, Json::object(), "main", {}, framework::Responder(name, [&](Result<Json> a) {
            answer = std::move(a);
          })};
      // False tells the caller that the call was not taken; it also has to be unanswered, so that
      // the framework can still answer it.
      EXPECT_FALSE(dispatch(commands, app, call));
      EXPECT_FALSE(answer.has_value());
    }
  }
}

TEST(Dispatcher, HandlerErrorsAnswerTheCallUnchanged) {
  const CommandTable commands = table();
  Answer failing;
  auto failing_call = failing.call("failing_command");
  ASSERT_TRUE(dispatch(commands, app, failing_call));
  // failing_command is sync, so its answer is already there and needs no timed wait, unlike the
  // async one below. The text must equal what `framework::arg` reported, with nothing added.
  EXPECT_EQ(failing.future.get().error(),
            framework::argument_error("failing_command", "line", "missing required key"));

  Answer throwing;
  auto throwing_call = throwing.call("throwing_command");
  ASSERT_TRUE(dispatch(commands, app, throwing_call));
  ASSERT_EQ(throwing.future.wait_for(60s), std::future_status::ready);
  // An exception thrown on the task's thread becomes an ordinary error answer, made of the
  // command's name and the exception's `what()`.
  EXPECT_EQ(throwing.future.get().error(), "command `throwing_command` failed: boom");
}

}  // namespace
}  // namespace dispatcher
