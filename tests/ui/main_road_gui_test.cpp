// The main road in corvi-desktop's real window, by WebDriver key presses and
// clicks only (page scripts only watch): a typed "@" keeps its keys in its
// panel and Enter takes a reference, never sends; Escape in Settings closes Settings while a
// question waits, and the question still waits; a failed turn then Retry
// tells the agent of the failure; a kill in the middle of a long streamed
// answer keeps the text streamed up to the last save; and a turn whose page
// went away ends when its answer comes, and the queue goes on.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/fake_sidecar_app.h"
#include "support/gui_app.h"
#include "support/temp_dir.h"

namespace {

using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::read_file;
using test_support::shown;
using test_support::TempDir;
namespace fs = std::filesystem;

constexpr const char* kEmail = "road.user@corvi.local";
constexpr const char* kEnter = "\xEE\x80\x87";   // WebDriver's Enter key, U+E007
constexpr const char* kEscape = "\xEE\x80\x8C";  // WebDriver's Escape key, U+E00C
constexpr const char* kDown = "\xEE\x80\x95";    // WebDriver's Down arrow key, U+E015

class RoadWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    open();
  }

  // The program, linked into a folder of its own beside resources whose
  // harness sidecar is the scriptable fake with a journal.
  void use_fake_sidecar() {
    program_ = test_support::program_with_fake_sidecar(app_.path(), CORVI_FAKE_SIDECAR);
    extra_env_ = {{"FAKE_SIDECAR", Json({{"journal", (app_ / "journal").string()}}).dump()}};
  }

  void open() {
    start();
    const auto stored = session_->execute(R"js(
      localStorage.setItem('corvi.desktop.settings.v1', JSON.stringify({ backendBaseUrl: arguments[0] }));
      return true;
    )js",
                                          Json::array({server_.base_url()}));
    ASSERT_EQ(stored, Json(true)) << (stored ? stored->dump() : stored.error());
    test_support::reload_page(*session_);
    ASSERT_FALSE(shown(*session_, "[data-testid=sign-in-screen]").empty());
    test_support::use_server(*session_, server_.base_url());
    test_support::first_run_seen(*session_);
    test_support::sign_in(*session_, kEmail, server_.demo_code());
    find_editor();
  }

  void start() {
    auto env = folders_.env();
    env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    auto started = test_support::WebDriverSession::start(program_, {}, env);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
  }

  void find_editor() {
    editor_ = shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]");
    ASSERT_FALSE(editor_.empty());
  }

  Json read(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json("unreadable"));
  }
  Json user_messages() {
    return read(
        "return [...document.querySelectorAll('[data-testid=user-message]')].map((item) => "
        "item.textContent)");
  }
  Json editor_text() {
    return read("return document.querySelector('[data-testid=composer-editor]').textContent");
  }
  void send(const std::string& prompt) { ASSERT_TRUE(session_->type(editor_, prompt + kEnter)); }

  // The prompts the fake sidecar was sent, from its journal.
  std::vector<std::string> sent_prompts() {
    std::vector<std::string> prompts;
    const std::string journal = read_file(app_ / "journal");
    std::size_t at = 0;
    while (at < journal.size()) {
      const std::size_t end = journal.find('\n', at);
      const std::string entry = journal.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? journal.size() : end + 1;
      const Json record = Json::parse(entry, nullptr, false);
      if (!record.is_object() || !record.contains("line") || !record["line"].is_string()) continue;
      const Json line = Json::parse(record["line"].get<std::string>(), nullptr, false);
      if (line.is_object() && line.value("type", "") == "turn.send")
        prompts.push_back(line.value("prompt", ""));
    }
    return prompts;
  }

  // The process of the program under test: the one running `program_` with this test's home.
  pid_t program_pid() {
    const std::string home = "HOME=" + folders_.home.path().string() + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
      if (error || exe != fs::weakly_canonical(program_)) continue;
      const std::string environ = read_file(entry.path() / "environ");
      if (environ.starts_with(home) || environ.find('\0' + home) != std::string::npos)
        return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
    return 0;
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = kEmail}};
  PrivateFolders folders_;
  TempDir app_{"corvi-road-window"};
  fs::path program_ = test_support::kGuiProgram;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::unique_ptr<test_support::WebDriverSession> session_;
  std::string editor_;
};

