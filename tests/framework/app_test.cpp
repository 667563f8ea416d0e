// The application core on the headless backend: the path of a call from a
// page (permission check, framework commands, the application's handler), the
// event bus, windows, run events, menu, second launches and deep links.

#include "framework/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/blocking.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "shell/corvi_context.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace {

using framework::AppHandle;
using framework::Builder;
using framework::CommandCall;
using test_support::HeadlessApp;

// The main window that the tests use is there once an application is built from this context; no
// test creates it.
framework::Context context() {
  return *corvi_context::generate();
}

// Answers get_app_status with what the call carried; leaves every other
// name to the framework's not-found answer.
Builder builder_with_handler() {
  Builder builder;
  // The result tells whether the name was claimed, not whether the call succeeded; the answer
  // itself goes through the responder.
  builder.invoke_handler([](const AppHandle& app, CommandCall& call) {
    if (call.name == "get_app_status") {
      call.responder.resolve(
          {{"window", call.window}, {"grants", call.grants.size()}, {"onMainThread", app.on_main_thread()}});
      return true;
    }
    // Claiming the name and then letting the responder go must not leave the page waiting: the
    // caller gets an "ended without an answer" error, checked below.
    if (call.name == "show_quick_corvi") return true;  // drops the call unanswered
    return false;
  });
  return builder;
}

TEST(Invoke, ChecksPermissionsThenRunsFrameworkCommandsThenTheApplicationsHandler) {
  // dialogs() returns the builder by reference, so std::move is needed to hand it over; the
  // temporary lives until the application has been constructed.
  HeadlessApp app(std::move(builder_with_handler().dialogs()), context());
  ASSERT_TRUE(app.built()) << app.build_error();
  ASSERT_TRUE(app.handle().create_window({.label = "quick-corvi", .url = "index.html?mode=quick-corvi"}));
  // A label the permissions do not cover: the command that main and quick-corvi may call is
  // refused here.
  ASSERT_TRUE(app.handle().create_window({.label = "settings"}));

  for (const char* window : {"main", "quick-corvi"}) {
    const auto answer = app.invoke(window, "get_app_status");
    ASSERT_TRUE(answer) << answer.error();
    // Each of the two windows carries one grant for this command, and the handler runs on the
    // event-loop thread although the call came from the test's thread.
    EXPECT_EQ(*answer, (Json{{"window", window}, {"grants", 1}, {"onMainThread", true}}));
  }
  const struct {
    const char* window;
    const char* command;
    // Null marks the row whose arguments name a window that does not exist; its message is written
    // out in the loop.
    const char* error;
  } refused[] = {
      {"settings", "get_app_status", "Command get_app_status not allowed by ACL"},
      {"main", "updater:check", "Command updater:check not allowed by ACL"},
      {"main", "no_such_command", "Command no_such_command not allowed by ACL"},
      // Granted, but no handler exists for it.
      {"main", "harness_status", "command harness_status not found"},
      {"main", "menu:popup", "command menu:popup not found"},
      {"main", "show_quick_corvi", "command `show_quick_corvi` ended without an answer"},
      {"main", "dialog:message",
       "invalid argument `message` of command `dialog:message`: missing required key"},
      {"main", "window:is_visible", nullptr},
  };
  for (const auto& c : refused) {
    // The other rows send an empty object, which is what makes dialog:message fail on its missing
    // key after it passed the permission check.
    const auto answer =
        app.invoke(c.window, c.command, c.error ? Json::object() : Json{{"label", "nowhere"}});
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), c.error ? c.error : "window `nowhere` not found") << c.command;
  }
}

TEST(Invoke, ServicesTheApplicationDidNotRegisterAnswerNotFound) {
  // A plain Builder has no dialogs, shortcuts or opener. The commands are still granted to main,
  // so the answer is "not found" and not "not allowed".
  HeadlessApp app(Builder(), context());
  ASSERT_TRUE(app.built());
  for (const char* command : {"dialog:open", "global_shortcut:register", "opener:open_url"})
    EXPECT_EQ(app.invoke("main", command).error(), fmt::format("command {} not found", command));
}

