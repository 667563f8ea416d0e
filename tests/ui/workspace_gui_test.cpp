// The signed-in workspace in corvi-desktop's real window, against the fake
// Corvi-Server, the harness sidecar and the stand-in runtime: the sidebar
// lists a prompt's conversation under its title, also after a restart; the
// window buttons minimise and maximise the GTK window and a drag on the top bar
// moves it (under a window manager stand-in served from the test); the
// active row's avatar moves while the window shows and rests while it is
// minimised, and the window stays drawn whole while it moves; and
// Ctrl+Shift+Space pressed on the display opens the quick window, whose
// request the main window lists as held and opens after "Back to Corvi".
//
// Each run has an X server of its own: the shortcut's key grab and the window
// manager's redirect are both one per display, and a display shared with
// other runs may hold either already.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

// Xlib last: its macros would rename what comes before.
#include "support/x_input.h"

namespace {

using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;

constexpr const char* kEmail = "workspace.user@corvi.local";
constexpr const char* kEnter = "\xEE\x80\x87";  // WebDriver's Enter key, U+E007

// Just enough of a window manager for the toolkit's window states: windows
// map and move as they ask; "maximised" fills the screen and records the
// state property, "iconic" unmaps the window until it asks to map again.
class WindowManagerStandIn {
 public:
  WindowManagerStandIn() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const Window root = DefaultRootWindow(display_);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSelectInput(display_, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display_, False);
    state_ = XInternAtom(display_, "_NET_WM_STATE", False);
    vertical_ = XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    horizontal_ = XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
    thread_ = std::thread([this] { serve(); });
  }
  ~WindowManagerStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

