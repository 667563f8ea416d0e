// A staged storyboard in corvi-desktop's real window, asked for by the
// scriptable sidecar in a turn sent from the composer: the host reads the
// folder's page and key shot, the card's thumbnail is that key shot, and the
// viewer shows the page in its sandboxed frame under the application's own
// policy, its styles and inlined image intact and its script, handler and
// remote image gone.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/fake_sidecar_app.h"
#include "support/gui_app.h"

namespace {

namespace fs = std::filesystem;
using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;
using test_support::TempDir;
using test_support::write_file;

// The three bytes are the UTF-8 form of U+E007; appended to typed text, they press Enter, which
// here sends the prompt.
constexpr const char* kEnter = "\xEE\x80\x87";  // WebDriver's Enter key, U+E007

// Its own width of 160 px is what the test measures, in the card and again inside the frame, so it
// must stay different from the 320 px image sent in the event.
constexpr const char* kShot =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="90"><rect width="160" height="90" fill="#3355ff"/></svg>)";
// The page has no title element, so `document.title` stays empty unless the script or the click
// handler runs and writes 'ran' or 'clicked'. The red of h1 shows that the style block survived,
// and the relative `shots/open.svg` only has a meaning next to the page's own folder.
constexpr const char* kPage = R"page(<!doctype html><html lang="zh-CN"><head>
<style>h1 { color: rgb(200, 40, 40); } .shot { width: 160px; height: 90px; }</style>
<script>document.title = 'ran';</script></head>
<body style="margin: 0"><h1 onclick="document.title = 'clicked'">分镜</h1>
<img class="shot" src="shots/open.svg" alt="open">
<img class="remote" src="https://example.com/x.png" alt="remote">
<p style="background: url(https://example.com/y.png)">节拍</p></body></html>)page";

// Members are built in the order declared and destroyed in reverse: `program_` is initialised from
// `app_`, so it must come after it, and `session_` goes before the folders and the server it was
// started with.
class StoryboardWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    board_ = folders_.home / "teaser" / ".corvi-files" / "storyboard";
    // This also creates `board_` itself and its parents, so both writes below find their folder.
    fs::create_directories(board_ / "shots");
    write_file(board_ / "storyboard.html", kPage);
    write_file(board_ / "shots" / "open.svg", kShot);

    test_support::shared_display();
    auto env = folders_.env();
    env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    auto started = test_support::WebDriverSession::start(program_, {}, env);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
    test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
    editor_ = shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]");
    ASSERT_FALSE(editor_.empty());
  }

  // A script that fails gives the string "unreadable", which matches no expected value here, so an
  // error can't pass for null, false or 0.
  Json read(const std::string& script) { return session_->execute(script).value_or(Json("unreadable")); }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = "storyboard.user@corvi.local"}};
  PrivateFolders folders_;
  TempDir app_{"corvi-storyboard-window"};
  fs::path program_ = test_support::program_with_fake_sidecar(app_.path(), CORVI_FAKE_SIDECAR);
  fs::path board_;
  std::unique_ptr<test_support::WebDriverSession> session_;
  std::string editor_;
};