// The stand-ins' After Effects is open, so a typed "@" opens the reference
// panel with the project's entries: its keys are its own while the caret stays
// in the text, ↓ and Enter take a reference, Escape closes the panel, and
// Enter never sends while it is open.
TEST_F(RoadWindow, ATypedAtTakesItsKeysAndEnterInsertsAReferenceWithoutSending) {
  const auto panel_open = [&] {
    return read("return !!document.querySelector('[data-testid=reference-panel]')");
  };
  ASSERT_TRUE(session_->type(editor_, "Move @"));
  ASSERT_FALSE(shown(*session_, "[data-testid=reference-panel-entry]").empty());
  EXPECT_EQ(read("return document.activeElement?.dataset.testid ?? ''"), Json("composer-editor"));
  ASSERT_TRUE(session_->type(editor_, kDown));
  ASSERT_TRUE(session_->type(editor_, kEnter));
  ASSERT_FALSE(shown(*session_, "[data-testid=composer-reference-chip]").empty());
  EXPECT_EQ(poll_for(Json(false), panel_open), Json(false));

  ASSERT_TRUE(session_->type(editor_, " @"));
  ASSERT_FALSE(shown(*session_, "[data-testid=reference-panel]").empty());
  ASSERT_TRUE(session_->type(editor_, kEscape));
  EXPECT_EQ(poll_for(Json(false), panel_open), Json(false));
  EXPECT_EQ(user_messages(), Json::array());
  test_support::save_screenshot(*session_, "corvi-desktop-road-at-panel.png");
}

TEST_F(RoadWindow, EscapeInSettingsClosesSettingsAndTheQuestionStillWaits) {
  send("Ask me about the look");
  ASSERT_FALSE(shown(*session_, "[data-testid=user-input-card] [data-question-option]").empty());
  test_support::click_shown(*session_, "[data-testid=open-settings]");
  const std::string tab = shown(*session_, "[data-testid=settings-tab-general]");
  ASSERT_FALSE(tab.empty());
  ASSERT_TRUE(session_->type(tab, kEscape));
  EXPECT_EQ(
      poll_for(Json(false),
               [&] { return read("return !!document.querySelector('[data-testid=settings-tab-general]')"); }),
      Json(false));
  EXPECT_EQ(read("return !!document.querySelector('[data-testid=user-input-card] [data-question-option]')"),
            Json(true));
  EXPECT_EQ(read("return !!document.querySelector('[data-testid=user-input-resolved]')"), Json(false));
  test_support::save_screenshot(*session_, "corvi-desktop-road-question-after-settings.png");
}

// The stand-in sidecar holds a prompt "Wait for <name>" until a file of that
// name is in the test's home.
class GatedRoadWindow : public RoadWindow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    extra_env_ = {{"CORVI_STAND_IN_GATES", folders_.home.path().string()}};
    open();
  }
};