 private:
  void serve() {
    pollfd connection{ConnectionNumber(display_), POLLIN, 0};
    while (!stop_) {
      if (XPending(display_) == 0) {
        ::poll(&connection, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MapRequest) {
        XMapWindow(display_, event.xmaprequest.window);
      } else if (event.type == ConfigureRequest) {
        const XConfigureRequestEvent& asked = event.xconfigurerequest;
        XWindowChanges changes{asked.x,     asked.y,     asked.width, asked.height, asked.border_width,
                               asked.above, asked.detail};
        XConfigureWindow(display_, asked.window, static_cast<unsigned>(asked.value_mask), &changes);
      } else if (event.type == ClientMessage) {
        const XClientMessageEvent& message = event.xclient;
        if (message.message_type == change_state_ && message.data.l[0] == IconicState) {
          XUnmapWindow(display_, message.window);
        } else if (message.message_type == state_ &&
                   (Atom(message.data.l[1]) == vertical_ || Atom(message.data.l[1]) == horizontal_)) {
          const long action = message.data.l[0];  // 0 remove, 1 add, 2 toggle
          const bool now = saved_.contains(message.window);
          maximise(message.window, action == 2 ? !now : action == 1);
        }
      }
      XSync(display_, False);
    }
  }

  void maximise(Window window, bool on) {
    if (on == saved_.contains(window)) return;
    if (on) {
      XWindowAttributes attributes;
      XGetWindowAttributes(display_, window, &attributes);
      saved_[window] = attributes;
      const Screen* screen = DefaultScreenOfDisplay(display_);
      XMoveResizeWindow(display_, window, 0, 0, static_cast<unsigned>(WidthOfScreen(screen)),
                        static_cast<unsigned>(HeightOfScreen(screen)));
      const Atom states[] = {vertical_, horizontal_};
      XChangeProperty(display_, window, state_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(states), 2);
    } else {
      const XWindowAttributes& was = saved_[window];
      XMoveResizeWindow(display_, window, was.x, was.y, static_cast<unsigned>(was.width),
                        static_cast<unsigned>(was.height));
      XChangeProperty(display_, window, state_, XA_ATOM, 32, PropModeReplace, nullptr, 0);
      saved_.erase(window);
    }
  }

  Display* display_;
  Atom state_ = None, vertical_ = None, horizontal_ = None, change_state_ = None;
  std::map<Window, XWindowAttributes> saved_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WorkspaceWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    ASSERT_EQ(test_support::shared_display().error(), "");
    input_.emplace();
    ASSERT_TRUE(*input_) << "no X display at " << ::getenv("DISPLAY");
    start();
    // The stand-in server, as a user's stored settings name it.
    ASSERT_EQ(read(R"js(
      localStorage.setItem('corvi.desktop.settings.v1', JSON.stringify({ backendBaseUrl: arguments[0] }));
      return true;
    )js",
                   Json::array({server_.base_url()})),
              Json(true));
    test_support::reload_page(*session_);
    ASSERT_FALSE(shown(*session_, "[data-testid=sign-in-screen]").empty());
    test_support::use_server(*session_, server_.base_url());
    test_support::first_run_seen(*session_);
    test_support::sign_in(*session_, kEmail, server_.demo_code());
    ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=sidebar]").empty());
    editor_ = shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]");
    ASSERT_FALSE(editor_.empty());
  }

  void start() {
    auto env = folders_.env();
    env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    // A prompt "Wait for <name>" runs once the test puts <name> here.
    env.emplace_back("CORVI_STAND_IN_GATES", folders_.home.path().string());
    auto started = test_support::WebDriverSession::start(test_support::kGuiProgram, {}, env);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
  }

  Json read(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json("unreadable"));
  }
  Json rows() {
    return read(
        "return [...document.querySelectorAll('[data-testid=sidebar-session]')].map((o) => o.textContent)");
  }
  Json current_row() {
    return read(
        "return document.querySelector('[data-testid=sidebar-session][aria-current=page]')?.textContent ?? "
        "null");
  }
  // Waits until the thread shows `count` answers and no turn runs.
  void answered(std::size_t count) {
    EXPECT_EQ(poll_for(Json(true), [&] { return Json(test_support::answers_ended(*session_, count)); }),
              Json(true));
  }
  // A framework command of the session's window, answered.
  Json window(const std::string& command, Json args = Json::object()) {
    const auto answer = session_->invoke(command, std::move(args));
    if (!answer) return Json(answer.error());
    return answer->contains("error") ? Json("failed: " + (*answer)["error"].dump())
                                     : answer->value("ok", Json());
  }
  // The window's position and size on the screen.
  Json rect() { return session_->window_rect().value_or(Json()); }
  // Where on the screen the middle of the element matching `css` is.
  std::pair<int, int> on_screen(const std::string& css) {
    EXPECT_FALSE(shown(*session_, css).empty());
    const Json box = read(R"js(
      const box = document.querySelector(arguments[0]).getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
    )js",
                          Json::array({css}));
    const Json at = rect();
    if (!box.is_array() || !at.is_object()) return {-1, -1};
    return {at["x"].get<int>() + box[0].get<int>(), at["y"].get<int>() + box[1].get<int>()};
  }
  // A click of the pointer on the element matching `css`, made on the
  // display: the driver's own click waits for a paint that a window hidden by
  // the click never makes.
  void click_on_display(const std::string& css) {
    const auto [x, y] = on_screen(css);
    ASSERT_GE(x, 0) << css;
    input_->move_pointer(x, y);
    input_->button(1, true);
    input_->button(1, false);
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = kEmail}};
  PrivateFolders folders_;
  std::unique_ptr<test_support::WebDriverSession> session_;
  std::string editor_;
  // Opened on the run's own display, once there is one.
  std::optional<test_support::XInput> input_;
};

TEST_F(WorkspaceWindow, APromptsConversationIsListedUnderItsTitleAlsoAfterARestart) {
  ASSERT_TRUE(session_->type(editor_, std::string("Rename the title layer") + kEnter));
  answered(1);
  // Listed first and current, under the title the top bar shows.
  const Json title = current_row();
  ASSERT_TRUE(title.is_string()) << title.dump();
  EXPECT_TRUE(title.get<std::string>().starts_with("Rename the")) << title.dump();
  EXPECT_EQ(read("return document.querySelector('[data-testid=top-bar-title]')?.textContent ?? null"), title);
  const Json listed = rows();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0], title);
  test_support::save_screenshot(*session_, "corvi-desktop-workspace.png");
  session_.reset();

  start();
  ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=sidebar-session]").empty());
  EXPECT_EQ(poll_for(listed, [&] { return rows(); }), listed);
}

