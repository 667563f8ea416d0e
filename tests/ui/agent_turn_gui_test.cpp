// Sending a task in corvi-desktop's real window, against the stand-in harness
// sidecar, the stand-in runtime and the fake Corvi-Server. Only WebDriver key
// presses and clicks drive the turns; page scripts only watch: the prompt
// shows, the runtime tool's row completes (the answer names the project it
// read) and the answer's footer shows; a Skill from the slash menu leads the
// prompt; a message typed while a turn runs waits and goes after it; Stop ends
// a turn that would never end, its answer shown while it streams, once, and the
// sidecar hears of it; after a restart the conversation is there again, read
// from the native store; a question of the agent is answered by its letter key;
// and "Show in folder" on a delivered file reaches the file manager (a stand-in
// on a private session bus) with that file.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/build_config.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/fake_sidecar_app.h"
#include "support/file_manager_stand_in.h"
#include "support/gui_app.h"
#include "support/temp_dir.h"

namespace {

using test_support::FileManagerStandIn;
using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::read_file;
using test_support::shown;
using test_support::TempDir;
namespace fs = std::filesystem;

constexpr const char* kEmail = "agent.user@corvi.local";
constexpr const char* kEnter = "\xEE\x80\x87";  // WebDriver's Enter key, U+E007

class AgentTurnWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    open();
  }

  void open() {
    start();
    test_support::sign_in_to_stand_in(*session_, server_.base_url(), kEmail, server_.demo_code());
    editor_ = shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]");
    ASSERT_FALSE(editor_.empty());
  }

  void start() {
    auto env = folders_.env();
    env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    auto started = test_support::WebDriverSession::start(program_, {}, env);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
  }

  Json read(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json("unreadable"));
  }
  // The texts of the thread's messages of one role, in order.
  Json messages(const std::string& role) {
    const std::string css = role == "user" ? "[data-testid=user-message]" : "[data-testid=final-answer]";
    return read("return [...document.querySelectorAll(arguments[0])].map((item) => item.textContent)",
                Json::array({css}));
  }
  // Sends `prompt` from the composer by keyboard.
  void send(const std::string& prompt) { ASSERT_TRUE(session_->type(editor_, prompt + kEnter)); }
  // Waits until the answers number `count`, the last one ended.
  Json answers_after(std::size_t count) {
    poll_for(Json(true), [&] { return Json(test_support::answers_ended(*session_, count)); });
    return messages("assistant");
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = kEmail}};
  PrivateFolders folders_;
  fs::path program_ = test_support::kGuiProgram;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::unique_ptr<test_support::WebDriverSession> session_;
  std::string editor_;
};

TEST_F(AgentTurnWindow, APromptRunsTheRuntimeToolAndAMessageSentMeanwhileWaits) {
  send("Rename the title layer");
  EXPECT_EQ(poll_for(Json::array({"Rename the title layer"}), [&] { return messages("user"); }),
            Json::array({"Rename the title layer"}));
  EXPECT_EQ(
      poll_for(Json(true),
               [&] {
                 return read(
                     "return !!document.querySelector('[data-testid=tool-call-row][data-status=completed]')");
               }),
      Json(true));
  const Json answers = answers_after(1);
  ASSERT_EQ(answers.size(), 1u) << answers.dump();
  const std::string answer = answers[0].get<std::string>();
  EXPECT_NE(answer.find("Let me look at your project before I answer \"Rename the title layer"),
            std::string::npos)
      << answer;
  // The runtime tool ran on the host side, against the stand-in runtime.
  EXPECT_NE(answer.find("The open project is Untitled Project."), std::string::npos) << answer;
  test_support::save_screenshot(*session_, "corvi-desktop-agent-turn.png");

  // A second message typed while the first runs waits in the queue and goes
  // after it: the first turn holds on a question until the queue is seen.
  send("Ask me which look first");
  const std::string card = shown(*session_, "[data-testid=user-input-card]");
  ASSERT_FALSE(card.empty());
  send("Second of two");
  ASSERT_FALSE(shown(*session_, "[data-testid=queued-message]").empty());
  ASSERT_TRUE(session_->type(shown(*session_, "[data-testid=user-input-card] [data-question-option]"), "B"));
  const Json both = answers_after(3);
  EXPECT_EQ(messages("user"),
            Json::array({"Rename the title layer", "Ask me which look first", "Second of two"}));
  ASSERT_EQ(both.size(), 3u) << both.dump();
  EXPECT_NE(both[1].get<std::string>().find("You chose: Bold."), std::string::npos) << both.dump();
  EXPECT_NE(both[2].get<std::string>().find("answer \"Second of two"), std::string::npos) << both.dump();
}

