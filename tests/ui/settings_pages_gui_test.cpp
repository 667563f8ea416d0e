// The Skills and Memory pages of the settings dialog in corvi-desktop's real
// window, with WebDriver clicks and key presses: the Skills page lists the
// Skills that ship with the program and an enable switch round-trips through
// the native state; a memory added on the Memory page lands in the account's
// memory file on disk, and an edit of it does too; a conversation restored on
// the Archive page shows in the sidebar again, and one archived from the
// sidebar is listed there to be restored.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/http.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

namespace {

namespace fs = std::filesystem;
using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;

const fs::path kShippedSkills = CORVI_SHIPPED_SKILLS;
constexpr const char* kEnter = "\xEE\x80\x87";  // WebDriver's Enter key, U+E007

class SettingsPagesWindow : public ::testing::Test {
 protected:
  // The program signed in against the stand-in server, as after an earlier
  // sign-in, with the settings dialog open on `tab`.
  void open(const std::string& tab) {
    ASSERT_TRUE(server_.running());
    session_ = test_support::start_session(folders_);
    ASSERT_TRUE(session_);
    test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
    click("[data-testid=open-settings]");
    click("[data-testid=settings-tab-" + tab + "]");
    ASSERT_FALSE(shown(*session_, "[data-testid=settings-page-" + tab + "]").empty());
  }

  void click(const std::string& css) { test_support::click_shown(*session_, css); }

  Json run(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json());
  }

  // What the Memory page shows, its editor's text and the files holding the
  // test's entry: what a failed wait saw instead.
  std::string memory_page() {
    const Json page = run(R"js(
      return { text: document.querySelector('[data-testid=settings-page-memory]')?.textContent ?? null,
               draft: document.querySelector('[data-testid=settings-memory-editor] input')?.value ?? null };
    )js");
    return "the memory page shows " + page.dump() +
           "; files holding \"Prefers\": " + Json(files_holding("Prefers")).dump();
  }

  // Every Markdown file under the temporary HOME whose text contains `text`.
  std::set<std::string> files_holding(const std::string& text) {
    std::set<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folders_.home.path(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_regular_file() || it->path().extension() != ".md") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      if (content.str().find(text) != std::string::npos) found.insert(it->path().string());
    }
    return found;
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = "settings.pages@corvi.local"}};
  PrivateFolders folders_;
  std::unique_ptr<test_support::WebDriverSession> session_;
};

TEST_F(SettingsPagesWindow, SkillsListsTheShippedSkillsAndASwitchRoundTrips) {
  std::set<std::string> shipped;
  for (const auto& entry : fs::directory_iterator(kShippedSkills))
    if (fs::exists(entry.path() / "SKILL.md")) shipped.insert(entry.path().filename().string());
  ASSERT_FALSE(shipped.empty());
  open("skills");
  const std::string names = R"js(
    return [...document.querySelectorAll('[data-testid=settings-skill-card] .font-mono')].map((node) => node.textContent).sort();
  )js";
  EXPECT_EQ(poll_for(Json(shipped), [&] { return run(names); }), Json(shipped));

  const std::string first = *shipped.begin();
  const std::string state = R"js(
    return document.querySelector(`[role=switch][aria-label$=" ${arguments[0]}"]`)?.getAttribute('aria-checked') ?? null;
  )js";
  const Json before = poll_for(Json("true"), [&] { return run(state, Json::array({first})); });
  ASSERT_TRUE(before.is_string()) << before.dump();
  const std::string after = before == Json("true") ? "false" : "true";
  const auto native_state = [&] {
    const auto listed = session_->invoke("list_local_skills");
    const Json answer = listed && listed->is_object() ? listed->value("ok", Json()) : Json();
    for (const Json& skill : answer.is_object() ? answer.value("skills", Json::array()) : Json::array())
      if (skill.value("name", "") == first) return Json(skill.value("enabled", false) ? "true" : "false");
    return Json();
  };
  click("[role=switch][aria-label$=' " + first + "']");
  EXPECT_EQ(poll_for(Json(after), [&] { return run(state, Json::array({first})); }), Json(after));
  EXPECT_EQ(native_state(), Json(after));
  click("[role=switch][aria-label$=' " + first + "']");
  EXPECT_EQ(poll_for(before, [&] { return run(state, Json::array({first})); }), before);
  EXPECT_EQ(native_state(), before);
}