TEST_F(WorkspaceWindow, TheWindowButtonsMinimiseAndMaximiseAndTheTopBarMovesTheWindow) {
  // The window manager takes over the window already open.
  WindowManagerStandIn manager;
  const Json before = rect();
  ASSERT_TRUE(before.is_object()) << before.dump();

  ASSERT_TRUE(session_->click(shown(*session_, "[data-testid=window-toggleMaximize]")));
  EXPECT_EQ(poll_for(Json(true), [&] { return window("window:is_maximized"); }), Json(true));
  EXPECT_EQ(poll_for(Json(1920), [&] { return rect().value("width", Json()); }), Json(1920));
  ASSERT_TRUE(session_->click(shown(*session_, "[data-testid=window-toggleMaximize]")));
  EXPECT_EQ(poll_for(Json(false), [&] { return window("window:is_maximized"); }), Json(false));
  EXPECT_EQ(poll_for(before["width"], [&] { return rect().value("width", Json()); }), before["width"]);

  click_on_display("[data-testid=window-minimize]");
  EXPECT_EQ(poll_for(Json(true), [&] { return window("window:is_minimized"); }), Json(true));
  // Brought back as the quick window's "Back to Corvi" brings it back.
  ASSERT_EQ(window("show_main_window"), Json({{"ok", true}}));
  EXPECT_EQ(poll_for(Json(false), [&] { return window("window:is_minimized"); }), Json(false));

  // A press on the top bar's empty middle, then the pointer moves until the
  // window follows it (the page asks for the drag once it saw the press).
  const Json at = rect();
  const auto [x, y] = on_screen("[data-testid=workspace-top-bar] > [data-corvi-drag-region]");
  ASSERT_GE(x, 0);
  input_->move_pointer(x, y);
  input_->button(1, true);
  int step = 0;
  const Json moved = poll_for(Json(true), [&] {
    input_->move_pointer(x + 60 + (++step % 2), y + 40);
    return Json(rect().value("x", 0) > at["x"].get<int>() + 50);
  });
  input_->button(1, false);
  EXPECT_EQ(moved, Json(true)) << rect().dump();
  const Json after = rect();
  EXPECT_NEAR(after.value("y", 0), at["y"].get<int>() + 40, 1) << after.dump();
}

TEST_F(WorkspaceWindow, TheActiveRowsAvatarMovesWhileShownAndRestsWhileTheWindowIsMinimised) {
  ASSERT_TRUE(session_->type(editor_, std::string("Rename the title layer") + kEnter));
  answered(1);
  WindowManagerStandIn manager;
  // The play states of the active row's avatar motion: "running", "paused",
  // "mixed", or "none" without any.
  const auto motion = [&] {
    return read(R"js(
      const avatar = document.querySelector('[data-testid=sidebar-session][aria-current=page] .corvi-avatar');
      const states = document.getAnimations()
        .filter((animation) => avatar?.contains(animation.effect?.target))
        .map((animation) => animation.playState);
      if (states.length === 0) return 'none';
      return states.every((state) => state === 'running') ? 'running'
        : states.every((state) => state === 'paused') ? 'paused' : 'mixed';
    )js");
  };
  EXPECT_EQ(poll_for(Json("running"), motion), Json("running"));

  click_on_display("[data-testid=window-minimize]");
  EXPECT_EQ(poll_for(Json(true), [&] { return window("window:is_minimized"); }), Json(true));
  EXPECT_EQ(poll_for(Json("paused"), motion), Json("paused"));

  ASSERT_EQ(window("show_main_window"), Json({{"ok", true}}));
  EXPECT_EQ(poll_for(Json("running"), motion), Json("running"));
}