TEST(Events, ReachObserversWithTheirTargetAndPagesListenThroughCommands) {
  HeadlessApp app(Builder(), context());
  ASSERT_TRUE(app.built());
  const AppHandle handle = app.handle();

  // The four emits that succeed are recorded in this order, and the checks below go by index.
  ASSERT_TRUE(handle.emit("corvi-deep-link", {{"urls", {"corvi://x"}}}));
  ASSERT_TRUE(handle.emit_to("main", "corvi-memory-changed", nullptr));
  ASSERT_TRUE(app.invoke("main", "event:emit",
                         {{"event", "corvi-session-changed"}, {"payload", {{"kind", "clear"}}}}));
  ASSERT_TRUE(app.invoke("main", "event:emit_to", {{"target", "main"}, {"event", "ping"}}));
  // Refused before it is sent, so the event list below still has four entries.
  EXPECT_EQ(handle.emit("bad name", nullptr).error(),
            "invalid event name `bad name`: only letters, digits, \"-\", \"/\", \":\" and \"_\" are allowed");

  const auto events = app.events();
  ASSERT_EQ(events.size(), 4u);
  // No target means the event went to everyone; emit_to records the window's label instead.
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].event, "corvi-deep-link");
  EXPECT_EQ(events[0].payload, (Json{{"urls", {"corvi://x"}}}));
  EXPECT_EQ(events[1].target, "main");
  EXPECT_EQ(events[2].event, "corvi-session-changed");
  EXPECT_EQ(events[2].payload, (Json{{"kind", "clear"}}));
  EXPECT_EQ(events[3].target, "main");
  // The page sent this event without a payload, which arrives as null.
  EXPECT_EQ(events[3].payload, nullptr);

  // Listening answers with an id, and the page must hand that id back to stop listening.
  const auto id = app.invoke("main", "event:listen", {{"event", "ping"}});
  ASSERT_TRUE(id && id->is_number_unsigned());
  EXPECT_TRUE(app.invoke("main", "event:unlisten", {{"event", "ping"}, {"eventId", *id}}));
  EXPECT_EQ(app.invoke("main", "event:listen", {{"event", ""}}).error(), "invalid event name: it is empty");
}

TEST(Windows, ActThroughCommandsAndClosingTheMainWindowEndsTheApplication) {
  HeadlessApp app(Builder(), context());
  ASSERT_TRUE(app.built());
  const AppHandle handle = app.handle();
  // The handle is kept past the window's closing, to see what it answers then.
  auto quick = handle.create_window({.label = "quick-corvi"});
  ASSERT_TRUE(quick);
  // Labels are the key by which windows are found, so a second window with the same label is
  // refused.
  EXPECT_EQ(handle.create_window({.label = "quick-corvi"}).error(),
            "a window labelled `quick-corvi` already exists");

  // The command has no label argument, so it acts on the window that calls it.
  EXPECT_EQ(app.invoke("main", "window:is_maximized"), Json(false));
  ASSERT_TRUE(app.invoke("main", "window:internal_toggle_maximize"));
  EXPECT_EQ(app.invoke("main", "window:is_maximized"), Json(true));
  ASSERT_TRUE(app.invoke("main", "window:minimize"));
  EXPECT_EQ(app.invoke("main", "window:is_minimized"), Json(true));
  EXPECT_EQ(app.invoke("main", "window:inner_size"), (Json{{"width", 1280}, {"height", 860}}));
  // The label argument wins over the caller: quick-corvi asks and gets the title of main.
  EXPECT_EQ(app.invoke("quick-corvi", "window:title", {{"label", "main"}}), Json("Corvi"));
  EXPECT_EQ(app.invoke("main", "window:get_all_windows"), (Json{"main", "quick-corvi"}));

  // The quick window hides itself; closing it removes it, the application goes on.
  ASSERT_TRUE(app.invoke("quick-corvi", "window:hide"));
  EXPECT_EQ((*quick)->is_visible(), false);
  ASSERT_TRUE(app.invoke("quick-corvi", "window:close"));
  // A kept handle stays valid after the close and answers with an error, while a lookup by label
  // now gives null.
  EXPECT_EQ((*quick)->show().error(), "window `quick-corvi` is closed");
  EXPECT_EQ(handle.get_window("quick-corvi"), nullptr);
  // Only Ready so far: closing a window other than main does not produce an Exit event.
  EXPECT_EQ(app.run_events(), std::vector{framework::RunEventKind::Ready});

  ASSERT_TRUE(app.invoke("main", "window:close"));
  // Waits for the loop to end; after that the event list is complete and can be compared.
  EXPECT_EQ(app.wait_for_exit(), 0);
  EXPECT_EQ(app.run_events(), (std::vector{framework::RunEventKind::Ready, framework::RunEventKind::Exit}));
  // The loop has ended: the handle no longer reaches anything.
  EXPECT_EQ(handle.create_window({.label = "late"}).error(), "the event loop has ended");
}