// The page goes away while a turn runs. The page that comes back follows the
// turn, and when its answer comes the turn ends as a live one does: no Stop
// left, and the message typed meanwhile goes out.
TEST_F(GatedRoadWindow, ATurnWhosePageWentAwayEndsWithItsAnswerAndTheQueuedMessageGoesOut) {
  // A page that crashes closes nothing on its way out, and the driver's
  // session ends with the page's process: so this page holds back what it
  // would close, and goes by a reload once its turn has reached the sidecar.
  ASSERT_EQ(read(R"js(
    const held = ['harness_close_session', 'harness_cancel', 'cancel_agent_run'].map((name) => `ipc://localhost/${name}`);
    const send = window.fetch;
    window.fetch = (resource, init) => {
      if (held.includes(String(resource))) return new Promise(() => {});
      const answer = send.call(window, resource, init);
      if (String(resource) === 'ipc://localhost/harness_send_turn') answer.then(() => (window.corviTestTurnSent = true));
      return answer;
    };
    return true;
  )js"),
            Json(true));
  send("Wait for gate1");
  ASSERT_EQ(poll_for(Json(true), [&] { return read("return window.corviTestTurnSent === true"); }),
            Json(true));
  ASSERT_FALSE(shown(*session_, "[data-testid=composer-stop]").empty());
  test_support::reload_page(*session_);
  find_editor();
  ASSERT_FALSE(shown(*session_, "[data-testid=composer-stop]").empty())
      << "the turn was not followed again: "
      << read("return document.querySelector('[data-testid=conversation-thread]')?.innerText ?? ''");
  send("Next message after the reload");
  ASSERT_FALSE(shown(*session_, "[data-testid=queued-message]").empty());

  test_support::write_file(folders_.home.path() / "gate1", "");
  EXPECT_EQ(poll_for(Json(true), [&] { return Json(test_support::answers_ended(*session_, 2)); }), Json(true))
      << read("return document.querySelector('[data-testid=conversation-thread]')?.innerText ?? ''");
  EXPECT_EQ(user_messages(), Json::array({"Wait for gate1", "Next message after the reload"}));
  test_support::save_screenshot(*session_, "corvi-desktop-road-after-page-reload.png");
}

class FakeSidecarRoadWindow : public RoadWindow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    use_fake_sidecar();
    open();
  }
};

TEST_F(FakeSidecarRoadWindow, RetryAfterAFailedTurnTellsTheAgentOfTheFailure) {
  send(
      R"(!emit [{"type":"error","sessionId":"$SESSION","runId":"$RUN","generation":"$GEN","payload":{"message":"Runtime crashed mid-edit"}}])");
  ASSERT_FALSE(shown(*session_, "[data-testid=failure-card] button").empty());
  EXPECT_EQ(test_support::element_text(*session_, "[data-testid=failure-card] button"), Json("Retry"));
  test_support::click_shown(*session_, "[data-testid=failure-card] button");
  const std::string told = R"({"failure":"Runtime crashed mid-edit"})";
  const auto retried = [&] {
    const auto prompts = sent_prompts();
    return Json(prompts.size() >= 2 && prompts[1].find(told) != std::string::npos);
  };
  EXPECT_EQ(poll_for(Json(true), retried), Json(true)) << read_file(app_ / "journal");
}

TEST_F(FakeSidecarRoadWindow, AKillInTheMiddleOfAStreamedAnswerKeepsTheTextSavedSoFar) {
  // Twenty pieces of an answer that never ends; the debounced save takes them to the store.
  send("!flood 20");
  ASSERT_FALSE(shown(*session_, "[data-streaming]").empty());
  const auto saved = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(folders_.home.path())) {
      if (!entry.is_regular_file() || !entry.path().filename().string().starts_with("conversations.sqlite"))
        continue;
      if (read_file(entry.path()).find("piece 19 ") != std::string::npos) return Json(true);
    }
    return Json(false);
  };
  ASSERT_EQ(poll_for(Json(true), saved), Json(true));
  const pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  session_.reset();

  start();
  find_editor();
  EXPECT_EQ(poll_for(Json::array({"!flood 20"}), [&] { return user_messages(); }),
            Json::array({"!flood 20"}));
  const auto streamed = [&] {
    return read(
        "return document.querySelector('[data-testid=thread-turn]')?.textContent.includes('piece 19') ?? "
        "false");
  };
  EXPECT_EQ(poll_for(Json(true), streamed), Json(true))
      << read("return document.querySelector('[data-testid=conversation-thread]')?.innerText ?? ''");
  test_support::save_screenshot(*session_, "corvi-desktop-road-after-kill.png");
}

}  // namespace