TEST_F(AgentTurnWindow, ASkillFromTheSlashMenuLeadsThePrompt) {
  ASSERT_TRUE(session_->type(editor_, "/keyf"));
  ASSERT_FALSE(
      shown(*session_, "[data-testid=composer-skill-slash-menu] [role=option][aria-selected=true]").empty());
  ASSERT_TRUE(session_->type(editor_, kEnter));
  ASSERT_FALSE(shown(*session_, "[data-testid=composer-skill-chip]").empty());
  send("on the title");
  const Json answers = answers_after(1);
  ASSERT_EQ(answers.size(), 1u) << answers.dump();
  // The stand-in quotes the prompt it got: the Skill line comes first (the
  // thread draws its leading "/" as part of the Skill's mark).
  const std::string answer = answers[0].get<std::string>();
  const std::string opening = "before I answer \"";
  const std::size_t quoted = answer.find(opening);
  ASSERT_NE(quoted, std::string::npos) << answer;
  const std::string prompt = answer.substr(quoted + opening.size());
  EXPECT_TRUE(prompt.starts_with("/corvi:") || prompt.starts_with("corvi:")) << answer;
  EXPECT_NE(prompt.find("\non the title"), std::string::npos) << answer;
  test_support::save_screenshot(*session_, "corvi-desktop-agent-skill.png");
}

// The program, linked into a folder of its own beside resources whose harness
// sidecar is the scriptable fake: every other resource is the real one.
class StoppedTurnWindow : public AgentTurnWindow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    program_ = test_support::program_with_fake_sidecar(app_.path(), CORVI_FAKE_SIDECAR);
    extra_env_ = {{"FAKE_SIDECAR", Json({{"journal", (app_ / "journal").string()}}).dump()}};
    open();
  }

  TempDir app_{"corvi-stop-window"};
};

TEST_F(StoppedTurnWindow, StopEndsATurnThatWouldNeverEndOnce) {
  // The fake streams twenty pieces of an answer and never ends the turn: the
  // answer is painted while it streams.
  send("!flood 20");
  ASSERT_FALSE(shown(*session_, "[data-streaming]").empty());
  const std::string stop = shown(*session_, "[data-testid=composer-stop]");
  ASSERT_FALSE(stop.empty());
  ASSERT_TRUE(session_->click(stop));
  ASSERT_FALSE(shown(*session_, "[data-testid=failure-card]").empty());
  const Json cards = read(
      "return [...document.querySelectorAll('[data-testid=failure-card]')].map((item) => item.textContent)");
  ASSERT_EQ(cards.size(), 1u) << cards.dump();
  EXPECT_NE(cards[0].get<std::string>().find("Stopped"), std::string::npos) << cards.dump();
  EXPECT_EQ(read("return !!document.querySelector('[data-testid=composer-stop]')"), Json(false));
  // The journal keeps each line the fake read as a JSON text.
  const auto heard_stop = [&] {
    return Json(read_file(app_ / "journal").find(R"(\"type\":\"turn.cancel\")") != std::string::npos);
  };
  EXPECT_EQ(poll_for(Json(true), heard_stop), Json(true)) << read_file(app_ / "journal");
  test_support::save_screenshot(*session_, "corvi-desktop-agent-stop.png");
}