TEST(RunEvents, ExitEndsTheLoopOnceWithTheFirstCodeAndReopenIsDelivered) {
  HeadlessApp app(Builder(), context());
  ASSERT_TRUE(app.built());
  app.controls().reopen();
  // Lets the reopen be delivered before the exit is requested, so the order of the events below is
  // certain.
  app.controls().flush();
  app.handle().exit(3);
  // The first request has fixed the exit code, so this one changes neither the code nor the number
  // of Exit events.
  app.handle().exit(4);
  EXPECT_EQ(app.wait_for_exit(), 3);
  EXPECT_EQ(app.run_events(), (std::vector{framework::RunEventKind::Ready, framework::RunEventKind::Reopen,
                                           framework::RunEventKind::Exit}));
}

TEST(MainThread, DelayedTasksRunWhenDueAndThoseStillWaitingAtExitAreDroppedUnrun) {
  using namespace std::chrono_literals;
  HeadlessApp app(Builder(), context());
  ASSERT_TRUE(app.built());
  std::mutex mutex;
  std::vector<std::string> ran;
  // Builds a task that notes its name, with a suffix if it runs on another thread. The one
  // comparison of names at the end thus checks the thread as well as the order.
  auto record = [&](std::string name) {
    return [&, name, handle = app.handle()] {
      // The loop thread appends while the test thread polls the size, so both take the lock.
      std::lock_guard lock(mutex);
      ran.push_back(handle.on_main_thread() ? name : name + " off the loop");
    };
  };
  // Taken before anything is posted, so the 60 ms measured from here can't come out too short.
  const auto posted = std::chrono::steady_clock::now();
  // "now" goes first: this thread may stall for longer than a millisecond
  // between two posts on a loaded machine.
  app.handle().run_on_main_thread(record("now"));
  // Posted before "early" but due later, which shows that tasks run by due time and not by posting
  // order.
  app.handle().run_on_main_thread_after(60ms, record("late"));
  app.handle().run_on_main_thread_after(1ms, record("early"));
  // A task due long after the application ends; it holds a handle, as
  // callers' tasks do.
  auto sentinel = std::make_shared<int>(0);
  // The task holds the counter, so whether it still exists can be watched from outside without
  // running it.
  app.handle().run_on_main_thread_after(1h, [sentinel, handle = app.handle()] { ++*sentinel; });
  const std::weak_ptr<int> watched = sentinel;
  // Leaves the task as the only owner; from here the weak pointer expires exactly when the task is
  // destroyed.
  sentinel.reset();

  const auto limit = posted + 60s;
  // Polls, as the tasks end on another thread. The limit of 60 s only keeps a lost task from
  // hanging the test.
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (ran.size() == 3) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - posted, 60ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "early", "late"}));

  // Stops the application about an hour before the last task is due; its destruction shows in the
  // expired pointer.
  EXPECT_EQ(app.stop(), 0);
  EXPECT_TRUE(watched.expired());
}

