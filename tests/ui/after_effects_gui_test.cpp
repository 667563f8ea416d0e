// The road a user takes with scripts/run's stand-ins, in corvi-desktop's real
// window: the stand-in runtime's simulated After Effects counts as open (and
// as closed when the stand-in plays it closed), an example card for the
// active comp fills the draft and its turn runs; "Reference current frame"
// attaches the frame the runtime rendered as a PNG; and follow-up turns in
// one conversation resume the agent's session instead of re-sending the
// conversation. Only WebDriver clicks and key presses drive the window; page
// scripts only watch.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/build_config.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"
#include "support/temp_dir.h"

namespace {

using test_support::poll_for;
using test_support::read_file;
using test_support::shown;
using test_support::TempDir;
namespace fs = std::filesystem;

constexpr const char* kEmail = "road.user@corvi.local";
constexpr const char* kEnter = "\xEE\x80\x87";  // WebDriver's Enter key, U+E007
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The PNG files below `folder`.
std::vector<fs::path> pictures_below(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
       it.increment(error))
    if (it->path().extension() == ".png") found.push_back(it->path());
  return found;
}

class AfterEffectsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    auto env = folders_.env();
    env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    // The stand-in runtime renders frames into the temporary folder.
    env.emplace_back("TMPDIR", temp_.path().string());
    env.emplace_back("CORVI_STAND_IN_RECORD", (temp_ / "sidecar-record.jsonl").string());
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    auto started = test_support::WebDriverSession::start(test_support::kGuiProgram, {}, env);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
    test_support::sign_in_to_stand_in(*session_, server_.base_url(), kEmail, server_.demo_code());
    editor_ = shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]");
    ASSERT_FALSE(editor_.empty());
  }

  Json read(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json("unreadable"));
  }
  Json text_of(const std::string& css) { return test_support::element_text(*session_, css); }
  Json answers() {
    return read(
        "return [...document.querySelectorAll('[data-testid=final-answer]')].map((item) => "
        "item.textContent)");
  }
  // Waits until the answers number `count`, the last one ended.
  void wait_for_answers(std::size_t count) {
    EXPECT_EQ(poll_for(Json(true), [&] { return Json(test_support::answers_ended(*session_, count)); }),
              Json(true))
        << answers().dump();
  }
  // The lines the stand-in sidecar recorded, of one type.
  std::vector<Json> recorded(const std::string& type) {
    std::vector<Json> lines;
    std::istringstream all(read_file(temp_ / "sidecar-record.jsonl"));
    for (std::string line; std::getline(all, line);) {
      Json entry = Json::parse(line);
      if (entry["type"] == type) lines.push_back(std::move(entry));
    }
    return lines;
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = kEmail}};
  test_support::PrivateFolders folders_;
  TempDir temp_{"corvi-road-temp"};
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::unique_ptr<test_support::WebDriverSession> session_;
  std::string editor_;
};

TEST_F(AfterEffectsWindow, AfterEffectsIsOpenAndAnExampleCardForTheActiveCompRuns) {
  EXPECT_EQ(poll_for(Json("Connected to AE"), [&] { return text_of("[data-testid=ae-status]"); }),
            Json("Connected to AE"));
  // The active comp comes from the runtime's live context.
  EXPECT_EQ(
      poll_for(Json("with_comp"),
               [&] {
                 return read(
                     "return document.querySelector('[data-testid=empty-hub]')?.dataset.hubMode ?? null");
               }),
      Json("with_comp"));
  EXPECT_NE(text_of("[data-testid=empty-hub]").get<std::string>().find("Main Comp"), std::string::npos);
  test_support::save_screenshot(*session_, "corvi-desktop-ae-open.png");

  test_support::click_shown(*session_, "[data-testid=empty-hub-example-fadeIn]:not([disabled])");
  const Json prompt = poll_for(
      Json(true), [&] { return Json(!text_of("[data-testid=composer-editor]").get<std::string>().empty()); });
  ASSERT_EQ(prompt, Json(true));
  const std::string draft = text_of("[data-testid=composer-editor]").get<std::string>();
  ASSERT_TRUE(session_->type(editor_, kEnter));
  wait_for_answers(1);
  const Json said = answers();
  ASSERT_EQ(said.size(), 1u) << said.dump();
  EXPECT_NE(said[0].get<std::string>().find("The open project is Untitled Project."), std::string::npos)
      << said.dump();
  const auto turns = recorded("turn.send");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns[0]["prompt"].get<std::string>().starts_with(draft)) << turns[0].dump() << " vs " << draft;
}