// What the X server shows in the w×h square at (x, y) of the screen, each
// pixel as 0xRRGGBB: the window's own pixels, not the engine's snapshot that
// the driver's screenshot takes.
std::vector<unsigned long> screen_pixels(int x, int y, int w, int h) {
  std::vector<unsigned long> pixels;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return pixels;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, w, h, AllPlanes, ZPixmap)) {
    for (int row = 0; row < h; ++row)
      for (int column = 0; column < w; ++column)
        pixels.push_back(XGetPixel(image, column, row) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

TEST_F(WorkspaceWindow, TheWholeWindowStaysDrawnWhileTheActiveRowsAvatarMoves) {
  ASSERT_TRUE(session_->type(editor_, std::string("Rename the title layer") + kEnter));
  answered(1);
  // Each frame of the avatar's motion redraws its own few pixels; the top
  // bar's empty middle, drawn before them, stays on the screen (not black)
  // while the avatar is seen to move three times.
  const auto [x, y] = on_screen("[data-testid=workspace-top-bar] > [data-corvi-drag-region]");
  const auto [ax, ay] = on_screen("[data-testid=sidebar-session][aria-current=page] .corvi-avatar");
  ASSERT_GE(x, 0);
  ASSERT_GE(ax, 10);
  std::vector<unsigned long> avatar = screen_pixels(ax - 10, ay - 10, 20, 20);
  int moves = 0;
  bool black = false;
  poll_for(Json(true), [&, x = x, y = y, ax = ax, ay = ay] {
    black = black || screen_pixels(x, y, 1, 1) == std::vector<unsigned long>{0};
    std::vector<unsigned long> now = screen_pixels(ax - 10, ay - 10, 20, 20);
    if (now != avatar) ++moves;
    avatar = std::move(now);
    return Json(black || moves >= 3);
  });
  EXPECT_FALSE(black) << "the top bar showed black: only the damaged part of the window was drawn";
  EXPECT_GE(moves, 3);
}

TEST_F(WorkspaceWindow, TheShortcutOpensTheQuickWindowWhoseRequestTheMainWindowTakesOver) {
  const Json main = session_->window_handle().value_or(Json());
  // The page holds the shortcut once its workspace is ready.
  const Json shortcut = {{"shortcut", "CommandOrControl+Shift+Space"}};
  ASSERT_EQ(poll_for(Json(true), [&] { return window("global_shortcut:is_registered", shortcut); }),
            Json(true));
  ASSERT_TRUE(input_->chord({"Control_L", "Shift_L", "space"}));
  const Json handles =
      poll_for(Json(2u), [&] { return Json(session_->window_handles().value_or(Json()).size()); });
  ASSERT_EQ(handles, Json(2u));
  for (const Json& handle : session_->window_handles().value_or(Json::array()))
    if (handle != main) ASSERT_TRUE(session_->switch_to_window(handle.get<std::string>()));

  const std::string quick_editor = shown(*session_, "[data-testid=quick-corvi] [data-testid=quick-editor]");
  ASSERT_FALSE(quick_editor.empty());
  EXPECT_EQ(
      poll_for(Json(true),
               [&] { return read("return document.activeElement?.dataset.testid === 'quick-editor'"); }),
      Json(true));
  test_support::use_server(*session_, server_.base_url());
  // The request runs until the main window has been seen holding it.
  const std::string prompt = "Wait for go-ahead";
  ASSERT_TRUE(session_->type(quick_editor, prompt + kEnter));
  ASSERT_FALSE(shown(*session_, "[data-testid=quick-result]").empty());
  test_support::save_screenshot(*session_, "corvi-desktop-quick-window.png");
  click_on_display("[data-testid=quick-back]");

  // The main window lists the request held while it runs, then opens it with
  // its answer once the quick window finished it.
  ASSERT_TRUE(session_->switch_to_window(main.get<std::string>()));
  const auto held = [&] {
    return read("return !!document.querySelector('[data-testid=sidebar-session][data-held]')");
  };
  EXPECT_EQ(poll_for(Json(true), held), Json(true)) << rows().dump();
  test_support::write_file(folders_.home / "go-ahead", "");
  // Opened here: its thread is the quick request's (its title may change as
  // the server names it, so the thread tells which it is).
  const Json asked = Json::array({prompt});
  EXPECT_EQ(poll_for(asked,
                     [&] {
                       return read(
                           "return [...document.querySelectorAll('[data-testid=user-message]')]"
                           ".map((m) => m.textContent)");
                     }),
            asked)
      << rows().dump();
  answered(1);
  EXPECT_EQ(poll_for(Json(false), held), Json(false)) << rows().dump();
}

}  // namespace