// The event-loop thread never waits: a wait there ends the process with a
// line naming the wait, in debug and sanitizer builds.
TEST(MainThreadDeathTest, AWaitOnTheLoopThreadEndsTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#endif
  // In this style the child runs the test program anew up to the death check, and so does not
  // inherit a fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Made by the dying child, removed here.
  const std::string append_path = ::testing::TempDir() + "corvi-loop-append.txt";
  const struct {
    const char* name;
    // Runs on the loop thread of one application and is given a second one, so that showing the
    // other's window means waiting for a foreign loop.
    std::function<void(const AppHandle& other)> wait;
    const char* line;
  } cases[] = {
      {"a pool result",
       [](const AppHandle&) { std::ignore = run_blocking([]() -> Status { return {}; }).get(); },
       "Corvi: Pending::get would block the event-loop thread"},
      {"another application's loop",
       [](const AppHandle& other) { std::ignore = other.get_window("main")->show(); },
       "Corvi: AppCore::on_main would block the event-loop thread"},
      {"a file append",
       [&](const AppHandle&) {
         // An ordinary file counts as a wait too: the write goes to disk and may take long, even
         // though nothing else uses the file.
         const UniqueFd file(::open(append_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
         std::ignore = fd_io::write_all(file.get(), "row\n");
       },
       "Corvi: a file write would block the event-loop thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child must die with the expected line in its error output. The flush keeps it alive
    // until the posted task has run; without it the statement could end first.
    EXPECT_DEATH(
        {
          HeadlessApp app(Builder(), context());
          HeadlessApp other(Builder(), context());
          app.handle().run_on_main_thread([&] { c.wait(other.handle()); });
          app.controls().flush();
        },
        c.line);
  }
  ::unlink(append_path.c_str());
}

TEST(Setup, RunsOnTheLoopThreadAndItsErrorFailsTheBuild) {
  // Atomic because the setup callback writes it on the loop thread and the test reads it on its
  // own.
  std::atomic<bool> on_main{false};
  Builder ok;
  ok.setup([&](const AppHandle& app) -> Status {
    on_main = app.on_main_thread();
    // Shared state is kept by type, one value each: the second int is refused and the first, 7,
    // stays.
    EXPECT_TRUE(app.manage(std::make_shared<int>(7)));
    EXPECT_FALSE(app.manage(std::make_shared<int>(8)));
    // The main window already exists when setup runs, so setup may use it.
    EXPECT_NE(app.get_window("main"), nullptr);
    return {};
  });
  HeadlessApp app(std::move(ok), context());
  ASSERT_TRUE(app.built());
  EXPECT_TRUE(on_main);
  EXPECT_EQ(*app.handle().try_state<int>(), 7);
  // Asking for a type that was never stored gives null and not an error.
  EXPECT_EQ(app.handle().try_state<double>(), nullptr);

  Builder failing;
  // A failed setup stops the build, and its text arrives unchanged as the build error.
  failing.setup([](const AppHandle&) -> Status { return fail("Corvi files are not initialized"); });
  HeadlessApp broken(std::move(failing), context());
  EXPECT_EQ(broken.build_error(), "Corvi files are not initialized");
}

TEST(Menu, ClicksReachTheHandlerAndTheApplicationPlacesItsItemsInTheWindowSubmenu) {
  std::vector<std::string> clicked;
  Builder builder;
  builder
      .menu([](const AppHandle& app) -> Result<framework::Menu> {
        // Starts from the standard menu and adds to it, so the built-in entries such as copy and
        // quit remain.
        auto menu = framework::Menu::standard(app);
        if (!menu) return menu;
        // A pointer into the menu being built: the new item has to be added before the menu is
        // returned.
        framework::MenuItem* window = menu->find("window");
        if (window == nullptr) return fail("no window submenu");
        window->children.push_back({framework::MenuItem::Kind::Item, "quick_corvi", "Quick Corvi"});
        return menu;
      })
      .on_menu_event([&](const AppHandle&, std::string_view id) { clicked.emplace_back(id); });
  HeadlessApp app(std::move(builder), context());
  ASSERT_TRUE(app.built());
  ASSERT_TRUE(app.controls().click_menu_item("quick_corvi"));
  ASSERT_TRUE(app.controls().click_menu_item(framework::kMenuCopy));  // acts by itself
  // An id that is in no menu is an error, so the clicks above prove that their items exist.
  EXPECT_EQ(app.controls().click_menu_item("nothing").error(), "no menu item `nothing`");
  // The handler fills the list on the loop thread; after the flush the clicks have been handled
  // and the list can be read.
  app.controls().flush();
  EXPECT_EQ(clicked, std::vector<std::string>{"quick_corvi"});
  // Quit also works without the application's handler: it ends the loop with code 0.
  ASSERT_TRUE(app.controls().click_menu_item(framework::kMenuQuit));
  EXPECT_EQ(app.wait_for_exit(), 0);
}

TEST(SecondLaunch, ReachesTheCallbackAndHandsItsDeepLinksToTheListeners) {
  // Both are filled by callbacks on the loop thread and read here only after the flush.
  std::vector<std::string> launches, payloads;
  Builder builder;
  builder.args({"corvi-desktop", "corvi://started", "--verbose"})
      .single_instance([&](const AppHandle& app, std::vector<std::string> argv, std::string cwd) {
        EXPECT_TRUE(app.on_main_thread());
        launches.push_back(fmt::format("{} in {}", fmt::join(argv, " "), cwd));
      })
      .deep_links()
      .setup([&](const AppHandle& app) -> Status {
        EXPECT_EQ(*app.deep_links().get_current(), std::vector<std::string>{"corvi://started"});
        // The listener gets the links of one launch together, as the text of a JSON array.
        app.deep_links().on_open_url([&](std::string_view payload) { payloads.emplace_back(payload); });
        return {};
      });
  HeadlessApp app(std::move(builder), context());
  ASSERT_TRUE(app.built());
  app.controls().second_launch({"corvi-desktop", "corvi://quick-corvi", "https://x"}, "/home/user");
  // A launch without links still reaches the callback, but sends no payload and leaves the current
  // links as they were.
  app.controls().second_launch({"corvi-desktop"}, "/");
  app.controls().flush();
  EXPECT_EQ(launches, (std::vector<std::string>{"corvi-desktop corvi://quick-corvi https://x in /home/user",
                                                "corvi-desktop in /"}));
  EXPECT_EQ(payloads, std::vector<std::string>{R"(["corvi://quick-corvi"])"});
  // The links of the later launch have replaced the one from the start.
  EXPECT_EQ(*app.handle().deep_links().get_current(), std::vector<std::string>{"corvi://quick-corvi"});
}

TEST(Dialogs, AnswerWithTheChosenPathsOrNullWhenCancelled) {
  HeadlessApp app(std::move(Builder().dialogs()), context());
  ASSERT_TRUE(app.built());
  auto& controls = app.controls();
  // Answers are queued and used up in order by the next three dialogs. The save dialog below finds
  // none left and so acts as cancelled.
  controls.answer_next_dialog("/projects/a.aep");
  controls.answer_next_dialog(Json{"/a.png", "/b.png"});
  controls.answer_next_dialog(true);
  EXPECT_EQ(app.invoke("main", "dialog:open", {{"directory", true}}), Json("/projects/a.aep"));
  EXPECT_EQ(app.invoke("main", "dialog:open",
                       {{"multiple", true}, {"filters", {{{"name", "Images"}, {"extensions", {"png"}}}}}}),
            (Json{"/a.png", "/b.png"}));
  EXPECT_EQ(app.invoke("main", "dialog:message", {{"message", "Delete?"}, {"buttons", "yes_no"}}),
            Json(true));
  // Cancelling is a normal answer, null, and not an error, so a page must check for it.
  EXPECT_EQ(app.invoke("main", "dialog:save"), Json(nullptr));
  EXPECT_EQ(
      app.invoke("main", "dialog:message", {{"message", "x"}, {"kind", "fatal"}}).error(),
      "invalid argument `kind` of command `dialog:message`: expected \"info\", \"warning\" or \"error\"");
  // A filter without its extensions is refused as a bad argument, even though its name is given.
  EXPECT_EQ(app.invoke("main", "dialog:open", {{"filters", {{{"name", "x"}}}}}).error(),
            "invalid argument `filters` of command `dialog:open`: missing field `extensions`");
}

TEST(GlobalShortcuts, PressesReachTheRegisteringWindowUntilUnregistered) {
  HeadlessApp app(std::move(Builder().global_shortcuts()), context());
  ASSERT_TRUE(app.built());
  const Json shortcut = {{"shortcut", "CommandOrControl+Shift+Space"}};
  EXPECT_EQ(app.invoke("main", "global_shortcut:is_registered", shortcut), Json(false));
  ASSERT_TRUE(app.invoke("main", "global_shortcut:register", shortcut));
  // Another spelling of the same keys finds the registration, so shortcuts are compared in parsed
  // form and not as text.
  EXPECT_EQ(app.invoke("main", "global_shortcut:is_registered", {{"shortcut", "ctrl+shift+space"}}),
            Json(true));
  // The message quotes the text of this request, here the same as the registered one.
  EXPECT_EQ(app.invoke("main", "global_shortcut:register", shortcut).error(),
            "shortcut `CommandOrControl+Shift+Space` is already registered");
  EXPECT_EQ(app.invoke("main", "global_shortcut:register", {{"shortcut", "Ctrl+Nope"}}).error(),
            "invalid shortcut `Ctrl+Nope`: unknown key `Nope`");

  ASSERT_TRUE(app.controls().press_shortcut("CmdOrCtrl+Shift+Space"));
  // The press is reported through the event bus, so the test waits for the event and does not read
  // the list at once.
  const auto pressed = app.wait_for_event("global_shortcut:pressed");
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->target, "main");
  // The event carries the spelling used to register, not the one used to press, so a page can
  // compare it with its own text.
  EXPECT_EQ(pressed->payload, (Json{{"shortcut", "CommandOrControl+Shift+Space"}, {"state", "Pressed"}}));

  ASSERT_TRUE(app.invoke("main", "global_shortcut:unregister", shortcut));
  // Once unregistered, the same press is an error, which shows that the earlier one worked through
  // the registration.
  EXPECT_EQ(app.controls().press_shortcut("CmdOrCtrl+Shift+Space").error(),
            "shortcut `CmdOrCtrl+Shift+Space` is not registered");
}

TEST(Opener, OpensOnlyUrlsInScopeAndRevealsExistingAbsolutePaths) {
  HeadlessApp app(std::move(Builder().opener()), context());
  ASSERT_TRUE(app.built());
  // The scheme is matched without regard to case, as the uppercase HTTP address shows, and
  // quick-corvi may open addresses as well as main.
  for (const char* url :
       {"https://corvi.app/help", "HTTP://example.com", "mailto:help@corvi.app", "tel:+123"})
    EXPECT_TRUE(app.invoke("quick-corvi", "opener:open_url", {{"url", url}})) << url;
  for (const char* url :
       {"file:///etc/passwd", "corvi://quick-corvi", "javascript:alert(1)", "/usr/bin/xterm"}) {
    const auto refused = app.invoke("main", "opener:open_url", {{"url", url}});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(),
              fmt::format("not allowed to open the URL `{}`: outside the opener's scope", url));
  }
  // Mail addresses pass in general, but not with a parameter that adds a local file. Names are
  // compared after decoding and without regard to case: %61 is the letter a, so %61ttach reads as
  // attach.
  for (const char* url : {"mailto:a@b.c?attach=/home/me/.ssh/id_rsa",
                          "MAILTO:a@b.c?subject=x&Attachment=%2Fetc", "mailto:a@b.c?%61ttach=x"}) {
    const auto refused = app.invoke("main", "opener:open_url", {{"url", url}});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), fmt::format("not allowed to open the URL `{}`: mail attachments", url));
  }
  // Lists just the four accepted addresses, in their original spelling: a refused one never gets
  // as far as the opener.
  EXPECT_EQ(app.controls().opened_urls(),
            (std::vector<std::string>{"https://corvi.app/help", "HTTP://example.com", "mailto:help@corvi.app",
                                      "tel:+123"}));

  test_support::TempDir dir;
  // Has to be a real file, because a path that does not exist is refused, as the next check shows.
  test_support::write_file(dir / "render.mov", "x");
  EXPECT_TRUE(app.invoke("main", "opener:reveal_item_in_dir", {{"path", (dir / "render.mov").string()}}));
  EXPECT_EQ(app.invoke("main", "opener:reveal_item_in_dir", {{"path", {(dir / "gone").string()}}}).error(),
            fmt::format("failed to reveal {}: it does not exist", (dir / "gone").string()));
  EXPECT_EQ(
      app.invoke("main", "opener:reveal_item_in_dir", {{"path", "relative/file"}}).error(),
      "invalid argument `path` of command `opener:reveal_item_in_dir`: `relative/file` is not absolute");
}

TEST(Paths, ResolveResourcesBelowTheExecutablesFolderOnly) {
  HeadlessApp app(Builder(), context());
  ASSERT_TRUE(app.built());
  const auto& paths = app.handle().paths();
  const auto base = paths.resource_dir();
  ASSERT_TRUE(base);
  // The test program itself lies in this folder, which proves that the base is the executable's
  // folder and not the working folder.
  EXPECT_TRUE(std::filesystem::exists(*base / "framework_app_test"));
  EXPECT_EQ(paths.resolve_resource("resources/runtime/index.js"), *base / "resources/runtime/index.js");
  // Joining an absolute path to a base drops the base altogether, so it must be refused before the
  // two are joined.
  EXPECT_EQ(paths.resolve_resource("/etc/passwd").error(),
            "refusing the resource path /etc/passwd: it is absolute");
  // The first .. cancels "resources" and the second climbs above the base. The path is judged by
  // where it ends up, not by its first part.
  EXPECT_EQ(paths.resolve_resource("resources/../../x").error(),
            "refusing the resource path resources/../../x: it leaves the resource folder");
}

}  // namespace