TEST_F(AfterEffectsWindow, ReferenceCurrentFrameAttachesTheRenderedFrame) {
  // Pressed by its key: the sign-in's keyring notice lies over the toolbar.
  // The composer moves the focus into its text a moment after it is shown, and
  // takes it from a button; a press made before then can land in the empty
  // text instead, so the button is pressed once the text holds the focus.
  const std::string capture = shown(*session_, "[data-testid=composer-capture-frame]:not([disabled])");
  ASSERT_EQ(poll_for(Json("composer-editor"),
                     [&] { return read("return document.activeElement?.dataset.testid ?? ''"); }),
            Json("composer-editor"))
      << "the composer never took the focus";
  ASSERT_TRUE(session_->type(capture, kEnter));
  const std::string chip = "[data-testid^=attachment-chip][data-status=available]";
  ASSERT_FALSE(shown(*session_, chip).empty())
      << read("return document.querySelector('[data-testid^=attachment-chip]')?.outerHTML ?? null").dump();
  test_support::save_screenshot(*session_, "corvi-desktop-current-frame.png");

  // The chip holds the sheet the runtime rendered, a real picture, and so
  // does the attachment's copy of it.
  const auto sheets = pictures_below(temp_ / "corvi-snapshots");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_NE(text_of(chip).get<std::string>().find(sheets[0].filename().string()), std::string::npos)
      << text_of(chip).dump();
  const std::string sheet = read_file(sheets[0]);
  EXPECT_TRUE(sheet.starts_with(kPngSignature));
  EXPECT_GT(sheet.size(), 200u);
  const auto copies =
      pictures_below(folders_.home / "share" / std::string(build_config::kBundleIdentifier) / "attachments");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(read_file(copies[0]).starts_with(kPngSignature));
}

// Six follow-ups after a first turn: each resumes the agent's session the
// turn before reported, so none carries a summary of the conversation (which
// the stand-in would echo into its answer). The durations are printed for
// people to compare; the test holds to the resume, not to a time.
TEST_F(AfterEffectsWindow, FollowUpTurnsResumeTheSessionWithoutASummary) {
  // Typed once the window has settled on the connected After Effects.
  ASSERT_FALSE(shown(*session_, "[data-testid=live-context-bar]").empty());
  std::vector<double> seconds;
  for (std::size_t turn = 1; turn <= 7; ++turn) {
    const std::string prompt = "Turn " + std::to_string(turn) + " of seven";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(session_->type(editor_, prompt + kEnter));
    // The thread draws only its latest turns: the last answer is this one's once it has ended.
    const std::string quoted = "answer \"" + prompt + "\"";
    const Json last = poll_for(Json(true), [&] {
      const Json said = answers();
      return Json(test_support::answers_ended(*session_, 1) && said.is_array() &&
                  said.back().get<std::string>().contains(quoted));
    });
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ASSERT_EQ(last, Json(true)) << answers().dump();
    EXPECT_FALSE(answers().back().get<std::string>().contains("Previous conversation")) << answers().dump();
  }
  std::ostringstream timings;
  for (const double taken : seconds)
    timings << (timings.tellp() > 0 ? ", " : "") << taken;
  std::cout << "Seconds from Enter to the answer's end, turn by turn: " << timings.str() << "\n";
  RecordProperty("turn_seconds", timings.str());

  const auto starts = recorded("session.start");
  const auto turns = recorded("turn.send");
  ASSERT_EQ(turns.size(), 7u);
  ASSERT_GE(starts.size(), 7u);
  EXPECT_TRUE(starts.front()["resume"].is_null()) << starts.front().dump();
  const Json session = "stand-in-" + turns.front()["sessionId"].get<std::string>();
  for (std::size_t at = starts.size() - 6; at < starts.size(); ++at)
    EXPECT_EQ(starts[at]["resume"], session) << at;
  for (const Json& sent : turns) {
    EXPECT_EQ(sent["sessionId"], turns.front()["sessionId"]);
    EXPECT_EQ(sent["prompt"].get<std::string>().find("Previous conversation"), std::string::npos)
        << sent.dump();
  }
}

// With the stand-in playing After Effects closed, the window says so.
class ClosedAfterEffectsWindow : public AfterEffectsWindow {
 protected:
  void SetUp() override {
    extra_env_ = {{"CORVI_RUNTIME_STAND_IN_CASE", "AE Closed"}};
    AfterEffectsWindow::SetUp();
  }
};

TEST_F(ClosedAfterEffectsWindow, TheStatusSaysAfterEffectsIsClosed) {
  EXPECT_EQ(poll_for(Json("AE Closed"), [&] { return text_of("[data-testid=ae-status]"); }),
            Json("AE Closed"));
  EXPECT_EQ(read("return document.querySelector('[data-testid=empty-hub]')?.dataset.hubMode ?? null"),
            Json("disconnected"));
}

}  // namespace
