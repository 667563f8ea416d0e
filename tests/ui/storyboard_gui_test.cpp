// A staged storyboard in corvi-desktop's real window: the host reads the
// folder's page and key shot, the card's thumbnail is that key shot, and the
// viewer shows the page in its sandboxed frame under the application's own
// policy, its styles and inlined image intact and its script, handler and
// remote image gone.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

namespace {

namespace fs = std::filesystem;
using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;
using test_support::write_file;

constexpr const char* kShot =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="90"><rect width="160" height="90" fill="#3355ff"/></svg>)";
constexpr const char* kPage = R"page(<!doctype html><html lang="zh-CN"><head>
<style>h1 { color: rgb(200, 40, 40); } .shot { width: 160px; height: 90px; }</style>
<script>document.title = 'ran';</script></head>
<body style="margin: 0"><h1 onclick="document.title = 'clicked'">分镜</h1>
<img class="shot" src="shots/open.svg" alt="open">
<img class="remote" src="https://example.com/x.png" alt="remote">
<p style="background: url(https://example.com/y.png)">节拍</p></body></html>)page";

class StoryboardWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    board_ = folders_.home / "teaser" / ".corvi-files" / "storyboard";
    fs::create_directories(board_ / "shots");
    write_file(board_ / "storyboard.html", kPage);
    write_file(board_ / "shots" / "open.svg", kShot);

    session_ = test_support::start_session(folders_);
    ASSERT_TRUE(session_);
    // A signed-in account in developer mode, whose page hook adds events to
    // the open conversation.
    const auto developer = session_->execute(
        "localStorage.setItem('corvi.desktop.settings.v1', JSON.stringify({ developerMode: true })); return "
        "true;");
    ASSERT_EQ(developer, Json(true)) << (developer ? developer->dump() : developer.error());
    test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
  }

  Json read(const std::string& script) { return session_->execute(script).value_or(Json("unreadable")); }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = "storyboard.user@corvi.local"}};
  PrivateFolders folders_;
  fs::path board_;
  std::unique_ptr<test_support::WebDriverSession> session_;
};

TEST_F(StoryboardWindow, AStagedStoryboardRendersSanitisedInItsSandboxedFrame) {
  // The page hook adds to the conversation on screen, which the workspace
  // picks a moment after it has loaded.
  ASSERT_FALSE(shown(*session_, ".sidebar-session-row[data-current=true]").empty());
  const auto asked = session_->execute(R"js(
    const [directory] = arguments;
    const now = new Date().toISOString();
    window.__CORVI_AGENT__.appendEvent({ type: 'conversation.message', role: 'user', text: 'Draft the teaser storyboard', createdAt: now });
    window.__CORVI_AGENT__.appendEvent({
      type: 'user_input.requested',
      request: {
        id: 'q-board',
        title: 'Storyboard',
        questions: [],
        storyboard: {
          directory,
          title: 'Launch teaser',
          planHash: 'a'.repeat(64),
          image: '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"/>',
          format: 'svg',
          stage: 'line-art',
          comp: { width: 1920, height: 1080, fps: 30, durationFrames: 150 },
          palette: ['#112233'],
          beats: [{ start: 0, end: 150, action: 'Logo lands' }],
          keyShots: [{ imagePath: 'shots/open.svg', description: 'Logo lands' }],
        },
      },
    });
    return true;
  )js",
                                       Json::array({board_.string()}));
  ASSERT_EQ(asked, Json(true)) << (asked ? asked->dump() : asked.error());

  // The thumbnail is the key shot the host read (160 px wide, not the 320 px preview).
  EXPECT_EQ(poll_for(Json(160),
                     [&] {
                       return read(
                           "const image = document.querySelector('[data-testid=storyboard-card] "
                           "img[alt=\"分镜预览\"]'); return image ? image.naturalWidth : 0;");
                     }),
            Json(160));
  EXPECT_EQ(
      read("return document.querySelector('[data-testid=storyboard-card]').textContent.includes('5 秒 · "
           "1920×1080 · 30fps · 1 个节拍')"),
      Json(true));

  const std::string head = shown(*session_, "[data-testid=storyboard-card] [role=button]");
  ASSERT_TRUE(session_->click(head));
  const std::string frame = shown(*session_, "[data-testid=storyboard-viewer] iframe[title=\"分镜板\"]");
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(read("const frame = document.querySelector('iframe[title=\"分镜板\"]'); "
                 "return [frame.getAttribute('sandbox'), frame.contentDocument === null]"),
            Json::array({"", true}));
  test_support::save_screenshot(*session_, "storyboard-viewer.png");

  ASSERT_TRUE(session_->switch_to_frame(frame));
  const Json inside = poll_for(Json::array({"rgb(200, 40, 40)", 160, false, 0, false, "", true}), [&] {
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
  ASSERT_TRUE(session_->switch_to_frame(""));
}

}  // namespace