TEST_F(AgentTurnWindow, AfterARestartTheConversationIsListedWithItsEvents) {
  send("Remember this turn");
  ASSERT_EQ(answers_after(1).size(), 1u);
  const Json title =
      read("return document.querySelector('[data-testid=sidebar-session][aria-current=page]').textContent");
  session_.reset();

  start();
  ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]").empty());
  EXPECT_EQ(poll_for(Json::array({"Remember this turn"}), [&] { return messages("user"); }),
            Json::array({"Remember this turn"}));
  EXPECT_EQ(read("return [...document.querySelectorAll('[data-testid=sidebar-session]')].map((o) => "
                 "o.textContent)"),
            Json::array({title}));
  EXPECT_EQ(messages("assistant").size(), 1u);
  test_support::save_screenshot(*session_, "corvi-desktop-agent-restart.png");
}

TEST_F(AgentTurnWindow, AQuestionIsAnsweredByItsLetterKey) {
  send("Ask me about the look");
  const std::string card = shown(*session_, "[data-testid=user-input-card]");
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(read("return [...document.querySelectorAll('[data-question-option]')].map((o) => o.textContent)"),
            Json::array({"ASoft", "BBold", "CNeon", "DOther…"}));
  test_support::save_screenshot(*session_, "corvi-desktop-question.png");
  // The composer keeps the letters typed into it; pressed on the card, B chooses the second option.
  const std::string first = shown(*session_, "[data-testid=user-input-card] [data-question-option]");
  ASSERT_TRUE(session_->type(first, "B"));
  const Json answers = answers_after(1);
  ASSERT_EQ(answers.size(), 1u) << answers.dump();
  EXPECT_NE(answers[0].get<std::string>().find("You chose: Bold."), std::string::npos) << answers.dump();
  EXPECT_NE(read("return document.querySelector('[data-testid=user-input-resolved]')?.textContent ?? ''")
                .get<std::string>()
                .find("Bold"),
            std::string::npos);
  EXPECT_EQ(read("return !!document.querySelector('[data-testid=user-input-card]')"), Json(false));
}

// The window on a session bus whose file manager is the stand-in.
class RevealWindow : public AgentTurnWindow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    ASSERT_FALSE(files_.address().empty()) << "no private session bus";
    extra_env_ = {{"DBUS_SESSION_BUS_ADDRESS", files_.address()}};
    open();
    // A file the agent made, in the application's folder of generated files.
    fs::create_directories(delivered_.parent_path());
    test_support::write_file(delivered_, "app.project;\n");
  }

  FileManagerStandIn files_;
  fs::path delivered_ =
      folders_.home / "share" / std::string(build_config::kBundleIdentifier) / "generated" / "title.jsx";
};

TEST_F(RevealWindow, ShowInFolderOnADeliveredFileRevealsIt) {
  const fs::path file = fs::canonical(delivered_);
  send("Deliver " + file.string());
  ASSERT_EQ(answers_after(1).size(), 1u);
  const std::string reveal = shown(*session_, "[data-testid=deliverable-file] button:not([data-action])");
  ASSERT_FALSE(reveal.empty()) << read(
      "return document.querySelector('[data-testid=thread-turn]')?.innerText");
  EXPECT_EQ(read("return document.querySelector('[data-testid=deliverable-file] button:not([data-action])')"
                 ".textContent"),
            Json("folder_openShow in folder"));
  ASSERT_TRUE(session_->click(reveal));
  const std::string uri = "file://" + file.string();
  EXPECT_EQ(poll_for(Json::array({uri}), [&] { return Json(files_.shown_items()); }), Json::array({uri}));
  test_support::save_screenshot(*session_, "corvi-desktop-deliverable.png");
}

}  // namespace