TEST_F(SettingsPagesWindow, AMemoryAddedAndEditedLandsInTheAccountMemoryFile) {
  open("memory");
  // "Add" waits for the memory files to be read.
  click("[data-testid=settings-memory-add]:not([disabled])");
  const std::string field = "[data-testid=settings-memory-editor] input";
  ASSERT_TRUE(session_->type(shown(*session_, field), std::string("Prefers warm colour grades") + kEnter));
  EXPECT_EQ(poll_for(Json(true), [&] { return Json(!files_holding("Prefers warm colour grades").empty()); }),
            Json(true))
      << memory_page();
  const std::string row = R"js(
    return [...document.querySelectorAll('[data-testid=settings-memory-list] li')].some((node) => node.textContent.includes(arguments[0]));
  )js";
  EXPECT_EQ(poll_for(Json(true), [&] { return run(row, Json::array({"Prefers warm colour grades"})); }),
            Json(true));

  // The editor starts from the line's text with the caret at its end.
  click("[data-testid=settings-memory-list] li .corvi-settings-link");
  ASSERT_TRUE(session_->type(shown(*session_, field), std::string(" in summer") + kEnter));
  EXPECT_EQ(poll_for(Json(true),
                     [&] { return Json(!files_holding("Prefers warm colour grades in summer").empty()); }),
            Json(true));
  EXPECT_EQ(poll_for(Json(true), [&] { return run(row, Json::array({"grades in summer"})); }), Json(true));
}

TEST_F(SettingsPagesWindow, AnArchivedConversationRestoredShowsInTheSidebarAgain) {
  const Json archived = {{"id", "conv-archived"},
                         {"title", "Logo sting"},
                         {"status", "archived"},
                         {"createdAt", "2026-03-04T10:00:00Z"},
                         {"updatedAt", "2026-03-04T10:00:00Z"}};
  server_.script("GET", "/api/conversations",
                 {.body = Json{{"data", Json::array({archived})}, {"nextCursor", nullptr}}.dump()});
  Json restored = archived;
  restored["status"] = "active";
  server_.script("PATCH", "/api/conversations/.+", {.body = restored.dump()});
  open("archive");
  const std::string sidebar = R"js(
    return [...document.querySelectorAll('[data-testid=sidebar-session]')].some((node) => node.textContent.includes('Logo sting'));
  )js";
  EXPECT_EQ(run(sidebar), Json(false));
  click("[data-testid=settings-archive-row] button");
  const std::string rows = "return document.querySelectorAll('[data-testid=settings-archive-row]').length";
  EXPECT_EQ(poll_for(Json(0), [&] { return run(rows); }), Json(0));
  // The server no longer lists it as archived.
  server_.clear_scripts();
  click("[data-testid=settings-dialog] [aria-label='Close settings']");
  EXPECT_EQ(poll_for(Json(true), [&] { return run(sidebar); }), Json(true));
}

// The stand-in runtime's project is open and never saved: its notes are
// shown under its name and saved as typed.
TEST_F(SettingsPagesWindow, TheNotesOfAnUnsavedProjectShowAndSave) {
  open("memory");
  EXPECT_EQ(
      poll_for(Json("Untitled Project"),
               [&] { return test_support::element_text(*session_, "[data-testid=settings-project-name]"); }),
      Json("Untitled Project"))
      << memory_page();
  const std::string field = "[data-testid=settings-project-notes-field]";
  ASSERT_TRUE(session_->type(shown(*session_, field), "Keep the grain"));
  click("[data-testid=settings-project-name]");
  click("[data-testid=settings-tab-archive]");
  EXPECT_EQ(poll_for(Json(true), [&] { return Json(!files_holding("Keep the grain").empty()); }), Json(true))
      << memory_page();
}