TEST_F(StoryboardWindow, AStagedStoryboardRendersSanitisedInItsSandboxedFrame) {
  // The sidecar asks its question in the turn the composer sends: the
  // tool call first, then the question with the storyboard for its card.
  const Json storyboard = {
      {"directory", board_.string()},
      {"title", "Launch teaser"},
      {"planHash", std::string(64, 'a')},
      {"image", R"(<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"/>)"},
      {"format", "svg"},
      {"stage", "line-art"},
      {"comp", {{"width", 1920}, {"height", 1080}, {"fps", 30}, {"durationFrames", 150}}},
      {"palette", Json::array({"#112233"})},
      {"beats", Json::array({{{"start", 0}, {"end", 150}, {"action", "Logo lands"}}})},
      {"keyShots", Json::array({{{"imagePath", "shots/open.svg"}, {"description", "Logo lands"}}})}};
  const Json asked = {{"title", "Storyboard"}, {"questions", Json::array()}};
  // The test does not know the ids of the running turn, so the `$` names go out as literal text in
  // each event.
  const auto event = [](const char* type, Json payload) {
    return Json{{"type", type},
                {"sessionId", "$SESSION"},
                {"runId", "$RUN"},
                {"generation", "$GEN"},
                {"payload", std::move(payload)}};
  };
  // This is a copy, so the storyboard added here stays out of `asked`, which is sent as the tool
  // call's arguments. Both events carry the id "q-board", tying the question to its call.
  Json question = asked;
  question["requestId"] = "q-board";
  question["storyboard"] = storyboard;
  const Json script = Json::array({event("tool.invoke", {{"requestId", "q-board"},
                                                         {"toolUseId", "q-board"},
                                                         {"toolName", "request_user_input"},
                                                         {"arguments", asked}}),
                                   event("request_user_input", question)});
  // `dump()` without an indent gives a single line with any line breaks escaped, so the only Enter
  // typed is the last one and the script arrives as one prompt.
  ASSERT_TRUE(session_->type(editor_, "!emit " + script.dump() + kEnter));
  ASSERT_FALSE(shown(*session_, "[data-testid=storyboard-card]").empty())
      << read("return document.querySelector('[data-testid=signed-in]')?.innerText");

  // The thumbnail is the key shot the host read (160 px wide, not the 320 px preview).
  EXPECT_EQ(poll_for(Json(160),
                     [&] {
                       // `naturalWidth` is the image's own size whatever the styling, and 0 until
                       // it has loaded, so the wait goes on through a missing or half-loaded
                       // thumbnail.
                       return read(
                           "const image = document.querySelector('[data-testid=storyboard-card] "
                           "img[alt=\"分镜预览\"]'); return image ? image.naturalWidth : 0;");
                     }),
            Json(160));
  // The length is derived from the composition: 150 frames at 30 fps are 5 seconds. The single
  // entry in `beats` gives the count of 1.
  EXPECT_EQ(
      read("return document.querySelector('[data-testid=storyboard-card]').textContent.includes('5 秒 · "
           "1920×1080 · 30fps · 1 个节拍')"),
      Json(true));

  const std::string head = shown(*session_, "[data-testid=storyboard-card] [role=button]");
  ASSERT_TRUE(session_->click(head));
  const std::string frame = shown(*session_, "[data-testid=storyboard-viewer] iframe[title=\"分镜板\"]");
  ASSERT_FALSE(frame.empty());
  // An empty `sandbox` attribute grants no permissions, while a missing one would read as null.
  // The frame then has an opaque origin, so the outer page gets null for its document and the
  // checks on its content have to run inside it.
  EXPECT_EQ(read("const frame = document.querySelector('iframe[title=\"分镜板\"]'); "
                 "return [frame.getAttribute('sandbox'), frame.contentDocument === null]"),
            Json::array({"", true}));
  test_support::save_screenshot(*session_, "storyboard-viewer.png");

  // From here `read` runs its scripts in the frame's document, until the switch back below.
  ASSERT_TRUE(session_->switch_to_frame(frame));
  const Json inside = poll_for(Json::array({"rgb(200, 40, 40)", 160, false, 0, false, "", true}), [&] {
    // While an element is still absent the script throws and `read` gives "unreadable", so the
    // wait tries again. `img.remote` must therefore still exist, with only its `src` removed.
    return read(R"js(
      const shot = document.querySelector('img.shot');
      return [
        getComputedStyle(document.querySelector('h1')).color,
        shot && shot.complete ? shot.naturalWidth : 0,
        document.querySelector('img.remote').hasAttribute('src'),
        document.querySelectorAll('script').length,
        document.querySelector('h1').hasAttribute('onclick'),
        document.title,
        !!document.querySelector('meta[http-equiv="Content-Security-Policy"]'),
      ];
    )js");
  });
  EXPECT_EQ(inside, Json::array({"rgb(200, 40, 40)", 160, false, 0, false, "", true}));
  // The empty id returns to the top-level page.
  ASSERT_TRUE(session_->switch_to_frame(""));
}

}  // namespace