// "Feedback" at the foot of the settings closes them before its dialog opens.
TEST_F(SettingsPagesWindow, FeedbackFromTheSettingsClosesThemFirst) {
  open("general");
  click("[data-testid=settings-dialog] [aria-label='Open feedback']");
  ASSERT_FALSE(shown(*session_, "[data-testid=feedback-dialog]").empty());
  EXPECT_EQ(poll_for(Json(true),
                     [&] {
                       return run("return document.querySelector('[data-testid=settings-dialog]') === null");
                     }),
            Json(true));
}

// The stand-in server hears of the conversation as of a billed turn of its
// session; from then on the window renames, archives and restores it there.
TEST_F(SettingsPagesWindow, AConversationArchivedFromTheSidebarIsListedAndRestored) {
  ASSERT_TRUE(server_.running());
  session_ = test_support::start_session(folders_);
  ASSERT_TRUE(session_);
  test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
  click("[data-testid=top-bar-title]");
  // The field takes the focus and selects the old title a moment after it shows.
  ASSERT_EQ(poll_for(Json(true),
                     [&] {
                       return run("return document.activeElement?.dataset.testid === 'top-bar-title-input'");
                     }),
            Json(true));
  ASSERT_TRUE(session_->type(shown(*session_, "[data-testid=top-bar-title-input]"),
                             std::string("Logo reveal") + kEnter));
  // Renamed before the server knows of it, the title waits to be synced.
  const std::string notice = "return document.body.textContent.includes('Title not synced yet')";
  EXPECT_EQ(poll_for(Json(true), [&] { return run(notice); }), Json(true));
  const Json account = {{"corviUserId", "user_demo"}, {"email", "settings.pages@corvi.local"}};
  const std::string sidebar_titles =
      "return [...document.querySelectorAll('[data-testid=sidebar-session]')].map((row) => row.textContent)";
  const auto stored_id = [&] {
    const auto listed = session_->invoke("list_conversations", {{"account", account}});
    const Json entries = listed && listed->contains("ok") ? listed->at("ok") : Json::array();
    for (const Json& entry : entries.is_array() ? entries : Json::array())
      if (entry.value("meta", Json::object()).value("title", "") == "Logo reveal")
        return Json(entry["meta"]["id"]);
    return Json();
  };
  ASSERT_TRUE(poll_for(Json(true), [&] { return Json(stored_id().is_string()); }) == Json(true))
      << session_->invoke("list_conversations", {{"account", account}}).value_or(Json()).dump() << " "
      << run(sidebar_titles).dump();
  const std::string id = stored_id().get<std::string>();
  http::Request turn{.method = "POST", .url = server_.base_url() + "/api/sessions/" + id + "/turn"};
  turn.headers = {{"Authorization", "Bearer turn"}, {"Content-Type", "application/json"}};
  turn.body = R"({"turnId":"turn-1"})";
  ASSERT_TRUE(http::perform(turn));

  // The next title poll finds it there and sends the new title: the notice goes.
  EXPECT_EQ(poll_for(Json(false), [&] { return run(notice); }), Json(false));
  const std::string sidebar = R"js(
    return [...document.querySelectorAll('[data-testid=sidebar-session]')].some((node) => node.textContent.includes('Logo reveal'));
  )js";
  click("[data-testid=sidebar-session][aria-current=page]");
  click("[data-testid=sidebar-archive]");
  EXPECT_EQ(poll_for(Json(false), [&] { return run(sidebar); }), Json(false));

  click("[data-testid=open-settings]");
  click("[data-testid=settings-tab-archive]");
  const std::string listed =
      "return [...document.querySelectorAll('[data-testid=settings-archive-row]')].map((row) => "
      "row.textContent)";
  EXPECT_EQ(
      poll_for(Json(true), [&] { return Json(run(listed).dump().find("Logo reveal") != std::string::npos); }),
      Json(true))
      << run(listed).dump();
  click("[data-testid=settings-archive-row] button");
  EXPECT_EQ(poll_for(Json::array(), [&] { return run(listed); }), Json::array());
  click("[data-testid=settings-dialog] [aria-label='Close settings']");
  EXPECT_EQ(poll_for(Json(true), [&] { return run(sidebar); }), Json(true));
  EXPECT_EQ(run(notice), Json(false));
}

}  // namespace
